// Turns the host's signals into calls on a thread of its own, so no signal handler ever
// touches the database: SIGTERM, SIGINT and SIGHUP ask the driver to stop, SIGUSR1 aborts
// it. The same thread polls for a stop asked through the database (the operators' tool, the
// configuration program), so that the driver learns of it within a fraction of a second
// even in the middle of a long scan.
#ifndef BRUMET_SIGNAL_WATCHER_H_
#define BRUMET_SIGNAL_WATCHER_H_

#include <functional>
#include <thread>

#include "platform/unique_fd.h"

namespace brumet {

// Blocks SIGTERM, SIGINT, SIGHUP and SIGUSR1 in the calling thread and every thread started
// after it, and ignores SIGPIPE, so that a closed standard error pipe costs only the lines
// written to it; call first thing in main, so the signals wait for the watcher instead.
void BlockHostSignals();

class SignalWatcher {
 public:
  // How often `stop_requested` is asked, in ms.
  static constexpr int kPollIntervalMs = 200;

  // `on_terminate` runs for each stop signal, and once when `stop_requested` first returns
  // true; `on_abort` for each SIGUSR1.
  SignalWatcher(std::function<void()> on_terminate, std::function<void()> on_abort,
                std::function<bool()> stop_requested);
  // Stops the watching thread and waits for a call in progress to end.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void()> on_terminate_;
  std::function<void()> on_abort_;
  std::function<bool()> stop_requested_;
  platform::UniqueFd signals_;
  platform::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace brumet

#endif  // BRUMET_SIGNAL_WATCHER_H_
