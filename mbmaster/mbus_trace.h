// Frame trace: when BRUMET_TRACE names a file, every master of the process writes each
// frame it sends and receives to it, one line each, with a line for every time-out, link
// failure and dropped stale input:
//
//   <monotonic us> <channel> <dir> <bytes in hex> | <decoding and verdict>
//
// dir is '>' sent, '<' received, '!' an event without a frame of its own (time-outs, link
// failures; the bytes received so far, or "-", stand in the hex field). The file is bounded: once a
// line would take it past its size limit it is renamed to FILE.1 (replacing an older one)
// and a new FILE is started. BRUMET_TRACE_BYTES sets the limit (default 16 MiB). Without
// them in the environment, the settings file's trace and trace_size stand in for them.
// The trace starts on and can be switched off and on again while the process runs
// (Switch; the host does it on SIGUSR2): off, the file is closed, so that it can be moved
// away, and a link tests one flag per frame. Without BRUMET_TRACE no trace exists, the
// links test one null pointer per frame, and Switch says that it needs BRUMET_TRACE.
#ifndef MBMASTER_MBUS_TRACE_H_
#define MBMASTER_MBUS_TRACE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "mbmaster/mbus_frame.h"
#include "mbmaster/mbus_link.h"
#include "platform/unique_fd.h"

namespace mbus {

inline constexpr std::size_t kDefaultTraceBytes = std::size_t{16} << 20;

// The decoding of one frame of `framing`: envelope (transaction, unit), function, start
// and count, value or exception, and the frame's own check ("CRC ok", "LRC bad", "MBAP
// ok"). `request` tells a request from a reply, which read and write replies need. Any
// bytes at all are described; what is missing or malformed is named.
std::string DescribeFrame(const Framing& framing, std::span<const uint8_t> frame, bool request);

class FrameTrace {
 public:
  // Appends to the file at `path`; an existing file counts towards the limit.
  FrameTrace(std::string path, std::size_t max_bytes);
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  // The process's trace, made on the first call from BRUMET_TRACE; nullptr when that is
  // unset or empty. A file that cannot be opened leaves it off (said on standard error).
  static FrameTrace* FromEnvironment();
  // Switches the process's trace off when it is on, else on (opening its file again; a
  // file that cannot be opened leaves it off), and says so on standard error with the file
  // and its size bound. Returns 1 for on, 0 for off, -1 when BRUMET_TRACE is unset.
  static int Switch();

  // The trace is on: its file is open and frames are written to it.
  bool usable() const { return on_.load(std::memory_order_relaxed); }

  void Sent(std::string_view channel, const Framing& framing, std::span<const uint8_t> frame);
  // A received frame with the kit's verdict on it: 0 for a good reply, else its kit code.
  void Received(std::string_view channel, const Framing& framing, std::span<const uint8_t> frame,
                int verdict);
  // A whole earlier reply (another transaction) skipped on the way to this one's.
  void Stale(std::string_view channel, const Framing& framing, std::span<const uint8_t> frame);
  // Input that had arrived before a request and was thrown away unread.
  void Dropped(std::string_view channel, std::span<const uint8_t> bytes);
  // A time-out or link failure; `received` holds the bytes of an unfinished reply.
  void Event(std::string_view channel, std::span<const uint8_t> received, std::string_view what);

 private:
  void Write(std::string_view channel, char direction, std::span<const uint8_t> bytes,
             std::string_view decoding);
  void Rotate();
  // Opens the file to append to it; false, with the cause in why_, when it cannot.
  bool Open(bool truncate);
  void Close();

  const std::string path_;
  const std::size_t max_bytes_;
  std::mutex mutex_;  // masters on several threads share the file
  std::string why_;   // what kept the file from opening
  platform::UniqueFd fd_;
  std::size_t size_ = 0;
  std::atomic<bool> on_{false};
};

}  // namespace mbus

#endif  // MBMASTER_MBUS_TRACE_H_
