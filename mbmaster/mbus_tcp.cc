// Modbus/TCP and RTU frames over TCP.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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

  // The open in progress: the host, its addresses not tried yet, the socket connecting to
  // the one being tried, and the deadline of the whole open.
  std::string host;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses{nullptr, ::freeaddrinfo};
  const addrinfo* next_address = nullptr;
  platform::UniqueFd connecting;
  mbus::Clock::time_point open_deadline;

  // An attempt in its two halves; one deadline, set by Send, bounds both. Receive waits
  // for the reply, or with `wait` false takes what has come of it.
  int Send(int timeout_ms, int slave, std::span<const uint8_t> request_pdu);
  std::optional<int> Receive(bool wait, std::span<uint8_t> reply_pdu, std::size_t& reply_length);

  // Starts a connect to the next address that takes one: kMbusSuccess with `connecting`
  // set, or the failure of the last address (kMbusTcpConnectError, or
  // kMbusFileDescriptorsExceeded when no socket could be made) and its cause once none is
  // left.
  int ConnectNext(std::string& cause);
  // The connect has succeeded: the connection is the channel's from now on.
  int Established();
};

namespace {

// The process or the system has no descriptor left for the socket or eventfd of an open.
int OpenFailureCode(int error, int otherwise) {
  return error == EMFILE || error == ENFILE ? kMbusFileDescriptorsExceeded : otherwise;
}

// Descriptors that connections leave free under the process's open-file limit: a process
// that spent its last one on a device could no longer open its database's files, its trace
// or a pipe, and would fail in ways far from the cause.
constexpr rlim_t kReservedDescriptors = 8;

// Descriptors are handed out lowest first, so a socket's number tells how close the process
// is to its limit.
bool InDescriptorReserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + kReservedDescriptors >= limit.rlim_cur;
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
  link.ExpectReply(*framing, transaction, unit, request.view(), deadline);
  return kMbusSuccess;
}

std::optional<int> MbusTcpMasterProtocol::Impl::Receive(bool wait, std::span<uint8_t> reply_pdu,
                                                        std::size_t& reply_length) {
  reply_length = 0;
  if (request.length == 0) return kMbusIllegalState;
  mbus::Pdu reply;
  const std::optional<int> result = wait ? link.AwaitReply(reply) : link.TakeReply(reply);
  if (!result) return std::nullopt;
  request.length = 0;
  if (*result != kMbusSuccess) return result;
  std::copy_n(reply.bytes.begin(), reply.length, reply_pdu.begin());
  reply_length = reply.length;
  return kMbusSuccess;
}

int MbusTcpMasterProtocol::Impl::ConnectNext(std::string& cause) {
  connecting = {};
  int result = kMbusTcpConnectError;
  while (next_address != nullptr) {
    const addrinfo& address = *next_address;
    next_address = address.ai_next;
    platform::UniqueFd attempt(
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!attempt.valid()) {
      result = OpenFailureCode(errno, kMbusTcpConnectError);
      cause = std::strerror(errno);
      continue;
    }
    if (InDescriptorReserve(attempt.get())) {
      result = kMbusFileDescriptorsExceeded;
      cause = "the last descriptors are kept for the process's own files";
      continue;
    }
    // A connect that succeeds at once is taken up by the first ContinueOpen, as one that
    // ends later is.
    if (::connect(attempt.get(), address.ai_addr, address.ai_addrlen) == 0 ||
        errno == EINPROGRESS) {
      connecting = std::move(attempt);
      return kMbusSuccess;
    }
    result = kMbusTcpConnectError;
    cause = std::strerror(errno);
  }
  addresses.reset();
  return result;
}

int MbusTcpMasterProtocol::Impl::Established() {
  // Requests are small and each waits for its reply: send them at once.
  const int on = 1;
  ::setsockopt(connecting.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socket = std::move(connecting);
  addresses.reset();
  link.Attach(socket.get());
  link.TraceAs(host + ":" + std::to_string(port), mbus::FrameTrace::FromEnvironment());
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
  int result = StartOpen(host);
  while (result == kMbusSuccess && Connecting()) {
    const ReplyWait wait = AwaitedConnect();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - mbus::Clock::now());
    std::array<pollfd, 2> fds = {pollfd{wait.fd, POLLOUT, 0}, pollfd{wait.wake_fd, POLLIN, 0}};
    // Whatever ended the wait (or failed it), ContinueOpen looks for itself.
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left.count())));
    result = ContinueOpen();
  }
  return result;
}

int MbusTcpMasterProtocol::StartOpen(const std::string& host) {
  if (IsOpen() || Connecting()) return kMbusIllegalState;
  if (!impl_->link.usable()) {
    open_failure_cause_ = std::strerror(impl_->link.unusable_cause());
    return OpenFailureCode(impl_->link.unusable_cause(), kMbusOpenError);
  }
  open_failure_cause_.clear();
  // A close before this open must not break off its connect; one during it does.
  impl_->link.Rearm();
  impl_->open_deadline = mbus::Clock::now() + std::chrono::milliseconds(Timeout());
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
  impl_->addresses.reset(found);
  impl_->next_address = found;
  impl_->host = host;
  return impl_->ConnectNext(open_failure_cause_);
}

bool MbusTcpMasterProtocol::Connecting() const {
  return impl_->connecting.valid();
}

MbusMasterFunctions::ReplyWait MbusTcpMasterProtocol::AwaitedConnect() const {
  return {impl_->connecting.get(), impl_->link.wake_fd(), impl_->open_deadline};
}

int MbusTcpMasterProtocol::ContinueOpen() {
  if (!Connecting()) return kMbusIllegalState;
  std::array<pollfd, 2> pending = {pollfd{impl_->connecting.get(), POLLOUT, 0},
                                   pollfd{impl_->link.wake_fd(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(pending.data(), pending.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    open_failure_cause_ = std::strerror(errno);
  } else if (pending[1].revents != 0) {
    open_failure_cause_ = "connect broken off by a close";
  } else if (pending[0].revents == 0) {
    if (mbus::Clock::now() < impl_->open_deadline) return kMbusSuccess;
    open_failure_cause_ = std::strerror(ETIMEDOUT);
  } else {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(impl_->connecting.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
      open_failure_cause_.clear();
      return impl_->Established();
    }
    open_failure_cause_ = std::strerror(error != 0 ? error : errno);
    // This address refused: the host's next one may take the connect.
    return impl_->ConnectNext(open_failure_cause_);
  }
  // A close or the time-out ends the whole open.
  impl_->connecting = {};
  impl_->addresses.reset();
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
  return *impl_->Receive(true, reply_pdu, reply_length);
}

int MbusTcpMasterProtocol::SendRequest(int slave, std::span<const uint8_t> request_pdu) {
  return impl_->Send(Timeout(), slave, request_pdu);
}

std::optional<int> MbusTcpMasterProtocol::TakeReply(std::span<uint8_t> reply_pdu,
                                                    std::size_t& reply_length) {
  return impl_->Receive(false, reply_pdu, reply_length);
}

MbusMasterFunctions::ReplyWait MbusTcpMasterProtocol::AwaitedReply() const {
  return {impl_->link.fd(), impl_->link.wake_fd(), impl_->link.ReplyDeadline()};
}

MbusRtuOverTcpMasterProtocol::MbusRtuOverTcpMasterProtocol() {
  impl_->port = 1100;
  impl_->framing = &mbus::kRtuFraming;
}
