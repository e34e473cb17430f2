/*
 * Implements the link's I/O: every wait polls the port or socket together with the wake eventfd,
 * so a Shutdown() from another thread, which clears open_ and writes the eventfd, ends that wait
 * at once. A transfer drains old input, sends its frame with SendAll, then receives the reply. To
 * receive, ExpectReply records in reception_ what the reply answers, and TakeReply reads only the
 * bytes waiting and hands the buffer to the framing's decoder. AwaitReply alternates TakeReply and
 * Wait until the reply is decided. A failed descriptor gives 69 for a socket, which is also marked
 * lost, and 65 for a tty.
 */
#include "mbmaster/mbus_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_trace.h"

namespace mbus {

// wake_error_ reads errno straight after eventfd; this relies on wake_ being declared before
// wake_error_, as it is.
Link::Link(Kind kind)
    : kind_(kind),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_error_(wake_.valid() ? 0 : errno) {}

void Link::Rearm() {
  uint64_t count = 0;
  // The eventfd is non-blocking, so once its counter is zero the read fails and the loop ends;
  // after this a past Shutdown() no longer wakes waits.
  while (::read(wake_.get(), &count, sizeof count) > 0) {
  }
}

void Link::Attach(int fd) {
  // Rearm comes before the new descriptor is published, so the wake of an earlier close cannot end
  // the first wait on it.
  Rearm();
  // fd_ is stored before open_, so a thread that sees open() true also sees this descriptor.
  fd_.store(fd, std::memory_order_release);
  open_.store(fd >= 0, std::memory_order_release);
}

void Link::Shutdown() {
  // open_ is cleared before the eventfd is written, so a woken waiter, or one checking open() at
  // the top of its loop, finds the link closed.
  open_.store(false, std::memory_order_release);
  const int fd = fd_.load(std::memory_order_acquire);
  // Shutting the socket down makes a blocked send or read fail without closing the descriptor,
  // which its owner still closes.
  if (kind_ == Kind::kSocket && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  const uint64_t one = 1;
  // The eventfd stays readable until Rearm(), so this one write also ends every later wait.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

WaitResult Link::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (!open()) return WaitResult::kClosed;
    // Rounding up keeps a wait from ending early: 0.4 ms left becomes a 1 ms poll, not an
    // immediate kTimedOut.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitResult::kTimedOut;
    const int timeout_ms = static_cast<int>(left.count());
    std::array<pollfd, 2> fds = {pollfd{fd(), events, 0}, pollfd{wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll is retried with the time left recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitResult::kClosed;
    // The wake descriptor is checked first, so a close wins even when data is also ready.
    if (fds[1].revents != 0 || !open()) return WaitResult::kClosed;
    // An error or hang-up is reported by the read or write that follows.
    if (fds[0].revents != 0) return WaitResult::kReady;
    // poll returned 0 before the clock reached the deadline; the loop polls again for what is
    // left.
    if (ready == 0 && Clock::now() >= deadline) return WaitResult::kTimedOut;
  }
}

void Link::TraceAs(std::string channel, FrameTrace* trace) {
  trace_ = trace;
  channel_ = std::move(channel);
}

int Link::Traced(int code, std::span<const uint8_t> received) {
  if (trace_ != nullptr) [[unlikely]] {
    trace_->Event(channel_, received, MbusErrorText(code));
  }
  return code;
}

// A wait ended by Shutdown() is reported with the same code as a failure: 69 for a socket, 65 for
// a tty.
int Link::TracedClose(std::span<const uint8_t> received) {
  const int code = LinkFailure();
  if (trace_ != nullptr) [[unlikely]] {
    trace_->Event(channel_, received,
                  std::string("channel closed while waiting, reported as ") + MbusErrorText(code));
  }
  return code;
}

int Link::LinkFailure() {
  if (kind_ == Kind::kSocket) {
    // Clearing open_ makes every later Wait and TakeReply report kClosed.
    MarkLost();
    return kMbusConnectionClosed;
  }
  return kMbusIoError;
}

int Link::DrainInput(Clock::time_point deadline) {
  int waiting = 0;
  // Nothing waiting costs this one call; a peer that has gone is found by the send or the
  // receive that follows.
  if (::ioctl(fd(), FIONREAD, &waiting) != 0 || waiting <= 0) return kMbusSuccess;
  std::array<uint8_t, 4096> junk;
  // Only the count waiting at the call is read, so bytes that arrive during the drain are left for
  // the receive.
  auto left = static_cast<std::size_t>(waiting);
  while (left > 0) {
    if (Clock::now() >= deadline) return Traced(kMbusReplyTimeout);
    const ssize_t n = ::read(fd(), junk.data(), std::min(left, junk.size()));
    if (n > 0) {
      if (trace_ != nullptr) [[unlikely]] {
        trace_->Dropped(channel_, std::span(junk).first(static_cast<std::size_t>(n)));
      }
      left -= std::min(left, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Fewer bytes were there than FIONREAD reported; nothing is left to drop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMbusSuccess;
    // A socket read of 0 is the peer's end of the connection; a tty read of 0 is no data.
    if (n == 0 && kind_ == Kind::kTty) return kMbusSuccess;
    return Traced(LinkFailure());
  }
  return kMbusSuccess;
}

int Link::SendAll(const Framing& framing, std::span<const uint8_t> frame,
                  Clock::time_point deadline) {
  if (trace_ != nullptr) [[unlikely]] {
    trace_->Sent(channel_, framing, frame);
  }
  while (!frame.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure, which goes to
    // LinkFailure, instead of a SIGPIPE.
    const ssize_t n = kind_ == Kind::kSocket
                          ? ::send(fd(), frame.data(), frame.size(), MSG_NOSIGNAL)
                          : ::write(fd(), frame.data(), frame.size());
    if (n > 0) {
      // A partial write sends the rest on the next pass.
      frame = frame.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const WaitResult waited = Wait(POLLOUT, deadline);
      if (waited == WaitResult::kTimedOut) return Traced(kMbusSendTimeout);
      if (waited == WaitResult::kClosed) return TracedClose();
      continue;
    }
    return Traced(LinkFailure());
  }
  return kMbusSuccess;
}

int Link::ReceiveReply(const Framing& framing, uint16_t transaction, uint8_t slave,
                       std::span<const uint8_t> request_pdu, Clock::time_point deadline, Pdu& reply,
                       std::optional<Clock::duration> frame_time) {
  ExpectReply(framing, transaction, slave, request_pdu, deadline, frame_time);
  return AwaitReply(reply);
}

void Link::ExpectReply(const Framing& framing, uint16_t transaction, uint8_t slave,
                       std::span<const uint8_t> request_pdu, Clock::time_point deadline,
                       std::optional<Clock::duration> frame_time) {
  reception_.framing = &framing;
  reception_.transaction = transaction;
  reception_.slave = slave;
  reception_.request_pdu = request_pdu;
  reception_.deadline = deadline;
  reception_.frame_time = frame_time;
  // have = 0 forgets bytes from an earlier receive; request_pdu is only a view, so the caller's
  // PDU must outlive the reply.
  reception_.have = 0;
}

int Link::AwaitReply(Pdu& reply) {
  for (;;) {
    if (const std::optional<int> code = TakeReply(reply)) return *code;
    // New bytes or the deadline: the next step judges them. A close ends the reply here.
    if (Wait(POLLIN, reception_.deadline) == WaitResult::kClosed) {
      return TracedClose(std::span(reception_.buffer).first(reception_.have));
    }
  }
}

std::optional<int> Link::TakeReply(Pdu& reply) {
  Reception& r = reception_;
  if (!open()) return TracedClose(std::span(r.buffer).first(r.have));
  // Only what is waiting now is read, so that a peer that never stops sending cannot keep
  // the step going; the one byte more is the read that finds a socket's peer gone.
  int waiting = 0;
  if (::ioctl(fd(), FIONREAD, &waiting) != 0) waiting = 0;
  // Example: FIONREAD reports 10, so the budget is 11. After the 10 bytes, the eleventh read gets
  // EAGAIN, or 0 from a socket whose peer has gone.
  auto budget = static_cast<std::size_t>(std::max(waiting, 0)) + 1;
  for (;;) {
    const auto received = std::span<const uint8_t>(r.buffer).first(r.have);
    const Decoded decoded = r.framing->decode(received, r.transaction, r.slave, r.request_pdu);
    switch (decoded.status) {
      case Decoded::Status::kFrame:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Received(channel_, *r.framing, received.first(decoded.used), kMbusSuccess);
        }
        reply = decoded.pdu;
        return kMbusSuccess;
      case Decoded::Status::kError:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Received(channel_, *r.framing, received, decoded.code);
        }
        return decoded.code;
      case Decoded::Status::kStale:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Stale(channel_, *r.framing, received.first(decoded.used));
        }
        // A stale frame is cut from the front and the rest is decoded again without reading, since
        // several late replies may already be buffered.
        std::memmove(r.buffer.data(), r.buffer.data() + decoded.used, r.have - decoded.used);
        r.have -= decoded.used;
        continue;
      case Decoded::Status::kNeedMore:
        break;
    }
    // Every decoder gives a verdict within the largest frame.
    if (r.have == r.buffer.size()) return Traced(kMbusInvalidFrame, received);
    if (budget == 0) break;
    const ssize_t n =
        ::read(fd(), r.buffer.data() + r.have, std::min(r.buffer.size() - r.have, budget));
    if (n > 0) {
      // Only the first bytes move the deadline; frame_time is reset so later bytes cannot extend
      // it.
      if (r.frame_time) {
        r.deadline = Clock::now() + *r.frame_time;
        r.frame_time.reset();
      }
      r.have += static_cast<std::size_t>(n);
      budget -= std::min(budget, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool nothing_yet =
        (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n == 0 && kind_ == Kind::kTty);
    // Any other read failure, or a socket read of 0, is a failure of the link.
    if (!nothing_yet) return Traced(LinkFailure(), received);
    break;
  }
  // The time-out is checked only after the waiting bytes have been judged, so a reply that arrived
  // by the deadline is still taken.
  if (Clock::now() >= r.deadline) {
    return Traced(kMbusReplyTimeout, std::span(r.buffer).first(r.have));
  }
  return std::nullopt;
}

}  // namespace mbus
