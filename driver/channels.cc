// The driver's channels: one serial channel, or one Modbus/TCP channel per distinct
// device address; the transfer variant and slave address of each command.
#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "platform/serial_port.h"

namespace driver {
Channel ModbusDriver::OpenSerialChannel() {
  const int baud_rate = BaudRateAt(settings_.BaudIndex);
  // A baud index outside the list was reported at start-up; the channel stays closed.
  if (baud_rate == 0) return {};
  const std::string port = platform::ComPortName(settings_.ComPort);
  Channel channel = settings_.Protocol == kProtocolAscii
                        ? engine_.OpenAscii(port, baud_rate, settings_.DataBits, settings_.StopBits,
                                            settings_.ParityIndex)
                        : engine_.OpenRtu(port, baud_rate, settings_.DataBits, settings_.StopBits,
                                          settings_.ParityIndex);
  open_failures_[kMaxTcpAddresses] = channel ? "" : engine_.LastOpenFailure();
  return channel;
}

void ModbusDriver::OpenTcpChannel(int index) {
  const auto at = static_cast<std::size_t>(index);
  Channel& channel = tcp_channels_[at];
  reopening_closed_[at] = !engine_.IsChannelOpen(channel);
  engine_.CloseTcp(channel);
  const std::string& address = tcp_addresses_[at];
  // Too long an address was reported at start-up; it gets no channel.
  if (address.size() > kMaxAddressLength) {
    channel = {};
    return;
  }
  channel = engine_.OpenTcp(address, settings_.NetworkPort);
  // Inside the concurrent reads the channel comes back still connecting; their loop tells
  // when the connect has ended.
  if (!channel || engine_.IsChannelOpen(channel)) TcpOpenEnded(index);
}

void ModbusDriver::TcpOpenEnded(int index) {
  const auto at = static_cast<std::size_t>(index);
  Channel& channel = tcp_channels_[at];
  if (engine_.IsChannelOpen(channel)) {
    open_failures_[at].clear();
    // A Modbus TCP host that could not be reached takes connections again: its devices are
    // read in the next cycle rather than after their back-off.
    if (reopening_closed_[at]) backoff_.ChannelOpened(TcpLink(tcp_addresses_[at]));
    return;
  }
  open_failures_[at] = engine_.LastOpenFailure();
  // A host that could not be reached in this cycle is not tried again in it: each connect
  // may wait out its whole time-out, and every write and read after it would wait again.
  channel = {};
  failed_connect_cycle_[at] = cycle_number_;
}

void ModbusDriver::OpenChannels() {
  if (IsSerial()) {
    serial_channel_ = OpenSerialChannel();
    return;
  }
  int listed = 0;
  bool list_full_reported = false;
  for (int i = 0; i < kRuntimeEntries; ++i) {
    const RuntimeCommand& entry = commands_[static_cast<std::size_t>(i)];
    if (entry.DatabasePoint == 0) continue;
    int index = 0;
    while (index < listed && tcp_addresses_[static_cast<std::size_t>(index)] != entry.Address) {
      ++index;
    }
    if (index == listed) {
      if (listed == kMaxTcpAddresses) {
        if (!list_full_reported) {
          Post(
              FormatText("Modbus: Address %s and later new addresses get no channel: "
                         "more than %d devices",
                         entry.Address.c_str(), kMaxTcpAddresses));
          list_full_reported = true;
        }
        continue;
      }
      if (entry.Address.size() > kMaxAddressLength) {
        Post(FormatText("Modbus: Address %s is longer than %zu characters, no channel",
                        entry.Address.c_str(), kMaxAddressLength));
      }
      tcp_addresses_[static_cast<std::size_t>(index)] = entry.Address;
      OpenTcpChannel(index);
      ++listed;
    }
    tcp_index_[static_cast<std::size_t>(i)] = index;
  }
}

const Channel& ModbusDriver::ChannelOf(int entry) const {
  static const Channel kNone;
  if (IsSerial()) return serial_channel_;
  const int index = tcp_index_[static_cast<std::size_t>(entry)];
  return index < 0 ? kNone : tcp_channels_[static_cast<std::size_t>(index)];
}

std::string ModbusDriver::TcpLink(const std::string& address) const {
  return FormatText("%s:%d", address.c_str(), settings_.NetworkPort);
}

DeviceIdentity ModbusDriver::IdentityOf(int entry) const {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  return {.link = IsSerial() ? platform::ComPortName(settings_.ComPort) : TcpLink(command.Address),
          .unit = command.SlaveAddress,
          .serial = IsSerial()};
}

void ModbusDriver::ReopenAfterFailedRead(int entry) {
  // An address beyond the list's 255 places has no channel to re-open.
  if (IsSerial() || tcp_index_[static_cast<std::size_t>(entry)] >= 0) ReopenChannel(entry);
}

void ModbusDriver::ReopenLostChannel(int entry) {
  if (Stopping()) return;
  if (!IsSerial() && tcp_index_[static_cast<std::size_t>(entry)] < 0) return;
  if (engine_.IsChannelOpen(ChannelOf(entry))) return;
  ReopenChannel(entry);
}

void ModbusDriver::ReopenChannel(int entry) {
  if (IsSerial()) {
    engine_.CloseRtu(serial_channel_);
    serial_channel_ = OpenSerialChannel();
    return;
  }
  const auto index = static_cast<std::size_t>(tcp_index_[static_cast<std::size_t>(entry)]);
  if (failed_connect_cycle_[index] == cycle_number_ &&
      !engine_.IsChannelOpen(tcp_channels_[index])) {
    return;
  }
  OpenTcpChannel(static_cast<int>(index));
}

}  // namespace driver
