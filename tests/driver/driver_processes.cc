/*
 * Starts a program with posix_spawn, with its standard output on a pipe, its standard input on
 * /dev/null and its standard error optionally appended to a file. The owner then reads that output
 * a line at a time, with the bytes past the last full line kept in pending_. Once waitpid has
 * reaped the child its status is kept in exit_status_, so Signal, Wait and Stop do not act on the
 * process again after that, and the destructor runs Stop before closing the read end.
 */
#include "tests/driver/driver_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace driver_test {

Child::Child(const std::vector<std::string>& argv, const std::string& stderr_path) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child except where the dup2 below puts the write end on
  // descriptor 1.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child and its own copies are gone,
  // and ReadLine then gives nullopt.
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (error != 0) {
    close(stdout_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() {
  Stop();
  close(stdout_fd_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned before any poll, so several lines taken by one read come
    // out without waiting.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    // The poll time-out is the time left to the deadline, so the whole call waits no longer than
    // timeout even across several reads.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void Child::Signal(int signal) const {
  if (!exit_status_) kill(pid_, signal);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by a signal, not by exit, is recorded as -1, the same value Stop reports for
      // a killed child.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

int Child::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (std::optional<int> status = Wait(grace)) return *status;
  kill(pid_, SIGKILL);
  int status = 0;
  // A blocking waitpid reaps the killed child so it does not stay behind as a zombie.
  waitpid(pid_, &status, 0);
  exit_status_ = -1;
  return -1;
}

std::string SourceDir() {
  const char* dir = std::getenv("TREVALO_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : DRIVER_TEST_SOURCE_DIR;
}

std::string BinaryDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace driver_test
