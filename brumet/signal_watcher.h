// Turns the host's signals into calls on a thread of its own, so no signal handler ever
// touches the database: SIGTERM, SIGINT and SIGHUP ask the driver to stop, SIGUSR1 aborts
// it, SIGUSR2 switches its frame trace. The same thread polls for a stop asked through the
// database (the operators' tool, the configuration program), so that the driver learns of
// it within a fraction of a second even in the middle of a long scan.
#ifndef BRUMET_SIGNAL_WATCHER_H_
#define BRUMET_SIGNAL_WATCHER_H_

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace brumet {

// Blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread and every thread
// started after it, and ignores SIGPIPE, so that a closed standard error pipe costs only the
// lines written to it; call first thing in main, so the signals wait for the watcher instead.
void BlockHostSignals();
// The signals BlockHostSignals blocks.
sigset_t HostSignals();
// True for the signals that ask the driver to stop.
bool IsStopSignal(int signal_number);
// "SIGTERM" and the like.
std::string SignalName(int signal_number);

struct SignalHandlers {
  // For each stop signal, and once when `stop_requested` first returns true.
  std::function<void()> terminate;
  std::function<void()> abort;  // SIGUSR1
  std::function<void()> trace;  // SIGUSR2
  // Asked every kPollIntervalMs until a stop is seen.
  std::function<bool()> stop_requested;
  // Called every kPollIntervalMs until a stop is seen.
  std::function<void()> tick;
};

class SignalWatcher {
 public:
  // How often `stop_requested` is asked, in ms.
  static constexpr int kPollIntervalMs = 200;

  explicit SignalWatcher(SignalHandlers handlers);
  // Stops the watching thread and waits for a call in progress to end.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // What first asked the driver to stop: "signal SIGTERM", "terminate flag", or empty.
  std::string StopReason() const;

 private:
  void Watch();

  SignalHandlers handlers_;
  // The first stop signal, or kStopFlag for the terminate flag; 0 while none came.
  static constexpr int kStopFlag = -1;
  std::atomic<int> stop_cause_{0};
  platform::UniqueFd signals_;
  platform::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace brumet

#endif  // BRUMET_SIGNAL_WATCHER_H_
