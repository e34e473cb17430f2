/*
 * Starts programs with posix_spawn, without a shell: stdin comes from /dev/null, and stdout and
 * stderr go to files in the TempFolder that each ChildProcess owns. WaitExit polls until the
 * process ends. Run waits up to 30 s and reads both files into a RunResult, and Vomrel puts the
 * vomrel program beside the test executable in front of the arguments. An unreaped child is killed
 * when destroyed, and its files go with it.
 */
#include "tests/vomrel/test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

TempFolder::TempFolder() {
  char pattern[] = "/tmp/trevalo-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the new folder's path.
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string BinFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files_.Path("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, files_.Path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // args points into argv's strings, which outlive the call; environ passes the test's
  // environment, so VOMREL_DB set by a test reaches the child.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is not signalled again.
  if (reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void ChildProcess::Signal(int signal_number) const {
  kill(pid_, signal_number);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A process ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The deadline is checked after waitpid, so a limit of zero still reaps a process that has
    // already ended.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}
}  // namespace

std::string ChildProcess::Output() const {
  return ReadFile(files_.Path("out"));
}
std::string ChildProcess::Errors() const {
  return ReadFile(files_.Path("err"));
}

RunResult Run(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  std::optional<int> code = child.WaitExit(std::chrono::seconds(30));
  if (!code) throw std::runtime_error(argv[0] + " did not end within 30 s");
  return {*code, child.Output(), child.Errors()};
}

RunResult Vomrel(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{BinFolder() + "/vomrel"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Run(argv);
}

}  // namespace testing_support
