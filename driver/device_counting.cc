// The driver's side of the device statistics: the device each command talks to, the count
// of every transfer, the publishing of what changed once per scan, and the messages that
// tell operators a device stopped answering or answers again.
#include "driver/driver.h"
#include "driver/messages.h"

namespace driver {

void ModbusDriver::AssignStatisticsDevices() {
  for (int i = 0; i < kRuntimeEntries; ++i) {
    const RuntimeCommand& command = commands_[static_cast<std::size_t>(i)];
    if (command.Code != kCodeUnused) statistics_.AssignEntry(i, IdentityOf(i));
  }
}

void ModbusDriver::CountTransfer(int entry, int result, int attempt_result,
                                 uint32_t round_trip_us) {
  // A transfer broken off by a stop is not the device's failure.
  if (result != TransferSuccess && Stopping()) return;
  const int device = statistics_.DeviceOfEntry(entry);
  if (result == TransferSuccess) {
    statistics_.CountSuccess(device, round_trip_us, clock_.UtcMs());
    health_.Answered(device);
    backoff_.Answered(DeviceOf(entry));
  } else {
    const TransferFailure failure = ClassifyFailure(result, attempt_result);
    statistics_.CountFailure(device, failure, clock_.UtcMs());
    last_failure_cause_ = FailureCause(entry, failure);
    last_failure_kind_ = failure.kind;
    health_.Failed(device, last_failure_cause_, clock_.TickCountMs());
  }
}

std::string ModbusDriver::FailureCause(int entry, const TransferFailure& failure) const {
  const bool no_channel = failure.kind == FailureKind::kError && !ChannelOf(entry);
  const int index = IsSerial() ? kMaxTcpAddresses : tcp_index_[static_cast<std::size_t>(entry)];
  if (!no_channel || index < 0 || open_failures_[static_cast<std::size_t>(index)].empty()) {
    return failure.text;
  }
  return "No channel: " + open_failures_[static_cast<std::size_t>(index)];
}

void ModbusDriver::TellDeviceChanges() {
  for (const DeviceHealth::Change& change : health_.EndCycle(clock_.TickCountMs())) {
    if (options_.no_sys_message) continue;
    const std::string device = statistics_.Identity(change.device).Text();
    Post(change.answering ? FormatText("Modbus: Device %s answering again after %.1f s",
                                       device.c_str(), change.away_ms / 1000.0)
                          : FormatText("Modbus: Device %s not answering: %s", device.c_str(),
                                       change.cause.c_str()));
  }
}

void ModbusDriver::PublishStatistics() {
  const std::vector<DeviceStatistics> changed = statistics_.TakeChanged();
  if (!changed.empty()) points_.PublishDeviceStatistics(changed);
}

}  // namespace driver
