// The scan cycle: output phases, reads into points, end of scan, cycle time and pacing,
// and the communication state that the phases' outcomes drive.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "driver/read_values.h"

namespace driver {
namespace {

// Points of a read: one per bit or register, one per float, one text point; a code
// without a kind covers Count points.
int PointsOf(const RuntimeCommand& command) {
  const FunctionKindInfo* kind = FindDriverCode(command.Code);
  return kind != nullptr ? PointsOfBlock(*kind, command.Count) : command.Count;
}

// Every used entry that is not an output is read, also one whose code names no kind: its
// read fails in every cycle.
bool IsRead(const RuntimeCommand& command) {
  if (command.Code == kCodeUnused) return false;
  const FunctionKindInfo* kind = FindDriverCode(command.Code);
  return kind == nullptr || kind->phase == DriverPhase::kRead;
}

void AddFailedBit(PointDatabase& points, int point) {
  points.SetPointStatus(point, points.GetPointStatus(point) | kPointStatusFailed);
}

// Longest single pause while a stop may be requested, in ms.
constexpr uint32_t kPauseStepMs = 100;

}  // namespace

void ModbusDriver::RunCycle() {
  ++cycle_number_;
  const uint32_t t0 = clock_.TickCountMs();
  UpdateCommunicationState(WriteRequestPhase());
  TextWritePhase();
  AlarmEventPhase();
  UpdateCommunicationState(ReadPhase());
  TellDeviceChanges();
  PublishStatistics();
  // A scan broken off by a stop is no whole scan: its values are kept, but not as one.
  if (Stopping()) return;
  ++scans_done_;
  if (settings_.SignalEOS) points_.SignalEndOfScan();
  const uint32_t t1 = clock_.TickCountMs();
  if (settings_.ScanPeriodPoint > 0) {
    points_.WritePointValue(settings_.ScanPeriodPoint, static_cast<float>(t1 - t0));
  }
  Pace(t1);
}

void ModbusDriver::Pace(uint32_t t1) {
  // Tick arithmetic wraps like the 32-bit counter; the difference is read as signed.
  const auto rest = static_cast<int32_t>(settings_.ScanInterval + pacing_reference_ - t1);
  if (rest <= 0) {
    // Overrun: the schedule restarts from the end of this cycle.
    pacing_reference_ = t1;
    return;
  }
  pacing_reference_ += settings_.ScanInterval;
  if (static_cast<uint32_t>(rest) <= settings_.ScanInterval) Pause(static_cast<uint32_t>(rest));
}

void ModbusDriver::Pause(uint32_t ms) {
  // The steps are measured against the tick counter, so that what each wait costs beyond its
  // sleep does not add up over a long rest and push the next cycle off its schedule.
  const uint32_t end = clock_.TickCountMs() + ms;
  while (!Stopping()) {
    const auto left = static_cast<int32_t>(end - clock_.TickCountMs());
    if (left <= 0) return;
    points_.WaitMilliseconds(static_cast<int>(std::min(static_cast<uint32_t>(left), kPauseStepMs)));
  }
}

void ModbusDriver::UpdateCommunicationState(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNothingToDo:
      return;
    case Outcome::kSuccess:
      // Serial lines clear the global fail point on every success, Modbus TCP on the first
      // success after a failure, and on the first of the run, which finds the point as an
      // earlier run may have left it: without that it would show a device that answers as
      // failed.
      if (settings_.FailPoint != 0 &&
          (IsSerial() || communication_state_ == 0 || !global_fail_point_written_)) {
        points_.WritePointValue(settings_.FailPoint, 0.0f);
        global_fail_point_written_ = true;
      }
      communication_state_ = 1;
      return;
    case Outcome::kFailure:
      if (communication_state_ == 0) return;
      if (IsSerial() && !options_.no_sys_message) {
        Post(FormatText("Modbus: Com fail on port %d", settings_.ComPort));
      }
      communication_state_ = 0;
      if (settings_.FailPoint != 0) {
        points_.WritePointValue(settings_.FailPoint, 1.0f);
        global_fail_point_written_ = true;
      }
      return;
  }
}

