// Helpers of the tests that run the project's programs as processes of their own.
#ifndef TESTS_VOMREL_TEST_PROCESS_H_
#define TESTS_VOMREL_TEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under /tmp, removed with its contents at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of the test executable, where every program and plug-in of the build lies.
std::string BinFolder();

// A program started with argv (no shell), its output going to files. Killed and reaped if
// still running when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const;
  // The exit status once the process has ended within `limit`; nullopt if it has not.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  std::string Output() const;
  std::string Errors() const;

 private:
  TempFolder files_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct RunResult {
  int exit_code = -1;
  std::string output{};
  std::string errors{};
};

// Runs a program to its end (at most 30 s).
RunResult Run(const std::vector<std::string>& argv);

// Runs the vomrel tool with these arguments.
RunResult Vomrel(const std::vector<std::string>& arguments);

}  // namespace testing_support

#endif  // TESTS_VOMREL_TEST_PROCESS_H_
