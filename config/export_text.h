// The export text file of a saved configuration: the configuration path with ".txt"
// appended, lines ended by carriage return and line feed.
#ifndef CONFIG_EXPORT_TEXT_H_
#define CONFIG_EXPORT_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string ExportFilePath(const std::string& config_path);

// The four lines about the file that open every export: its name, its version, the date
// line shown by the program, and the format number 2.
std::string ExportHeader(const std::string& config_path, int32_t config_version,
                         const std::string& information);

// An export file open for writing, its old content gone. Items are written as they come,
// each with one write, so that a failure part-way leaves exactly the items before it.
class ExportTextFile {
 public:
  // Empty when the file cannot be created.
  static std::optional<ExportTextFile> Create(const std::string& path);

  ExportTextFile(ExportTextFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExportTextFile& operator=(ExportTextFile&&) = delete;
  ExportTextFile(const ExportTextFile&) = delete;
  ExportTextFile& operator=(const ExportTextFile&) = delete;
  ~ExportTextFile();

  // Appends `text` with each '\n' written as CR LF. False when it could not be written
  // whole.
  bool Append(std::string_view text);

 private:
  explicit ExportTextFile(int fd) : fd_(fd) {}
  int fd_;
};

#endif  // CONFIG_EXPORT_TEXT_H_
