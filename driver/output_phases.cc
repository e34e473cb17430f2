// Output phases of the scan cycle: pending write requests, changed point texts and the
// alarm statuses of queued events.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dbclient/vomrel_client.h"
#include "driver/driver.h"

namespace driver {
namespace {

// A point's value truncated toward zero; values beyond the int range are held at its
// ends and a value that is not a number gives 0.
int TruncatedValue(int point) {
  const double value = std::trunc(ReadPointValue(point));
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

// The command's points compared as the 16-bit numbers the runtime table holds.
bool CoversPoint(const RuntimeCommand& command, int point) {
  const auto p = static_cast<uint16_t>(point);
  const auto last = static_cast<uint16_t>(command.DatabasePoint + command.Count - 1);
  return p >= command.DatabasePoint && p <= last;
}

// Count values from the command's points, each in the low 16 bits of a register.
std::vector<uint16_t> PointValuesAsRegisters(const RuntimeCommand& command) {
  std::vector<uint16_t> registers(command.Count);
  for (std::size_t j = 0; j < registers.size(); ++j) {
    registers[j] =
        static_cast<uint16_t>(TruncatedValue(command.DatabasePoint + static_cast<int>(j)));
  }
  return registers;
}

bool IsWriteRequestCode(uint16_t code) {
  return code == kCodeForceSingleCoil || code == kCodePresetSingleRegister ||
         code == kCodePresetMultipleRegisters;
}

// Registers a text command sends: 40, 32 or 8 characters.
std::size_t TextRegisterCount(int code) {
  return code == kCodeFromDescriptor ? 20 : code == kCodeFromTag ? 16 : 4;
}

// The alarm status a device receives: 2 for the flags 0x10 or 0x80, else 1 for 0x20 or
// 0x40, else 0.
int AlarmStatusValue(unsigned char flags) {
  if ((flags & (0x10 | 0x80)) != 0) return 2;
  if ((flags & (0x20 | 0x40)) != 0) return 1;
  return 0;
}

}  // namespace

bool ModbusDriver::TcpChannelMissing(int entry) {
  if (settings_.Protocol != kProtocolTcp || ChannelOf(entry) >= 0) return false;
  const uint16_t fail_point = commands_[static_cast<std::size_t>(entry)].FailPoint;
  if (fail_point != 0) WritePointValue(fail_point, 1.0f);
  ReopenLostChannel(entry);
  return true;
}

Outcome ModbusDriver::WriteRequestPhase() {
  // A stopping driver asks for no further request: the database keeps those it was not
  // asked for pending, for the driver's next start.
  if (Stopping()) return Outcome::kNothingToDo;
  int point = FirstWriteRequest();
  if (point == 0) return Outcome::kNothingToDo;
  Outcome outcome = Outcome::kSuccess;
  for (; point != 0; point = NextWriteRequest(point)) {
    for (int i = 0; i < kRuntimeEntries; ++i) {
      const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
      if (!IsWriteRequestCode(command.Code) || !CoversPoint(command, point)) continue;
      const int result = command.Code == kCodePresetMultipleRegisters
                             ? MultipleWrite(i, PointValuesAsRegisters(command))
                             : SingleWrite(i);
      outcome = result == TransferSuccess ? Outcome::kSuccess : Outcome::kFailure;
      break;
    }
    if (Stopping()) return Outcome::kNothingToDo;
  }
  return outcome;
}

int ModbusDriver::SingleWrite(int entry) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  // Only the command's first point is sent.
  const int value = TruncatedValue(command.DatabasePoint);
  if (TcpChannelMissing(entry)) return TransferFailed;
  const int result = command.Code == kCodeForceSingleCoil
                         ? WriteCoil(entry, value)
                         : WriteRegister(entry, command.StartRegister, value);
  WriteDone(entry, result);
  return result;
}

void ModbusDriver::WriteDone(int entry, int result) {
  // A write broken off by a stop is not the device's failure.
  if (result != TransferSuccess && Stopping()) return;
  const uint16_t fail_point = commands_[static_cast<std::size_t>(entry)].FailPoint;
  if (settings_.Protocol == kProtocolTcp && fail_point != 0) {
    WritePointValue(fail_point, result == TransferSuccess ? 0.0f : 1.0f);
  }
  if (result != TransferSuccess) ReopenLostChannel(entry);
}

int ModbusDriver::MultipleWrite(int entry, std::span<const uint16_t> registers) {
  if (TcpChannelMissing(entry)) return TransferFailed;
  const int result = WriteRegisters(entry, registers);
  WriteDone(entry, result);
  return result;
}

void ModbusDriver::TextWritePhase() {
  for (int i = 0; i <= highest_text_index_ && !Stopping(); ++i) {
    TextWriteSlot& slot = text_slots_[static_cast<std::size_t>(i)];
    if (slot.Code == 0 || slot.DatabasePoint < 1 || slot.DatabasePoint > 9999) continue;
    std::array<char, kPointTextSize> text{};
    if (slot.Code == kCodeFromDescriptor) {
      GetPointDescriptor(slot.DatabasePoint, text.data());
    } else if (slot.Code == kCodeFromTag) {
      GetPointTag(slot.DatabasePoint, text.data());
    } else {
      GetPointUnits(slot.DatabasePoint, text.data());
    }
    text.back() = '\0';
    if (std::strcmp(text.data(), slot.LastText.data()) == 0) continue;
    // Remembered before sending: a failed send waits for the next change of the text.
    slot.LastText.fill('\0');
    std::strcpy(slot.LastText.data(), text.data());
    std::vector<uint16_t> registers(TextRegisterCount(slot.Code));
    for (std::size_t k = 0; k < registers.size(); ++k) {
      const auto low = static_cast<unsigned char>(slot.LastText[2 * k]);
      const auto high = static_cast<unsigned char>(slot.LastText[2 * k + 1]);
      registers[k] = static_cast<uint16_t>(low | (high << 8));
    }
    MultipleWrite(i, registers);
  }
}

void ModbusDriver::AlarmEventPhase() {
  const int head = GetEventQueueHead();
  // A head outside the queue would never be reached.
  if (head < 0 || head >= kEventQueueEntries) return;
  while (event_read_position_ != head && !Stopping()) {
    alignas(int32_t) std::array<unsigned char, kEventRecordSize> record{};
    ReadEventQueueEntry(event_read_position_, record.data());
    int32_t point = 0;
    std::memcpy(&point, record.data(), sizeof point);
    for (int i = 0; i < kRuntimeEntries; ++i) {
      const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
      if (command.Code != kCodeFromAlarmStatus || !CoversPoint(command, point)) continue;
      AlarmStatusWrite(i);
      break;
    }
    event_read_position_ = (event_read_position_ + 1) % kEventQueueEntries;
  }
}

void ModbusDriver::AlarmStatusWrite(int entry) {
  if (TcpChannelMissing(entry)) return;
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  int result = TransferSuccess;
  for (int i = 0; i < command.Count && result == TransferSuccess; ++i) {
    const int value = AlarmStatusValue(GetPointAlarmState(command.DatabasePoint + i));
    result = WriteRegister(entry, static_cast<uint16_t>(command.StartRegister + i), value);
  }
  WriteDone(entry, result);
}

}  // namespace driver
