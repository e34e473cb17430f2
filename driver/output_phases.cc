// Output phases of the scan cycle: pending write requests, changed point texts and the
// alarm statuses of queued events.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"
#include "driver/messages.h"

namespace driver {
namespace {

// A point's value as a write sends it: truncated toward zero. None when it does not fit
// what the kind sends (a coil is 0 or 1; a register takes 0 to 65535, or -32768 to -1 as
// the two's complement a signed register holds), with why in `refusal`: such a value is
// never sent wrapped.
std::optional<int> ValueToSend(double value, ValueKind kind, std::string& refusal) {
  const double truncated = std::trunc(value);
  const bool coil = kind == ValueKind::kBits;
  const double low = coil ? 0 : std::numeric_limits<int16_t>::min();
  const double high = coil ? 1 : std::numeric_limits<uint16_t>::max();
  if (!(truncated >= low && truncated <= high)) {
    refusal = coil ? "a coil takes 0 or 1" : "a register takes -32768 to 65535";
    return std::nullopt;
  }
  return static_cast<int>(truncated);
}

// The command's points compared as the 16-bit numbers the runtime table holds.
bool CoversPoint(const RuntimeCommand& command, int point) {
  const auto p = static_cast<uint16_t>(point);
  const auto last = static_cast<uint16_t>(command.DatabasePoint + command.Count - 1);
  return p >= command.DatabasePoint && p <= last;
}

// The entry's kind when it runs in the given phase, else nullptr.
const FunctionKindInfo* KindInPhase(uint16_t code, DriverPhase phase) {
  const FunctionKindInfo* kind = FindDriverCode(code);
  return kind != nullptr && kind->phase == phase ? kind : nullptr;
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
  if (settings_.Protocol != kProtocolTcp || ChannelOf(entry)) return false;
  // A device that answers again since its channel failed to open is written at once.
  ReopenLostChannel(entry);
  if (ChannelOf(entry)) return false;
  CountNoChannel(entry);
  const uint16_t fail_point = commands_[static_cast<std::size_t>(entry)].FailPoint;
  if (fail_point != 0) points_.WritePointValue(fail_point, 1.0f);
  return true;
}

int ModbusDriver::WriteCommandOf(int point) const {
  for (int i = 0; i < kRuntimeEntries; ++i) {
    const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
    if (KindInPhase(command.Code, DriverPhase::kWriteRequest) != nullptr &&
        CoversPoint(command, point)) {
      return i;
    }
  }
  return -1;
}

Outcome ModbusDriver::WriteRequestPhase() {
  // A stopping driver asks for no further request: the database keeps those it was not
  // asked for pending, for the driver's next start.
  if (Stopping()) return Outcome::kNothingToDo;
  Outcome outcome = Outcome::kNothingToDo;
  // A value refused unsent says nothing of the line.
  const auto take = [&](std::optional<int> result) {
    if (result) outcome = *result == TransferSuccess ? Outcome::kSuccess : Outcome::kFailure;
  };
  int point = points_.FirstWriteRequest();
  if (point != 0) outcome = Outcome::kSuccess;
  for (; point != 0; point = points_.NextWriteRequest(point)) {
    const int entry = WriteCommandOf(point);
    if (entry >= 0) take(ServeWriteRequest(entry, point, false));
    if (Stopping()) return Outcome::kNothingToDo;
  }
  std::vector<int> waiting;
  for (const auto& [waiting_point, write] : waiting_writes_) waiting.push_back(waiting_point);
  for (const int waiting_point : waiting) {
    const auto write = waiting_writes_.find(waiting_point);
    if (write == waiting_writes_.end()) continue;
    const int entry = write->second.entry;
    if (clock_.TickCountMs() - write->second.failed_ms >= kResendForMs) {
      Post(
          FormatText("Modbus: Write of point %d = %.9g to %s given up: the device did not "
                     "answer for %u s",
                     waiting_point, points_.ReadPointValue(waiting_point),
                     DeviceText(entry).c_str(), kResendForMs / 1000));
      waiting_writes_.erase(write);
      continue;
    }
    // Not again in the cycle it failed in; after that once its device answers.
    const uint64_t cycles_since = cycle_number_ - write->second.tried_cycle;
    const int device = statistics_.DeviceOfEntry(entry);
    if (cycles_since > 0 &&
        ((device >= 0 && health_.Answering(device)) || cycles_since >= kResendProbeCycles)) {
      take(ServeWriteRequest(entry, waiting_point, true));
      if (Stopping()) return Outcome::kNothingToDo;
    }
  }
  return outcome;
}

std::optional<int> ModbusDriver::ServeWriteRequest(int entry, int point, bool again) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const FunctionKindInfo& kind = *FindDriverCode(command.Code);
  // A single write sends the command's first point; a multiple write all of them.
  const int sent_points = kind.wire.access == wire::kWriteMultiple ? command.Count : 1;
  std::vector<uint16_t> registers(static_cast<std::size_t>(sent_points));
  for (int j = 0; j < sent_points; ++j) {
    const int source = command.DatabasePoint + j;
    const double stored = points_.ReadPointValue(source);
    std::string refusal;
    const std::optional<int> sent = ValueToSend(stored, kind.value_kind, refusal);
    if (!sent) {
      waiting_writes_.erase(point);
      WriteRequestFailed(
          entry, point,
          FormatText("refused: point %d holds %.9g and %s", source, stored, refusal.c_str()));
      return std::nullopt;
    }
    registers[static_cast<std::size_t>(j)] = static_cast<uint16_t>(*sent);
  }
  const int result = WriteCommand(entry, kind.wire, registers);
  if (result != TransferSuccess) {
    if (again) {
      waiting_writes_[point].tried_cycle = cycle_number_;
      return result;
    }
    if (Stopping()) {
      WriteRequestFailed(entry, point, "failed: the driver stopped during the write");
      return result;
    }
    // An exception is the device's answer: sending the value again would get it again.
    if (last_failure_kind_ == FailureKind::kException) {
      waiting_writes_.erase(point);
      WriteRequestFailed(entry, point, "failed: " + last_failure_cause_);
      return result;
    }
    waiting_writes_[point] = {
        .entry = entry, .failed_ms = clock_.TickCountMs(), .tried_cycle = cycle_number_};
    WriteRequestFailed(entry, point,
                       FormatText("failed: %s; sent again once the device answers, for %u s",
                                  last_failure_cause_.c_str(), kResendForMs / 1000));
    return result;
  }
  // The points sent hold what the device holds now: a failed write's mark ends.
  for (int j = 0; j <= sent_points; ++j) {
    const int sent = j < sent_points ? command.DatabasePoint + j : point;
    const int status = points_.GetPointStatus(sent);
    if ((status & kPointStatusFailed) != 0) {
      points_.SetPointStatus(sent, status & ~kPointStatusFailed);
    }
  }
  if (const auto write = waiting_writes_.find(point); write != waiting_writes_.end()) {
    Post(FormatText("Modbus: Write of point %d = %.9g to %s delivered after %.1f s", point,
                    points_.ReadPointValue(point), DeviceText(entry).c_str(),
                    (clock_.TickCountMs() - write->second.failed_ms) / 1000.0));
    waiting_writes_.erase(write);
  }
  points_.ReportWriteResult(point, true);
  return result;
}

void ModbusDriver::WriteRequestFailed(int entry, int point, const std::string& what) {
  points_.SetPointStatus(point, points_.GetPointStatus(point) | kPointStatusFailed);
  Post(FormatText("Modbus: Write of point %d = %.9g to %s %s", point, points_.ReadPointValue(point),
                  DeviceText(entry).c_str(), what.c_str()));
  points_.ReportWriteResult(point, false);
}

int ModbusDriver::WriteBlock(int entry, wire::Form form, int32_t start_ref,
                             std::span<const uint16_t> values) {
  return Counted(entry, [&] {
    return engine_.Write({.channel = ChannelOf(entry),
                          .form = form,
                          .slave = commands_[static_cast<std::size_t>(entry)].SlaveAddress,
                          .start_ref = start_ref,
                          .values = values});
  });
}

int ModbusDriver::WriteCommand(int entry, wire::Form form, std::span<const uint16_t> values) {
  if (TcpChannelMissing(entry)) return TransferFailed;
  const int result =
      WriteBlock(entry, form, commands_[static_cast<std::size_t>(entry)].StartRegister, values);
  WriteDone(entry, result);
  return result;
}

void ModbusDriver::WriteDone(int entry, int result) {
  // A write broken off by a stop is not the device's failure.
  if (result != TransferSuccess && Stopping()) return;
  const uint16_t fail_point = commands_[static_cast<std::size_t>(entry)].FailPoint;
  if (settings_.Protocol == kProtocolTcp && fail_point != 0) {
    points_.WritePointValue(fail_point, result == TransferSuccess ? 0.0f : 1.0f);
  }
  if (result != TransferSuccess) ReopenLostChannel(entry);
}

void ModbusDriver::TextWritePhase() {
  for (int i = 0; i <= highest_text_index_ && !Stopping(); ++i) {
    TextWriteSlot& slot = text_slots_[static_cast<std::size_t>(i)];
    if (slot.Code == 0 || slot.DatabasePoint < 1 || slot.DatabasePoint > 9999) continue;
    const FunctionKindInfo* kind =
        KindInPhase(static_cast<uint16_t>(slot.Code), DriverPhase::kPointText);
    if (kind == nullptr) continue;
    std::array<char, kPointTextSize> text{};
    switch (kind->point_text) {
      case PointText::kDescriptor:
        points_.GetPointDescriptor(slot.DatabasePoint, text.data());
        break;
      case PointText::kTag:
        points_.GetPointTag(slot.DatabasePoint, text.data());
        break;
      case PointText::kUnits:
      case PointText::kNone:
        points_.GetPointUnits(slot.DatabasePoint, text.data());
        break;
    }
    text.back() = '\0';
    if (std::strcmp(text.data(), slot.LastText.data()) == 0) continue;
    // Remembered before sending: a failed send waits for the next change of the text.
    slot.LastText.fill('\0');
    std::strcpy(slot.LastText.data(), text.data());
    std::vector<uint16_t> registers(static_cast<std::size_t>(kind->text_registers));
    for (std::size_t k = 0; k < registers.size(); ++k) {
      const auto low = static_cast<unsigned char>(slot.LastText[2 * k]);
      const auto high = static_cast<unsigned char>(slot.LastText[2 * k + 1]);
      registers[k] = static_cast<uint16_t>(low | (high << 8));
    }
    WriteCommand(i, kind->wire, registers);
  }
}

void ModbusDriver::AlarmEventPhase() {
  const int head = points_.GetEventQueueHead();
  // A head outside the queue would never be reached.
  if (head < 0 || head >= kEventQueueEntries) return;
  while (event_read_position_ != head && !Stopping()) {
    alignas(int32_t) std::array<unsigned char, kEventRecordSize> record{};
    points_.ReadEventQueueEntry(event_read_position_, record.data());
    int32_t point = 0;
    std::memcpy(&point, record.data(), sizeof point);
    for (int i = 0; i < kRuntimeEntries; ++i) {
      const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
      if (KindInPhase(command.Code, DriverPhase::kAlarmStatus) == nullptr ||
          !CoversPoint(command, point)) {
        continue;
      }
      AlarmStatusWrite(i);
      break;
    }
    event_read_position_ = (event_read_position_ + 1) % kEventQueueEntries;
  }
}

void ModbusDriver::AlarmStatusWrite(int entry) {
  if (TcpChannelMissing(entry)) return;
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const FunctionKindInfo& kind = *FindDriverCode(command.Code);
  int result = TransferSuccess;
  for (int i = 0; i < command.Count && result == TransferSuccess; ++i) {
    const auto value = static_cast<uint16_t>(
        AlarmStatusValue(points_.GetPointAlarmState(command.DatabasePoint + i)));
    // Each point's status to its own register, the references wrapping as 16-bit numbers.
    result = WriteBlock(entry, kind.wire, static_cast<uint16_t>(command.StartRegister + i),
                        std::span(&value, 1));
  }
  WriteDone(entry, result);
}

}  // namespace driver
