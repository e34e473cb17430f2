// Modbus RTU and Modbus ASCII on a serial port.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "mbmaster/mbus_link.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "mbmaster/mbus_trace.h"
#include "platform/serial_port.h"

namespace {

// Time a reply's frame may take beyond its characters at the line's speed: gaps between
// characters, USB adapters that hand bytes over in packets (every 16 ms by default), relays
// and converters that pace the bytes on, and the scheduling of this process. A quarter of
// the frame's own time more, and this.
constexpr auto kFrameMargin = std::chrono::milliseconds(500);

}  // namespace

struct MbusSerialMasterProtocol::Impl {
  mbus::Link link{mbus::Link::Kind::kTty};
  std::unique_ptr<platform::SerialPort> port;
  platform::SerialLineSettings settings;
  // When the line last fell silent: end of the last frame sent or received.
  mbus::Clock::time_point quiet_since;

  // Time the port takes to send `characters` at the line's settings.
  mbus::Clock::duration CharacterTime(double characters) const {
    const double seconds =
        characters * platform::BitsPerCharacter(settings) / static_cast<double>(settings.baud_rate);
    return std::chrono::duration_cast<mbus::Clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  int Exchange(const mbus::Framing& framing, bool rtu, int timeout_ms, int slave,
               std::span<const uint8_t> request_pdu, std::span<uint8_t> reply_pdu,
               std::size_t& reply_length);
};

int MbusSerialMasterProtocol::Impl::Exchange(const mbus::Framing& framing, bool rtu, int timeout_ms,
                                             int slave, std::span<const uint8_t> request_pdu,
                                             std::span<uint8_t> reply_pdu,
                                             std::size_t& reply_length) {
  reply_length = 0;
  if (!link.open()) return kMbusIllegalState;
  if (rtu) {
    // An RTU frame starts after at least 3.5 character times of silence; above 19200 bit/s
    // the line rules fix that at 1750 us.
    const auto silence =
        settings.baud_rate > 19200
            ? std::chrono::duration_cast<mbus::Clock::duration>(std::chrono::microseconds(1750))
            : CharacterTime(3.5);
    std::this_thread::sleep_until(quiet_since + silence);
  }
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  // Bytes left from a reply that came too late must never pass as this request's reply.
  int result = link.DrainInput(mbus::Clock::now() + timeout);
  if (result != kMbusSuccess) return result;

  std::array<uint8_t, mbus::kMaxFrameLength> frame;
  const uint8_t address = static_cast<uint8_t>(slave);
  const std::size_t length = framing.build(0, address, request_pdu, frame);
  const auto send_time = CharacterTime(static_cast<double>(length));
  result = link.SendAll(framing, std::span(frame).first(length),
                        mbus::Clock::now() + send_time + timeout);
  // The write returns once the frame is queued; the reply time-out starts when it is out.
  const auto sent = mbus::Clock::now() + send_time;
  quiet_since = sent;
  if (result != kMbusSuccess) return result;
  // Slave 0 is a broadcast on a serial line: no slave answers it.
  if (slave == 0) return kMbusSuccess;

  // The reply time-out runs to the reply's first byte; the rest takes what its length
  // takes at the line's speed, so that no baud rate is too slow for the largest reply.
  const auto frame_time =
      CharacterTime(1.25 *
                    static_cast<double>(framing.frame_length(mbus::ReplyPduLength(request_pdu)))) +
      kFrameMargin;
  mbus::Pdu reply;
  result = link.ReceiveReply(framing, 0, address, request_pdu, sent + timeout, reply, frame_time);
  // The line is quiet from the end of the reply; a device may answer before the estimated
  // end of our own frame (a pseudo-terminal has no line speed).
  quiet_since = mbus::Clock::now();
  if (result != kMbusSuccess) return result;
  std::copy_n(reply.bytes.begin(), reply.length, reply_pdu.begin());
  reply_length = reply.length;
  return kMbusSuccess;
}

MbusSerialMasterProtocol::MbusSerialMasterProtocol() : impl_(std::make_unique<Impl>()) {}
MbusSerialMasterProtocol::~MbusSerialMasterProtocol() = default;

int MbusSerialMasterProtocol::OpenProtocol(const std::string& port_name, long baud_rate,
                                           int data_bits, int stop_bits, int parity) {
  if (IsOpen()) return kMbusIllegalState;
  const platform::SerialLineSettings settings{baud_rate, data_bits, stop_bits, parity};
  if (!AcceptsDataBits(data_bits) || !platform::LineControlFor(settings)) {
    return kMbusIllegalArgument;
  }
  if (!impl_->link.usable()) return kMbusOpenError;
  const std::optional<std::string> device = platform::SerialDevicePath(port_name);
  if (!device) {
    open_failure_cause_ = "no serial device for " + port_name;
    return kMbusOpenError;
  }
  auto port = std::make_unique<platform::SerialPort>();
  open_failure_cause_.clear();
  errno = 0;
  const platform::SerialOpenResult opened = port->Open(*device, settings);
  if (opened != platform::SerialOpenResult::kOpened && errno != 0) {
    open_failure_cause_ = *device + ": " + std::strerror(errno);
  }
  switch (opened) {
    case platform::SerialOpenResult::kOpened:
      break;
    case platform::SerialOpenResult::kBadSettings:
      return kMbusIllegalArgument;
    case platform::SerialOpenResult::kOpenFailed:
      return kMbusOpenError;
    case platform::SerialOpenResult::kInUse:
      return kMbusPortAlreadyOpen;
  }
  impl_->port = std::move(port);
  impl_->settings = settings;
  impl_->quiet_since = mbus::Clock::now();
  impl_->link.Attach(impl_->port->fd());
  impl_->link.TraceAs(port_name, mbus::FrameTrace::FromEnvironment());
  return kMbusSuccess;
}

bool MbusSerialMasterProtocol::IsOpen() const {
  return impl_->link.open();
}

void MbusSerialMasterProtocol::Close() {
  impl_->link.Shutdown();
  // Let another channel or program take the port at once; the descriptor itself is closed
  // with the master, as a transfer on another thread may still be polling it.
  if (impl_->port) impl_->port->Release();
}

int MbusRtuMasterProtocol::Transact(int slave, std::span<const uint8_t> request_pdu,
                                    std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  return impl_->Exchange(mbus::kRtuFraming, true, Timeout(), slave, request_pdu, reply_pdu,
                         reply_length);
}

int MbusAsciiMasterProtocol::Transact(int slave, std::span<const uint8_t> request_pdu,
                                      std::span<uint8_t> reply_pdu, std::size_t& reply_length) {
  return impl_->Exchange(mbus::kAsciiFraming, false, Timeout(), slave, request_pdu, reply_pdu,
                         reply_length);
}
