#include "protocol/modbus_main_protocol.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/ticks.h"

namespace {

// Every channel runs with these settings; retrying is the transfers' job, not the kit's.
constexpr int kReplyTimeoutMs = 1000;
constexpr int kRetryPauseMs = 10;
constexpr int kReadAttempts = 2;
constexpr int kWriteMultipleAttempts = 1;

constexpr const char* kNoFreeSlot = "All 255 channel slots are in use";

}  // namespace

ModbusMainProtocol::ModbusMainProtocol(EngineServices services) : services_(std::move(services)) {
  if (!services_.Pause) services_.Pause = platform::SleepMs;
}

ModbusMainProtocol::~ModbusMainProtocol() {
  LastRtuIsVirtual = false;
  CloseAllTcp();
  for (int i = 0; i < kSlots; ++i) CloseSlot(SerialChannels, i);
}

int ModbusMainProtocol::ReserveSlot(SlotTable& table, const Slot& master) {
  std::lock_guard lock(slots_mutex_);
  const auto free = std::find(table.begin(), table.end(), nullptr);
  if (free == table.end()) return -1;
  *free = master;
  return static_cast<int>(free - table.begin());
}

void ModbusMainProtocol::ReleaseSlot(SlotTable& table, int index, const Slot& master) {
  std::lock_guard lock(slots_mutex_);
  if (table[index] == master) table[index].reset();
}

void ModbusMainProtocol::CloseSlot(SlotTable& table, int index) {
  Slot master;
  {
    std::lock_guard lock(slots_mutex_);
    master = std::move(table[index]);
  }
  // A transfer still holding the master wakes up failed and frees it when it returns.
  if (master) master->Close();
}

void ModbusMainProtocol::ReportOpenResult(const std::string& target, const char* format, int result,
                                          const MbusMasterFunctions& master) {
  // A stop breaks opens off; that is no fault of the device.
  if (Stopping()) return;
  int& failures = open_failures_[target];
  if (result == kMbusSuccess) {
    if (failures > 0) {
      std::fprintf(stderr, "%s restored after %d failures\n", target.c_str(), failures);
    }
    open_failures_.erase(target);
    return;
  }
  if (failures++ > 0) return;
  const std::string& cause = master.OpenFailureCause();
  std::string text = std::string(format) + ": " + MbusErrorText(result) + "! (" + target;
  if (!cause.empty()) text += ": " + cause;
  std::fprintf(stderr, "%s)\n", text.c_str());
}

template <typename Master>
ChannelHandle ModbusMainProtocol::OpenTcpKind(const std::string& host, int port) {
  if (Stopping()) return -1;
  const auto master = std::make_shared<Master>();
  master->SetTimeout(kReplyTimeoutMs);
  const int slot = ReserveSlot(TcpChannels, master);
  if (slot < 0) {
    std::fprintf(stderr, "Error opening TCP protocol: %s!\n", kNoFreeSlot);
    return -1;
  }
  const std::string target = "TCP protocol to " + host + " port " + std::to_string(port);
  int result = master->SetPort(port);
  if (result != kMbusSuccess) {
    ReportOpenResult(target, "Error setting TCP port", result, *master);
  } else {
    result = master->OpenProtocol(host);
    ReportOpenResult(target, "Error opening TCP protocol", result, *master);
  }
  if (result != kMbusSuccess) {
    ReleaseSlot(TcpChannels, slot, master);
    return -1;
  }
  return kFirstTcpHandle + slot;
}

template <typename Master>
ChannelHandle ModbusMainProtocol::OpenSerialKind(const std::string& port_name, int baud_rate,
                                                 int data_bits, int stop_bits, int parity) {
  if (Stopping()) return -1;
  const auto master = std::make_shared<Master>();
  master->SetTimeout(kReplyTimeoutMs);
  const int slot = ReserveSlot(SerialChannels, master);
  if (slot < 0) {
    std::fprintf(stderr, "Error opening Serial protocol: %s!\n", kNoFreeSlot);
    return -1;
  }
  const int result = master->OpenProtocol(port_name, baud_rate, data_bits, stop_bits, parity);
  ReportOpenResult("Serial protocol on " + port_name, "Error opening Serial protocol", result,
                   *master);
  if (result != kMbusSuccess) {
    ReleaseSlot(SerialChannels, slot, master);
    return -1;
  }
  return slot;
}

