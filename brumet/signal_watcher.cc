/*
 * Turns the host's signals into handler calls on one watcher thread: the signals stay blocked in
 * every thread and are read from a signalfd, while an eventfd lets the destructor wake the thread
 * and end it. Watch polls both descriptors. A timeout of kPollIntervalMs drives tick and
 * stop_requested, and a signal drives abort, trace or terminate. stop_cause_ keeps the first stop
 * cause through compare-and-swap, and StopReason reads it from other threads. BlockHostSignals
 * must run before any thread starts, or a thread with the signals unblocked would take them
 * instead of the signalfd.
 */
#include "brumet/signal_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace brumet {
namespace {

// Turns a negative descriptor from signalfd or eventfd into std::system_error carrying errno, so a
// failing constructor throws before the thread exists.
int CheckedFd(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(&set, signal_number);
  }
  return set;
}

bool IsStopSignal(int signal_number) {
  return signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGHUP;
}

std::string SignalName(int signal_number) {
  // sigabbrev_np gives the name without its prefix, or null for an unknown number; SIGTERM gives
  // "SIGTERM" and an unknown 99 gives "signal 99".
  const char* abbreviation = sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal_number);
}

void BlockHostSignals() {
  sigset_t set = HostSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

// thread_ is declared last, so Watch starts only once the handlers and both descriptors exist; the
// signalfd takes the same set that BlockHostSignals blocked.
SignalWatcher::SignalWatcher(SignalHandlers handlers)
    : handlers_(std::move(handlers)),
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
  // Writing to the eventfd makes it readable, which Watch checks first; the write is retried when
  // interrupted, because a lost wake would leave join waiting.
  while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

std::string SignalWatcher::StopReason() const {
  const int cause = stop_cause_.load();
  if (cause == 0) return {};
  return cause == kStopFlag ? "terminate flag" : "signal " + SignalName(cause);
}

void SignalWatcher::Watch() {
  // Once a stop is seen the poll waits without a timeout, so tick and stop_requested are no longer
  // called.
  bool stop_seen = false;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, stop_seen ? -1 : kPollIntervalMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is checked before the signalfd, so a destructor's wake ends the loop even when a
    // signal is pending too.
    if (fds[1].revents) return;
    if (ready == 0) {
      handlers_.tick();
      if (handlers_.stop_requested()) {
        stop_seen = true;
        int none = 0;
        // The compare-exchange writes only while stop_cause_ is still 0, so a signal that came
        // earlier stays the reason.
        stop_cause_.compare_exchange_strong(none, kStopFlag);
        handlers_.terminate();
      }
      continue;
    }
    signalfd_siginfo info;
    // A short read leaves nothing to act on, so the loop polls again.
    if (read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    const int signal_number = static_cast<int>(info.ssi_signo);
    if (signal_number == SIGUSR1) {
      handlers_.abort();
    } else if (signal_number == SIGUSR2) {
      handlers_.trace();
    } else {
      // Each stop signal calls terminate, even after an earlier stop, but only the first cause is
      // kept.
      int none = 0;
      stop_cause_.compare_exchange_strong(none, signal_number);
      handlers_.terminate();
    }
  }
}

}  // namespace brumet