Outcome ModbusDriver::ReadPhase() {
  bool any_read = false;
  bool any_success = false;
  backoff_.BeginCycle();
  if (options_.concurrent_devices && settings_.Protocol == kProtocolTcp) {
    ReadDevicesAtOnce(any_read, any_success);
  } else {
    for (int i = 0; i < kRuntimeEntries; ++i) {
      const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
      if (!IsRead(command)) continue;
      // A stop breaks the scan off; reads it cuts short are not the devices' failures.
      if (Stopping()) return Outcome::kNothingToDo;
      any_read = true;
      // A device that waits out cycles keeps on its points the failed bit and on its fail
      // point the 1.0 of the last read tried.
      if (!backoff_.ReadsDue(DeviceOf(i))) continue;
      if (ReadOne(i)) any_success = true;
    }
  }
  if (Stopping()) return Outcome::kNothingToDo;
  backoff_.EndCycle();
  if (!any_read) {
    points_.WaitMilliseconds(20);
    return Outcome::kSuccess;
  }
  // Reads that all waited out back-off say nothing of the line.
  if (!backoff_.AnyTried()) return Outcome::kNothingToDo;
  return any_success ? Outcome::kSuccess : Outcome::kFailure;
}

void ModbusDriver::ReadDevicesAtOnce(bool& any_read, bool& any_success) {
  // Each device's read entries in index order, on its own channel and into its own result
  // areas; the last source holds the entries whose address found no place in the list.
  struct Device {
    std::vector<int> entries;
    std::size_t next = 0;
    int current = -1;
    uint32_t start_us = 0;  // when the current read was handed to the engine
    std::vector<int32_t> bits;
    std::vector<uint16_t> registers;
  };
  std::vector<Device> devices(kMaxTcpAddresses + 1);
  for (int i = 0; i < kRuntimeEntries; ++i) {
    if (!IsRead(commands_[static_cast<std::size_t>(i)])) continue;
    const int index = tcp_index_[static_cast<std::size_t>(i)];
    devices[static_cast<std::size_t>(index < 0 ? kMaxTcpAddresses : index)].entries.push_back(i);
    any_read = true;
  }
  for (Device& device : devices) {
    if (device.entries.empty()) continue;
    device.bits.resize(bit_area_.size());
    device.registers.resize(register_area_.size());
  }
  // The reads' results reach the points once every device is done, in entry order, as they
  // do one read after another: a fail point or a point that several entries share ends as
  // the last entry leaves it, whichever device answered last. Only the points wait: counts,
  // back-off and re-opens are each device's own, and its entries end in their order.
  struct Ended {
    int entry = 0;
    bool answered = false;
    std::vector<int32_t> bits;
    std::vector<uint16_t> registers;
  };
  std::vector<Ended> ended;
  const auto end = [&](int entry, int result, const Device& device) {
    const std::optional<bool> answered = ReadEnded(entry, result);
    if (!answered) return;
    Ended read{.entry = entry, .answered = *answered, .bits = {}, .registers = {}};
    if (*answered) {
      any_success = true;
      const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
      const auto count = static_cast<std::ptrdiff_t>(command.Count);
      if (FindDriverCode(command.Code)->value_kind == ValueKind::kBits) {
        read.bits.assign(device.bits.begin(), device.bits.begin() + count);
      } else {
        read.registers.assign(device.registers.begin(), device.registers.begin() + count);
      }
    }
    ended.push_back(std::move(read));
  };
  const auto next = [&](int source, ModbusMainProtocol::ReadRequest& request) {
    Device& device = devices[static_cast<std::size_t>(source)];
    while (device.next < device.entries.size() && !Stopping()) {
      const int entry = device.entries[device.next++];
      // A device that waits out cycles is skipped as in the phase one read after another.
      if (!backoff_.ReadsDue(DeviceOf(entry))) continue;
      if (PrepareRead(entry, device.bits, device.registers, request)) {
        device.current = entry;
        device.start_us = clock_.TickCountUs();
        return true;
      }
      // Fails without a transfer, as in the phase one read after another.
      CountRefusedRead(entry);
      end(entry, TransferFailed, device);
    }
    return false;
  };
  const auto done = [&](int source, int result, int attempt_result) {
    const Device& device = devices[static_cast<std::size_t>(source)];
    CountTransfer(device.current, result, attempt_result, clock_.TickCountUs() - device.start_us);
    end(device.current, result, device);
  };
  const auto connected = [&](const Channel& channel) {
    const auto index = std::find(tcp_channels_.begin(), tcp_channels_.end(), channel);
    if (index != tcp_channels_.end()) TcpOpenEnded(static_cast<int>(index - tcp_channels_.begin()));
  };
  engine_.ReadConcurrently(static_cast<int>(devices.size()), next, done, connected);
  std::sort(ended.begin(), ended.end(),
            [](const Ended& a, const Ended& b) { return a.entry < b.entry; });
  for (const Ended& read : ended) StoreRead(read.entry, read.answered, read.bits, read.registers);
}