ChannelHandle ModbusMainProtocol::OpenTcp(const std::string& host, int port) {
  return OpenTcpKind<MbusTcpMasterProtocol>(host, port);
}

ChannelHandle ModbusMainProtocol::OpenRtuOverTcp(const std::string& host, int port) {
  return OpenTcpKind<MbusRtuOverTcpMasterProtocol>(host, port);
}

ChannelHandle ModbusMainProtocol::OpenRtu(const std::string& port_name, int baud_rate,
                                          int data_bits, int stop_bits, int parity) {
  LastRtuIsVirtual = false;
  char address[20] = {};
  int tcp_port = 0;
  LastRtuIsVirtual =
      services_.FindVirtualCom && services_.FindVirtualCom(port_name, address, tcp_port);
  if (LastRtuIsVirtual) return OpenRtuOverTcp(address, tcp_port);
  return OpenSerialKind<MbusRtuMasterProtocol>(port_name, baud_rate, data_bits, stop_bits, parity);
}

ChannelHandle ModbusMainProtocol::OpenAscii(const std::string& port_name, int baud_rate,
                                            int data_bits, int stop_bits, int parity) {
  return OpenSerialKind<MbusAsciiMasterProtocol>(port_name, baud_rate, data_bits, stop_bits,
                                                 parity);
}

void ModbusMainProtocol::CloseTcp(ChannelHandle h) {
  if (h < kFirstTcpHandle || h > kLastTcpHandle) return;
  CloseSlot(TcpChannels, h - kFirstTcpHandle);
}

void ModbusMainProtocol::CloseSerial(int index) {
  if (index < 0 || index >= kSlots) return;
  CloseSlot(SerialChannels, index);
}

void ModbusMainProtocol::CloseRtu(ChannelHandle h) {
  if (LastRtuIsVirtual) {
    CloseTcp(h);
  } else {
    CloseSerial(h);
  }
}

void ModbusMainProtocol::CloseAllTcp() {
  for (int i = 0; i < kSlots; ++i) CloseSlot(TcpChannels, i);
}

void ModbusMainProtocol::Disconnect(ChannelHandle h) {
  if (h < 0 || h > kLastTcpHandle) return;
  SlotTable& table = h < kFirstTcpHandle ? SerialChannels : TcpChannels;
  Slot master;
  {
    std::lock_guard lock(slots_mutex_);
    master = table[static_cast<std::size_t>(h < kFirstTcpHandle ? h : h - kFirstTcpHandle)];
  }
  if (master) master->Close();
}

void ModbusMainProtocol::DisconnectAllTcp() {
  for (ChannelHandle h = kFirstTcpHandle; h <= kLastTcpHandle; ++h) Disconnect(h);
}

bool ModbusMainProtocol::IsChannelOpen(ChannelHandle h) {
  return LookUpHandle(h).channel != nullptr;
}

void ModbusMainProtocol::Stop() {
  stopping_.store(true, std::memory_order_release);
  // Masters being opened sit in their slots already, so this ends their connects too.
  for (ChannelHandle h = 0; h <= kLastTcpHandle; ++h) Disconnect(h);
}

ModbusMainProtocol::Lookup ModbusMainProtocol::LookUpSlot(SlotTable& table, int index) {
  Slot channel;
  {
    std::lock_guard lock(slots_mutex_);
    channel = table[index];
  }
  if (!channel) return {nullptr, NoChannel};
  if (!channel->IsOpen()) return {nullptr, ChannelNotOpen};
  return {std::move(channel), TransferSuccess};
}

ModbusMainProtocol::Lookup ModbusMainProtocol::LookUpHandle(ChannelHandle h) {
  if (h < 0) return {nullptr, TransferFailed};
  if (h > kLastTcpHandle) return {nullptr, HandleOutOfRange};
  if (h < kFirstTcpHandle) return LookUpSlot(SerialChannels, h);
  return LookUpSlot(TcpChannels, h - kFirstTcpHandle);
}

ModbusMainProtocol::Lookup ModbusMainProtocol::LookUpSerialIndex(int index) {
  if (index < 0 || index >= kSlots) return {nullptr, TransferFailed};
  return LookUpSlot(SerialChannels, index);
}

