// Modbus/TCP and RTU frames over TCP.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mbmaster/mbus_link.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "mbmaster/mbus_trace.h"
#include "platform/unique_fd.h"

struct MbusTcpMasterProtocol::Impl {
  mbus::Link link{mbus::Link::Kind::kSocket};
  platform::UniqueFd socket;
  int port = 502;
  const mbus::Framing* framing = &mbus::kMbapFraming;
  uint16_t transaction = 0;
  // The request sent last, which the reply must answer before the deadline.
  uint8_t unit = 0;
  mbus::Pdu request;
  mbus::Clock::time_point deadline;

  // An attempt in its two halves; one deadline, set by Send, bounds both.
  int Send(int timeout_ms, int slave, std::span<const uint8_t> request_pdu);
  int Receive(std::span<uint8_t> reply_pdu, std::size_t& reply_length);
};

namespace {

// Connects without blocking past the deadline or past a Shutdown() of `link`; the socket,
// or an invalid descriptor with the cause in `cause`.
platform::UniqueFd Connect(const addrinfo& address, mbus::Clock::time_point deadline,
                           const mbus::Link& link, std::string& cause) {
  platform::UniqueFd socket(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    cause = std::strerror(errno);
    return socket;
  }
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      cause = std::strerror(errno);
      return {};
    }
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mbus::Clock::now());
      std::array<pollfd, 2> pending = {pollfd{socket.get(), POLLOUT, 0},
                                       pollfd{link.wake_fd(), POLLIN, 0}};
      const int ready =
          ::poll(pending.data(), pending.size(), static_cast<int>(std::max<long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        cause = std::strerror(errno);
        return {};
      }
      if (pending[1].revents != 0) {
        cause = "connect broken off by a close";
        return {};
      }
      if (ready == 0) {
        cause = std::strerror(ETIMEDOUT);
        return {};
      }
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      cause = std::strerror(error != 0 ? error : errno);
      return {};
    }
  }
  // Requests are small and each waits for its reply: send them at once.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace

int MbusTcpMasterProtocol::Impl::Send(int timeout_ms, int slave,
                                      std::span<const uint8_t> request_pdu) {
  request.length = 0;
  if (!link.open()) return kMbusIllegalState;
  // One deadline bounds the whole attempt: drain, send and reply.
  deadline = mbus::Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Whatever arrived before the request is sent answers no request of ours; RTU frames
  // carry no transaction identifier to tell a late reply from this one's.
  int result = link.DrainInput(deadline);
  if (result != kMbusSuccess) return result;
  ++transaction;
  std::array<uint8_t, mbus::kMaxFrameLength> frame;
  unit = static_cast<uint8_t>(slave);
  const std::size_t length = framing->build(transaction, unit, request_pdu, frame);
  result = link.SendAll(*framing, std::span(frame).first(length), deadline);
  if (result != kMbusSuccess) return result;
  std::copy(request_pdu.begin(), request_pdu.end(), request.bytes.begin());
  request.length = request_pdu.size();
  return kMbusSuccess;
}

int MbusTcpMasterProtocol::Impl::Receive(std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  reply_length = 0;
  if (request.length == 0) return kMbusIllegalState;
  mbus::Pdu reply;
  const int result =
      link.ReceiveReply(*framing, transaction, unit, request.view(), deadline, reply);
  request.length = 0;
  if (result != kMbusSuccess) return result;
  std::copy_n(reply.bytes.begin(), reply.length, reply_pdu.begin());
  reply_length = reply.length;
  return kMbusSuccess;
}

MbusTcpMasterProtocol::MbusTcpMasterProtocol() : impl_(std::make_unique<Impl>()) {}
MbusTcpMasterProtocol::~MbusTcpMasterProtocol() = default;

int MbusTcpMasterProtocol::SetPort(int port) {
  if (IsOpen()) return kMbusIllegalState;
  if (port < 1 || port > 65535) return kMbusIllegalArgument;
  impl_->port = port;
  return kMbusSuccess;
}

int MbusTcpMasterProtocol::OpenProtocol(const std::string& host) {
  if (IsOpen()) return kMbusIllegalState;
  if (!impl_->link.usable()) return kMbusOpenError;
  open_failure_cause_.clear();
  // A close before this open must not break off its connect; one during it does.
  impl_->link.Rearm();
  const auto deadline = mbus::Clock::now() + std::chrono::milliseconds(Timeout());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved =
      ::getaddrinfo(host.c_str(), std::to_string(impl_->port).c_str(), &hints, &found);
  if (resolved != 0) {
    open_failure_cause_ = ::gai_strerror(resolved);
    return kMbusTcpConnectError;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    platform::UniqueFd socket = Connect(*address, deadline, impl_->link, open_failure_cause_);
    if (socket.valid()) {
      open_failure_cause_.clear();
      impl_->socket = std::move(socket);
      impl_->link.Attach(impl_->socket.get());
      impl_->link.TraceAs(host + ":" + std::to_string(impl_->port),
                          mbus::FrameTrace::FromEnvironment());
      return kMbusSuccess;
    }
  }
  return kMbusTcpConnectError;
}

bool MbusTcpMasterProtocol::IsOpen() const {
  return impl_->link.open();
}

void MbusTcpMasterProtocol::Close() {
  impl_->link.Shutdown();
}

int MbusTcpMasterProtocol::Transact(int slave, std::span<const uint8_t> request_pdu,
                                    std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  reply_length = 0;
  const int result = impl_->Send(Timeout(), slave, request_pdu);
  if (result != kMbusSuccess) return result;
  return impl_->Receive(reply_pdu, reply_length);
}

int MbusTcpMasterProtocol::SendRequest(int slave, std::span<const uint8_t> request_pdu) {
  return impl_->Send(Timeout(), slave, request_pdu);
}

int MbusTcpMasterProtocol::ReceiveReply(std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  return impl_->Receive(reply_pdu, reply_length);
}

MbusMasterFunctions::ReplyWait MbusTcpMasterProtocol::AwaitedReply() const {
  return {impl_->link.fd(), impl_->link.wake_fd(), impl_->deadline};
}

MbusRtuOverTcpMasterProtocol::MbusRtuOverTcpMasterProtocol() {
  impl_->port = 1100;
  impl_->framing = &mbus::kRtuFraming;
}
