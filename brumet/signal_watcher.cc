#include "brumet/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace brumet {
namespace {

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

int CheckedFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

void BlockHostSignals() {
  sigset_t set = HostSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(std::function<void()> on_terminate, std::function<void()> on_abort,
                             std::function<bool()> stop_requested)
    : on_terminate_(std::move(on_terminate)),
      on_abort_(std::move(on_abort)),
      stop_requested_(std::move(stop_requested)),
      signals_(CheckedFd(
          [] {
            sigset_t set = HostSignals();
            return signalfd(-1, &set, SFD_CLOEXEC);
          }(),
          "signalfd")),
      stop_(CheckedFd(eventfd(0, EFD_CLOEXEC), "eventfd")),
      thread_([this] { Watch(); }) {}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void SignalWatcher::Watch() {
  bool stop_seen = false;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, stop_seen ? -1 : kPollIntervalMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (ready == 0) {
      if (stop_requested_()) {
        stop_seen = true;
        on_terminate_();
      }
      continue;
    }
    signalfd_siginfo info;
    if (read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGUSR1) {
      on_abort_();
    } else {
      on_terminate_();
    }
  }
}

}  // namespace brumet
