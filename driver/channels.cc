// The driver's channels: one serial channel, or one Modbus/TCP channel per distinct
// device address; the transfer variant and slave address of each command.
#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "platform/serial_port.h"

namespace driver {
ChannelHandle ModbusDriver::OpenSerialChannel() {
  const int baud_rate = BaudRateAt(settings_.BaudIndex);
  // A baud index outside the list was reported at start-up; the channel stays closed.
  if (baud_rate == 0) return -1;
  const std::string port = platform::ComPortName(settings_.ComPort);
  if (settings_.Protocol == kProtocolAscii) {
    return engine_.OpenAscii(port, baud_rate, settings_.DataBits, settings_.StopBits,
                             settings_.ParityIndex);
  }
  return engine_.OpenRtu(port, baud_rate, settings_.DataBits, settings_.StopBits,
                         settings_.ParityIndex);
}

ChannelHandle ModbusDriver::OpenTcpChannel(const std::string& address) {
  // Too long an address was reported at start-up; it gets no channel.
  if (address.size() > kMaxAddressLength) return -1;
  return engine_.OpenTcp(address, settings_.NetworkPort);
}

void ModbusDriver::OpenChannels() {
  if (IsSerial()) {
    serial_handle_ = OpenSerialChannel();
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
      tcp_handles_[static_cast<std::size_t>(index)] = OpenTcpChannel(entry.Address);
      ++listed;
    }
    tcp_index_[static_cast<std::size_t>(i)] = index;
  }
}

ChannelHandle ModbusDriver::ChannelOf(int entry) const {
  if (IsSerial()) return serial_handle_;
  const int index = tcp_index_[static_cast<std::size_t>(entry)];
  return index < 0 ? -1 : tcp_handles_[static_cast<std::size_t>(index)];
}

std::string ModbusDriver::DeviceName(int entry) const {
  if (IsSerial()) return platform::ComPortName(settings_.ComPort);
  return FormatText("%s:%d", commands_[static_cast<std::size_t>(entry)].Address.c_str(),
                    settings_.NetworkPort);
}

void ModbusDriver::ReopenAfterFailedRead(int entry) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  if (IsSerial()) {
    if (command.FailPoint != 0) points_.WritePointValue(command.FailPoint, 1.0f);
    ReopenChannel(entry);
    return;
  }
  if (tcp_index_[static_cast<std::size_t>(entry)] < 0) {
    // An address beyond the list's 255 places has no channel to re-open.
    if (command.FailPoint != 0) points_.WritePointValue(command.FailPoint, 1.0f);
    return;
  }
  ReopenChannel(entry);
  if (command.FailPoint != 0) points_.WritePointValue(command.FailPoint, 1.0f);
}

void ModbusDriver::ReopenLostChannel(int entry) {
  if (Stopping()) return;
  if (!IsSerial() && tcp_index_[static_cast<std::size_t>(entry)] < 0) return;
  const ChannelHandle handle = ChannelOf(entry);
  if (handle >= 0 && engine_.IsChannelOpen(handle)) return;
  ReopenChannel(entry);
}

void ModbusDriver::ReopenChannel(int entry) {
  if (IsSerial()) {
    engine_.CloseRtu(serial_handle_);
    serial_handle_ = OpenSerialChannel();
    return;
  }
  const int index = tcp_index_[static_cast<std::size_t>(entry)];
  ChannelHandle& handle = tcp_handles_[static_cast<std::size_t>(index)];
  if (handle >= 0) engine_.CloseTcp(handle);
  handle = OpenTcpChannel(tcp_addresses_[static_cast<std::size_t>(index)]);
}

int ModbusDriver::ReadBits(int entry, int function, std::span<int32_t> bits) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const int slave = command.SlaveAddress;
  const auto start = static_cast<int16_t>(command.StartRegister);
  if (settings_.Protocol == kProtocolAscii) {
    return function == 1 ? engine_.ReadCoilsSerial(serial_handle_, slave, start, bits)
                         : engine_.ReadDiscreteInputsSerial(serial_handle_, slave, start, bits);
  }
  const ChannelHandle h = ChannelOf(entry);
  return function == 1 ? engine_.ReadCoils(h, slave, start, bits)
                       : engine_.ReadDiscreteInputs(h, slave, start, bits);
}

int ModbusDriver::ReadRegisters(int entry, int function, std::span<uint16_t> registers) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const int slave = command.SlaveAddress;
  const auto start = static_cast<int16_t>(command.StartRegister);
  if (settings_.Protocol == kProtocolAscii) {
    return function == 3
               ? engine_.ReadHoldingRegistersSerial(serial_handle_, slave, start, registers)
               : engine_.ReadInputRegistersSerial(serial_handle_, slave, start, registers);
  }
  const ChannelHandle h = ChannelOf(entry);
  return function == 3 ? engine_.ReadHoldingRegisters(h, slave, start, registers)
                       : engine_.ReadInputRegisters(h, slave, start, registers);
}

int ModbusDriver::WriteCoil(int entry, int value) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const int slave = command.SlaveAddress;
  if (settings_.Protocol == kProtocolAscii) {
    return engine_.WriteSingleCoilSerial(serial_handle_, slave, command.StartRegister, value);
  }
  return engine_.WriteSingleCoil(ChannelOf(entry), slave, command.StartRegister, value);
}

int ModbusDriver::WriteRegister(int entry, uint16_t reference, int value) {
  const int slave = commands_[static_cast<std::size_t>(entry)].SlaveAddress;
  const auto ref = static_cast<int16_t>(reference);
  if (settings_.Protocol == kProtocolAscii) {
    return engine_.WriteSingleRegisterSerial(serial_handle_, slave, ref, value);
  }
  return engine_.WriteSingleRegister(ChannelOf(entry), slave, ref, value);
}

int ModbusDriver::WriteRegisters(int entry, std::span<const uint16_t> registers) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const int slave = command.SlaveAddress;
  const auto start = static_cast<int16_t>(command.StartRegister);
  if (settings_.Protocol == kProtocolAscii) {
    return engine_.WriteMultipleRegistersSerial(serial_handle_, slave, start, registers);
  }
  return engine_.WriteMultipleRegisters(ChannelOf(entry), slave, start, registers);
}

}  // namespace driver
