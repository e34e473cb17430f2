// The driver's side of the device statistics: the device each command talks to, the count
// of every transfer, and the publishing of what changed once per scan.
#include "driver/driver.h"

namespace driver {

void ModbusDriver::CountTransfer(int entry, int result, int attempt_result,
                                 uint32_t round_trip_us) {
  // A transfer broken off by a stop is not the device's failure.
  if (result != TransferSuccess && Stopping()) return;
  int device = statistics_.DeviceOfEntry(entry);
  if (device < 0) {
    device = statistics_.AssignEntry(entry, DeviceName(entry),
                                     commands_[static_cast<std::size_t>(entry)].SlaveAddress);
  }
  if (result == TransferSuccess) {
    statistics_.CountSuccess(device, round_trip_us, clock_.UtcMs());
  } else {
    statistics_.CountFailure(device, ClassifyFailure(result, attempt_result), clock_.UtcMs());
  }
}

void ModbusDriver::PublishStatistics() {
  const std::vector<DeviceStatistics> changed = statistics_.TakeChanged();
  if (!changed.empty()) points_.PublishDeviceStatistics(changed);
}

}  // namespace driver
