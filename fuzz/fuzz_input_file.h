// The readers under test take a path, so each fuzz input is written to one scratch file
// that lives for the whole fuzzing process.
#ifndef FUZZ_FUZZ_INPUT_FILE_H_
#define FUZZ_FUZZ_INPUT_FILE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

class FuzzInputFile {
 public:
  explicit FuzzInputFile(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/trevalo-fuzz-XXXXXX" +
            suffix;
    fd_ = mkstemps(path_.data(), static_cast<int>(std::string(suffix).size()));
    if (fd_ < 0) std::abort();
  }
  ~FuzzInputFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;

  // Replaces the file's content with the input.
  const std::string& Write(const uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::abort();
    }
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

#endif  // FUZZ_FUZZ_INPUT_FILE_H_
