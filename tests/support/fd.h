// An owned file descriptor, closed with its owner.
#ifndef TESTS_SUPPORT_FD_H_
#define TESTS_SUPPORT_FD_H_

#include <unistd.h>

namespace test_support {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left at -1, so only one owner closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, Reset would close the descriptor that Release then hands back.
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  // Gives up ownership; the caller must close what it gets.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FD_H_
