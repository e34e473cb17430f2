// Programs a test starts as processes of its own: the project's programs, peers and socat.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace test_support {

// A program started with argv (argv[0] a path; no search, no shell), standard input from
// /dev/null, standard output and error into files of its own. Killed (SIGKILL) and reaped
// by the destructor if still running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Does nothing once the process has been reaped.
  void Signal(int signal_number) const;
  // The exit status (128 + signal number after a signal) once the process has ended
  // within `limit`; nullopt if it has not.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends SIGTERM and waits up to `grace`; the exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  void Kill();

  // The next line of standard output; nullopt after `timeout`, or once the process has
  // ended and every line is read.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  std::string Output() const;
  std::string Errors() const;

 private:
  bool Ended() const;

  TempFolder files_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  platform::UniqueFd output_;
  std::string pending_;
};

struct RunResult {
  int exit_code = -1;
  std::string output{};
  std::string errors{};
};

// Runs a program to its end (at most 30 s).
RunResult Run(const std::vector<std::string>& argv);

// Runs the operators' vomrel tool of the build with these arguments.
RunResult Vomrel(const std::vector<std::string>& arguments);

// Reads the child's output up to a line "ready" or "ready PORT", which a peer prints once
// it serves; the port, 0 for a serial peer, or nullopt when no such line came in time.
std::optional<int> WaitForReady(ChildProcess& peer,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
