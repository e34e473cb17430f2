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

Link::Link(Kind kind) : kind_(kind), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Link::Rearm() {
  uint64_t count = 0;
  while (::read(wake_.get(), &count, sizeof count) > 0) {
  }
}

void Link::Attach(int fd) {
  Rearm();
  fd_.store(fd, std::memory_order_release);
  open_.store(fd >= 0, std::memory_order_release);
}

void Link::Shutdown() {
  open_.store(false, std::memory_order_release);
  const int fd = fd_.load(std::memory_order_acquire);
  if (kind_ == Kind::kSocket && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

WaitResult Link::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (!open()) return WaitResult::kClosed;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitResult::kTimedOut;
    const int timeout_ms = static_cast<int>(left.count());
    std::array<pollfd, 2> fds = {pollfd{fd(), events, 0}, pollfd{wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitResult::kClosed;
    if (fds[1].revents != 0 || !open()) return WaitResult::kClosed;
    // An error or hang-up is reported by the read or write that follows.
    if (fds[0].revents != 0) return WaitResult::kReady;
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
    const ssize_t n = kind_ == Kind::kSocket
                          ? ::send(fd(), frame.data(), frame.size(), MSG_NOSIGNAL)
                          : ::write(fd(), frame.data(), frame.size());
    if (n > 0) {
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
                       std::span<const uint8_t> request_pdu, Clock::time_point deadline,
                       Pdu& reply) {
  std::array<uint8_t, kMaxFrameLength> buffer;
  std::size_t have = 0;
  for (;;) {
    const Decoded decoded =
        framing.decode(std::span(buffer).first(have), transaction, slave, request_pdu);
    const auto received = std::span<const uint8_t>(buffer).first(have);
    switch (decoded.status) {
      case Decoded::Status::kFrame:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Received(channel_, framing, received.first(decoded.used), kMbusSuccess);
        }
        reply = decoded.pdu;
        return kMbusSuccess;
      case Decoded::Status::kError:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Received(channel_, framing, received, decoded.code);
        }
        return decoded.code;
      case Decoded::Status::kStale:
        if (trace_ != nullptr) [[unlikely]] {
          trace_->Stale(channel_, framing, received.first(decoded.used));
        }
        std::memmove(buffer.data(), buffer.data() + decoded.used, have - decoded.used);
        have -= decoded.used;
        continue;
      case Decoded::Status::kNeedMore:
        break;
    }
    // Every decoder gives a verdict within the largest frame.
    if (have == buffer.size()) return Traced(kMbusInvalidFrame, received);
    const WaitResult waited = Wait(POLLIN, deadline);
    if (waited == WaitResult::kTimedOut) return Traced(kMbusReplyTimeout, received);
    if (waited == WaitResult::kClosed) return TracedClose(received);
    const ssize_t n = ::read(fd(), buffer.data() + have, buffer.size() - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    const bool nothing_yet =
        (n < 0 && (errno == EINTR || errno == EAGAIN)) || (n == 0 && kind_ == Kind::kTty);
    if (!nothing_yet) return Traced(LinkFailure(), std::span(buffer).first(have));
  }
}

}  // namespace mbus
