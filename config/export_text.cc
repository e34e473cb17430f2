/*
 * Writes a saved configuration's text export: ExportFilePath names it, ExportHeader gives its
 * opening lines, and ExportTextFile owns a descriptor Create opened with old content cut away,
 * appends text with LF as CR LF, and closes it when destroyed.
 */
#include "config/export_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string ExportFilePath(const std::string& config_path) {
  return config_path + ".txt";
}

std::string ExportHeader(const std::string& config_path, int32_t config_version,
                         const std::string& information) {
  return "Configuration file name,[" + config_path + "]\n" + "Configuration file version,[" +
         std::to_string(config_version) + "]\n" + "Configuration file information,[" + information +
         "]\n" + "Configuration file format version,[2]\n";
}

std::optional<ExportTextFile> ExportTextFile::Create(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return ExportTextFile(fd);
}

ExportTextFile::~ExportTextFile() {
  if (fd_ >= 0) close(fd_);
}

bool ExportTextFile::Append(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes where it stopped; an interrupted
  // call is retried, and an error or a zero write ends it with false.
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
