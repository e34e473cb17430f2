// Modbus/TCP and RTU frames over TCP.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "mbmaster/mbus_link.h"
#include "mbmaster/mbus_master.h"

struct MbusTcpMasterProtocol::Impl {
  mbus::Link link{mbus::Link::Kind::kSocket};
  mbus::Fd socket;
  int port = 502;
  uint16_t transaction = 0;

  int Exchange(const mbus::Framing& framing, int timeout_ms, int slave,
               std::span<const uint8_t> request_pdu, std::span<uint8_t> reply_pdu,
               std::size_t& reply_length);
};

namespace {

// Connects without blocking past the deadline; the socket or an invalid Fd.
mbus::Fd Connect(const addrinfo& address, mbus::Clock::time_point deadline) {
  mbus::Fd socket(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return {};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mbus::Clock::now());
      pollfd pending{socket.get(), POLLOUT, 0};
      const int ready = ::poll(&pending, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return {};
    }
  }
  // Requests are small and each waits for its reply: send them at once.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace

int MbusTcpMasterProtocol::Impl::Exchange(const mbus::Framing& framing, int timeout_ms, int slave,
                                          std::span<const uint8_t> request_pdu,
                                          std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  reply_length = 0;
  if (!link.open()) return kMbusIllegalState;
  // Whatever is waiting after a failed or untidy reply belongs to an earlier request. Late
  // replies that come later still are told apart by their transaction identifier.
  int result = link.stale_input() ? link.DrainInput() : kMbusSuccess;
  if (result != kMbusSuccess) return result;
  ++transaction;
  std::array<uint8_t, mbus::kMaxFrameLength> frame;
  const uint8_t unit = static_cast<uint8_t>(slave);
  const std::size_t length = framing.build(transaction, unit, request_pdu, frame);
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  result = link.SendAll(std::span(frame).first(length), mbus::Clock::now() + timeout);
  if (result != kMbusSuccess) return result;
  mbus::Pdu reply;
  result = link.ReceiveReply(framing, transaction, unit, request_pdu, mbus::Clock::now() + timeout,
                             reply);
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
  const auto deadline = mbus::Clock::now() + std::chrono::milliseconds(Timeout());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(impl_->port).c_str(), &hints, &found) != 0) {
    return kMbusTcpConnectError;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    mbus::Fd socket = Connect(*address, deadline);
    if (socket.valid()) {
      impl_->socket = std::move(socket);
      impl_->link.Attach(impl_->socket.get());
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
  return impl_->Exchange(mbus::kMbapFraming, Timeout(), slave, request_pdu, reply_pdu,
                         reply_length);
}

MbusRtuOverTcpMasterProtocol::MbusRtuOverTcpMasterProtocol() {
  impl_->port = 1100;
}

int MbusRtuOverTcpMasterProtocol::Transact(int slave, std::span<const uint8_t> request_pdu,
                                           std::span<uint8_t> reply_pdu,
                                           std::size_t& reply_length) {
  return impl_->Exchange(mbus::kRtuFraming, Timeout(), slave, request_pdu, reply_pdu, reply_length);
}
