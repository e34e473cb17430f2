// Turns the host's signals into calls on a thread of its own, so no signal handler ever
// touches the database: SIGTERM and SIGINT ask the driver to stop, SIGUSR1 aborts it.
#ifndef BRUMET_SIGNAL_WATCHER_H_
#define BRUMET_SIGNAL_WATCHER_H_

#include <functional>
#include <thread>

namespace brumet {

// Blocks SIGTERM, SIGINT and SIGUSR1 in the calling thread and every thread started after
// it; call first thing in main, so the signals wait for the watcher instead.
void BlockHostSignals();

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class SignalWatcher {
 public:
  SignalWatcher(std::function<void()> on_terminate, std::function<void()> on_abort);
  // Stops the watching thread and waits for a call in progress to end.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void()> on_terminate_;
  std::function<void()> on_abort_;
  FileDescriptor signals_;
  FileDescriptor stop_;
  std::thread thread_;
};

}  // namespace brumet

#endif  // BRUMET_SIGNAL_WATCHER_H_