bool ModbusDriver::ReadOne(int entry) {
  ModbusMainProtocol::ReadRequest request;
  int result = TransferFailed;
  if (PrepareRead(entry, bit_area_, register_area_, request)) {
    result = Counted(entry, [&] { return engine_.Read(request); });
  } else {
    CountRefusedRead(entry);
  }
  const std::optional<bool> answered = ReadEnded(entry, result);
  if (!answered) return false;
  StoreRead(entry, *answered, bit_area_, register_area_);
  return *answered;
}

void ModbusDriver::CountRefusedRead(int entry) {
  // A Modbus TCP device without a channel counts as a failed request; a read that the
  // configuration rules out is nobody's failure.
  if (settings_.Protocol == kProtocolTcp && !ChannelOf(entry)) CountNoChannel(entry);
}

bool ModbusDriver::PrepareRead(int entry, std::span<int32_t> bits, std::span<uint16_t> registers,
                               ModbusMainProtocol::ReadRequest& request) const {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  const FunctionKindInfo* kind = FindDriverCode(command.Code);
  // A Modbus/TCP command without a channel, a code without a kind, and a count beyond the
  // result area (reported at start-up) fail as a transfer outside the limits.
  if (settings_.Protocol == kProtocolTcp && !ChannelOf(entry)) return false;
  if (kind == nullptr || kind->wire.access != wire::kRead) return false;
  const bool reads_bits = wire::CarriesBits(kind->wire.type);
  if (command.Count > (reads_bits ? bits.size() : registers.size())) return false;
  request = {.channel = ChannelOf(entry),
             .type = kind->wire.type,
             .slave = command.SlaveAddress,
             .start_ref = command.StartRegister,
             .bits = reads_bits ? bits.first(command.Count) : std::span<int32_t>(),
             .registers = reads_bits ? std::span<uint16_t>() : registers.first(command.Count)};
  return true;
}

std::optional<bool> ModbusDriver::ReadEnded(int entry, int result) {
  const bool answered = result == TransferSuccess;
  if (!answered && Stopping()) return std::nullopt;
  backoff_.ReadDone(DeviceOf(entry), answered);
  if (!answered) ReopenAfterFailedRead(entry);
  return answered;
}

void ModbusDriver::StoreRead(int entry, bool answered, std::span<const int32_t> bits,
                             std::span<const uint16_t> registers) {
  const RuntimeCommand& command = commands_[static_cast<std::size_t>(entry)];
  if (!answered) {
    MarkFailed(command);
    if (command.FailPoint != 0) points_.WritePointValue(command.FailPoint, 1.0f);
    return;
  }
  if (command.FailPoint != 0) points_.WritePointValue(command.FailPoint, 0.0f);
  const FunctionKindInfo* kind = FindDriverCode(command.Code);
  if (kind->value_kind == ValueKind::kBits) {
    const std::span<float> values = std::span(value_area_).first(command.Count);
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = bits[j] != 0 ? 1.0f : 0.0f;
    points_.WritePointValues(command.DatabasePoint, values);
  } else {
    StoreRegisters(command, kind->value_kind, registers.first(command.Count));
  }
}

void ModbusDriver::StoreRegisters(const RuntimeCommand& command, ValueKind kind,
                                  std::span<const uint16_t> registers) {
  if (kind == ValueKind::kText) {
    points_.WritePointText(command.DatabasePoint, RegistersToText(registers).c_str());
    return;
  }
  if (kind == ValueKind::kFloats) {
    for (std::size_t m = 0; m + 1 < registers.size(); m += 2) {
      const int point = command.DatabasePoint + static_cast<int>(m / 2);
      bool not_a_number = false;
      points_.WritePointValue(point, RegisterPairToFloat(command.FloatType, registers[m],
                                                         registers[m + 1], not_a_number));
      if (not_a_number) AddFailedBit(points_, point);
    }
    return;
  }
  const std::span<float> values = std::span(value_area_).first(registers.size());
  for (std::size_t j = 0; j < values.size(); ++j) {
    values[j] = kind == ValueKind::kSignedRegisters ? SignedRegisterValue(registers[j])
                                                    : static_cast<float>(registers[j]);
  }
  points_.WritePointValues(command.DatabasePoint, values);
}

void ModbusDriver::MarkFailed(const RuntimeCommand& command) {
  const int points = PointsOf(command);
  for (int j = 0; j < points; ++j) AddFailedBit(points_, command.DatabasePoint + j);
}

}  // namespace driver
