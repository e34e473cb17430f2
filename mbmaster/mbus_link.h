// The I/O side of a master: one connection or port descriptor waited on together with an
// eventfd, so that Close() from another thread ends a wait at once without closing (and so
// without freeing) a descriptor that the transfer is still polling. Internal to the kit.
#ifndef MBMASTER_MBUS_LINK_H_
#define MBMASTER_MBUS_LINK_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mbmaster/mbus_frame.h"
#include "platform/unique_fd.h"

namespace mbus {

class FrameTrace;

using Clock = std::chrono::steady_clock;

enum class WaitResult { kReady, kTimedOut, kClosed };

class Link {
 public:
  enum class Kind { kSocket, kTty };

  explicit Link(Kind kind);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The wake-up eventfd could be made; without it the link cannot be opened.
  bool usable() const { return wake_.valid(); }
  // Why it could not be made (errno), 0 when it was.
  int unusable_cause() const { return wake_error_; }
  // Transfer thread only: forget an earlier Shutdown(), before a new open starts.
  void Rearm();
  // Transfer thread only: start using `fd` (owned elsewhere) and clear an earlier close.
  void Attach(int fd);
  // Any thread: mark closed and wake every present and later wait. For a socket also
  // shuts the connection down. The descriptor stays valid for its owner to close.
  void Shutdown();
  // The link is attached, not shut down and not found lost.
  bool open() const { return open_.load(std::memory_order_acquire); }
  // Transfer thread: the peer went away; the master reports itself not open from now on.
  void MarkLost() { open_.store(false, std::memory_order_release); }
  int fd() const { return fd_.load(std::memory_order_acquire); }

  // The eventfd that becomes readable on Shutdown(), for waits outside the link (connect).
  int wake_fd() const { return wake_.get(); }

  // Transfer thread, at open: the trace that gets this link's frames (the process's, from
  // FrameTrace::FromEnvironment(); nullptr for none) and the link's name in it ("host:port",
  // "COM3").
  void TraceAs(std::string channel, FrameTrace* trace);

  // Waits for `events` (POLLIN/POLLOUT) on the descriptor until `deadline`; once the
  // deadline has passed it reports kTimedOut even when the descriptor is ready, so a peer
  // that never stops sending cannot hold a wait past it.
  WaitResult Wait(short events, Clock::time_point deadline);
  // Throws away what had arrived before the call: at most the bytes waiting then, and
  // nothing after `deadline`, so a peer that keeps sending cannot hold the drain. Kit code:
  // 0; 69 when a socket peer has closed the connection after sending; 132 when the
  // deadline passed first. This is the one place where stale input is thrown away.
  int DrainInput(Clock::time_point deadline);
  // Writes the whole frame of `framing`; kit code 0, 133 past the deadline, 69/65 on failure.
  int SendAll(const Framing& framing, std::span<const uint8_t> frame, Clock::time_point deadline);
  // Receives one reply in `framing` for `request_pdu`; kit code. Stale frames (late replies
  // to earlier requests) are dropped on the way; neither they nor anything else the peer
  // sends holds the receive past its deadline. The reply must be whole by `deadline`; with a
  // `frame_time`, `deadline` bounds only the wait for its first byte, and the rest must
  // follow within `frame_time` of that byte.
  int ReceiveReply(const Framing& framing, uint16_t transaction, uint8_t slave,
                   std::span<const uint8_t> request_pdu, Clock::time_point deadline, Pdu& reply,
                   std::optional<Clock::duration> frame_time = std::nullopt);

  // The same receive in steps, for a caller that waits on many links at once: ExpectReply
  // starts it (`request_pdu` must stay valid until it ends), and each TakeReply reads the
  // bytes waiting at the call, never waiting for more, and judges them. TakeReply gives the
  // kit code once the reply is decided (0: `reply` holds it), and nothing while it is still
  // incomplete and ReplyDeadline() has not passed. Bytes waiting when the deadline has
  // passed are still read and judged before the time-out is declared.
  void ExpectReply(const Framing& framing, uint16_t transaction, uint8_t slave,
                   std::span<const uint8_t> request_pdu, Clock::time_point deadline,
                   std::optional<Clock::duration> frame_time = std::nullopt);
  std::optional<int> TakeReply(Pdu& reply);
  Clock::time_point ReplyDeadline() const { return reception_.deadline; }
  // Waits between the steps until the reply is decided; kit code.
  int AwaitReply(Pdu& reply);

 private:
  // The reply being received: what it answers, its deadline and the bytes so far.
  struct Reception {
    const Framing* framing = nullptr;
    uint16_t transaction = 0;
    uint8_t slave = 0;
    std::span<const uint8_t> request_pdu;
    Clock::time_point deadline;
    // Set until the first byte has come; then the deadline is that byte's time plus this.
    std::optional<Clock::duration> frame_time;
    std::array<uint8_t, kMaxFrameLength> buffer;
    std::size_t have = 0;
  };

  // Code for a failure of the descriptor itself: the connection is gone, or the port failed.
  int LinkFailure();
  // A time-out or failure code on its way out of the link, traced when a trace is on.
  int Traced(int code, std::span<const uint8_t> received = {});
  // The same for a wait ended by Shutdown() (a close, an abort) rather than by the peer.
  int TracedClose(std::span<const uint8_t> received = {});

  const Kind kind_;
  platform::UniqueFd wake_;  // eventfd; readable once Shutdown() has been called
  const int wake_error_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> open_{false};
  FrameTrace* trace_ = nullptr;
  std::string channel_;
  Reception reception_;
};

}  // namespace mbus

#endif  // MBMASTER_MBUS_LINK_H_
