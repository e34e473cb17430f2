// Per-device statistics of the driver's transfers: requests, successes, failures by kind,
// the last failure, round-trip times. Kept in memory while the driver runs and published to
// the point database once per scan, for the devices that changed.
#ifndef DRIVER_TRANSFER_STATISTICS_H_
#define DRIVER_TRANSFER_STATISTICS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dbclient/device_statistics.h"
#include "driver/device_identity.h"
#include "driver/runtime.h"

namespace driver {

enum class FailureKind {
  kTimeout,    // no reply in time
  kException,  // the device answered with an exception code
  kError,      // connection lost or refused, no channel, a reply that is no answer
};

struct TransferFailure {
  FailureKind kind;
  std::string text;
};

// What a failed transfer met, from the engine's result and the kit's result code of its
// last attempt (kMbusSuccess when it made none).
TransferFailure ClassifyFailure(int result, int attempt_result);

class TransferStatistics {
 public:
  // The device that the runtime entry talks to; -1 until AssignEntry names it.
  int DeviceOfEntry(int entry) const { return device_of_entry_[static_cast<std::size_t>(entry)]; }
  // The entry talks to `device`; a device met for the first time is added. Returns the
  // device's index.
  int AssignEntry(int entry, const DeviceIdentity& device);

  // The device at the index, as AssignEntry gave it.
  const DeviceIdentity& Identity(int device) const {
    return devices_[static_cast<std::size_t>(device)].identity;
  }
  int DeviceCount() const { return static_cast<int>(devices_.size()); }

  void CountSuccess(int device, uint32_t round_trip_us, int64_t utc_ms);
  void CountFailure(int device, const TransferFailure& failure, int64_t utc_ms);

  // The devices counted since the last call, which marks them unchanged. The texts they
  // point to stay valid until the next count.
  std::vector<DeviceStatistics> TakeChanged();

 private:
  struct Device {
    DeviceIdentity identity;
    int64_t requests = 0;
    int64_t good = 0;
    int64_t timeouts = 0;
    int64_t exceptions = 0;
    int64_t errors = 0;
    std::string last_error;
    int64_t last_error_time = 0;
    int64_t last_good_time = 0;
    uint32_t rtt_us_last = 0;
    uint32_t rtt_us_max = 0;
    uint64_t rtt_us_total = 0;
    bool changed = false;
  };

  std::vector<Device> devices_;
  std::array<int, kRuntimeEntries> device_of_entry_ = MakeUnassigned();

  static std::array<int, kRuntimeEntries> MakeUnassigned() {
    std::array<int, kRuntimeEntries> entries{};
    entries.fill(-1);
    return entries;
  }
};

}  // namespace driver

#endif  // DRIVER_TRANSFER_STATISTICS_H_
