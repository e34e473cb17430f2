// Child processes of the driver's end-to-end tests: device peers, socat line pairs and
// the driver host, each stopped by its owner.
#ifndef TESTS_DRIVER_DRIVER_PROCESSES_H_
#define TESTS_DRIVER_DRIVER_PROCESSES_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace driver_test {

// A started program. Its standard output is a pipe the owner reads lines from; its
// standard error goes to a file when one is named.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderr_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, or nullopt at its end or after the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void Signal(int signal) const;
  // Sends SIGTERM and waits; the exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Waits for the program to end by itself; its exit status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> exit_status_;
};

std::string SourceDir();
// The folder of the running test, where the build puts brumet and the plug-in.
std::string BinaryDir();

}  // namespace driver_test

#endif  // TESTS_DRIVER_DRIVER_PROCESSES_H_
