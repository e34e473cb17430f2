/*
 * Builds and watches test child processes with posix_spawn: input comes from /dev/null, and output
 * and errors go to files in a temporary folder that the parent reads back. The exit status is
 * reaped once, by WaitExit or Kill, and kept in exit_status_; Signal, Ended and Kill check it
 * first, so a reaped pid is never touched again. ReadLine polls the output file and keeps partial
 * lines in pending_, and WaitForReady builds on it. Run and Vomrel wait for a program's end and
 * return both files.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

// Folds a wait status into one number, as shells do: exit(3) gives 3, and death by SIGKILL (9)
// gives 137.
int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

// files_ is declared before output_, so its folder exists here; the child opens out with O_WRONLY
// and no O_CREAT, so this open must create it before the spawn.
ChildProcess::ChildProcess(const std::vector<std::string>& argv)
    : output_(::open(files_.Path("out").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
  if (output_.get() < 0) throw std::runtime_error("cannot make " + files_.Path("out"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files_.Path("out").c_str(), O_WRONLY,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, files_.Path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers; they point into argv, which outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The path in args[0] is used as given, with no PATH search, and a failure comes back as the
  // return value, not in errno.
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
}

ChildProcess::~ChildProcess() {
  // Kills and reaps a child that is still running, so none is left behind as a zombie.
  Kill();
}

void ChildProcess::Signal(int signal_number) const {
  // After reaping, the pid may belong to another process, so the cached status guards the kill.
  if (!exit_status_) ::kill(pid_, signal_number);
}

// A limit of 0 still makes one WNOHANG check, and a status already cached is returned at once.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = StatusOf(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  return exit_status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  // If SIGTERM does not end it within grace, Kill still records 137 in exit_status_, but this call
  // returns -1.
  if (const std::optional<int> status = WaitExit(grace)) return *status;
  Kill();
  return -1;
}

void ChildProcess::Kill() {
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_status_ = StatusOf(status);
}

bool ChildProcess::Ended() const {
  if (exit_status_) return true;
  // WNOWAIT leaves the process to WaitExit, which reports its status.
  siginfo_t info{};
  // With WNOHANG and no ended child, waitid returns 0 and leaves si_pid as zeroed above, which the
  // comparison rejects.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Checked before reading, so that output written just before the end is still read.
    const bool ended = Ended();
    char buffer[512];
    // out is a regular file, so read returns 0 at its current end instead of blocking; new output
    // is found by polling.
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // A final line with no newline stays in pending_ and is never returned.
    if (ended || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string ChildProcess::Output() const {
  return ReadFile(files_.path() / "out");
}

std::string ChildProcess::Errors() const {
  return ReadFile(files_.path() / "err");
}

RunResult Run(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  const std::optional<int> code = child.WaitExit(std::chrono::seconds(30));
  // Throwing unwinds child, whose destructor kills the program.
  if (!code) throw std::runtime_error(argv[0] + " did not end within 30 s");
  return {*code, child.Output(), child.Errors()};
}

RunResult Vomrel(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{BinFolder() + "/vomrel"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Run(argv);
}

std::optional<int> WaitForReady(ChildProcess& peer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each turn, so skipped lines use up the one overall timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<std::string> line = peer.ReadLine(left);
    if (!line) return std::nullopt;
    if (*line == "ready") return 0;
    // Other lines are skipped; "ready 5020" gives 5020.
    if (line->starts_with("ready ")) return std::stoi(line->substr(6));
  }
}

}  // namespace test_support