int ModbusMainProtocol::Transfer(const Lookup& found, int attempts, const Request& request) {
  last_attempt_result_ = kMbusSuccess;
  if (!found.channel) return found.result;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (Stopping()) return TransferFailed;
    last_attempt_result_ = request(*found.channel);
    if (last_attempt_result_ == kMbusSuccess) return TransferSuccess;
    if (Stopping()) return TransferFailed;
    // The pause follows every failed attempt, the last one too.
    services_.Pause(kRetryPauseMs);
  }
  return TransferFailed;
}

int ModbusMainProtocol::ReadCoils(ChannelHandle h, int slave, int16_t start_ref,
                                  std::span<int32_t> bits) {
  return Transfer(LookUpHandle(h), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.ReadCoils(slave, start_ref, bits); });
}

int ModbusMainProtocol::ReadDiscreteInputs(ChannelHandle h, int slave, int16_t start_ref,
                                           std::span<int32_t> bits) {
  return Transfer(LookUpHandle(h), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadDiscreteInputs(slave, start_ref, bits);
  });
}

int ModbusMainProtocol::ReadHoldingRegisters(ChannelHandle h, int slave, int16_t start_ref,
                                             std::span<uint16_t> registers) {
  return Transfer(LookUpHandle(h), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadHoldingRegisters(slave, start_ref, registers);
  });
}

int ModbusMainProtocol::ReadInputRegisters(ChannelHandle h, int slave, int16_t start_ref,
                                           std::span<uint16_t> registers) {
  return Transfer(LookUpHandle(h), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadInputRegisters(slave, start_ref, registers);
  });
}

int ModbusMainProtocol::WriteSingleCoil(ChannelHandle h, int slave, int32_t ref, int value) {
  return Transfer(LookUpHandle(h), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.WriteSingleCoil(slave, ref, value); });
}

int ModbusMainProtocol::WriteSingleRegister(ChannelHandle h, int slave, int16_t ref, int value) {
  return Transfer(LookUpHandle(h), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.WriteSingleRegister(slave, ref, value); });
}

int ModbusMainProtocol::WriteMultipleRegisters(ChannelHandle h, int slave, int16_t start_ref,
                                               std::span<const uint16_t> registers) {
  return Transfer(LookUpHandle(h), kWriteMultipleAttempts, [&](MbusMasterFunctions& m) {
    return m.WriteMultipleRegisters(slave, start_ref, registers);
  });
}

int ModbusMainProtocol::ReadCoilsSerial(int index, int slave, int16_t start_ref,
                                        std::span<int32_t> bits) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.ReadCoils(slave, start_ref, bits); });
}

int ModbusMainProtocol::ReadDiscreteInputsSerial(int index, int slave, int16_t start_ref,
                                                 std::span<int32_t> bits) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadDiscreteInputs(slave, start_ref, bits);
  });
}

int ModbusMainProtocol::ReadHoldingRegistersSerial(int index, int slave, int16_t start_ref,
                                                   std::span<uint16_t> registers) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadHoldingRegisters(slave, start_ref, registers);
  });
}

int ModbusMainProtocol::ReadInputRegistersSerial(int index, int slave, int16_t start_ref,
                                                 std::span<uint16_t> registers) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts, [&](MbusMasterFunctions& m) {
    return m.ReadInputRegisters(slave, start_ref, registers);
  });
}

int ModbusMainProtocol::WriteSingleCoilSerial(int index, int slave, int32_t ref, int value) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.WriteSingleCoil(slave, ref, value); });
}

int ModbusMainProtocol::WriteSingleRegisterSerial(int index, int slave, int16_t ref, int value) {
  return Transfer(LookUpSerialIndex(index), kReadAttempts,
                  [&](MbusMasterFunctions& m) { return m.WriteSingleRegister(slave, ref, value); });
}

int ModbusMainProtocol::WriteMultipleRegistersSerial(int index, int slave, int16_t start_ref,
                                                     std::span<const uint16_t> registers) {
  return Transfer(LookUpSerialIndex(index), kWriteMultipleAttempts, [&](MbusMasterFunctions& m) {
    return m.WriteMultipleRegisters(slave, start_ref, registers);
  });
}
