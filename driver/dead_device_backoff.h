// Back-off of dead devices: after a device has failed a number of cycles in a row, its
// reads are tried only every Nth cycle until it answers again, so that its time-outs do not
// hold up the devices that answer. Off unless the registry turns it on.
#ifndef DRIVER_DEAD_DEVICE_BACKOFF_H_
#define DRIVER_DEAD_DEVICE_BACKOFF_H_

#include <cstdint>
#include <map>
#include <string_view>

#include "driver/device_identity.h"

namespace driver {

// The registry values BackoffAfterFailures and BackoffEvery.
struct BackoffSettings {
  // Failed cycles in a row before a device's reads wait; 0 turns back-off off.
  uint32_t after_failures = 0;
  // A waiting device's reads are tried in every Nth cycle; 0 and 1 try every cycle.
  uint32_t every = 0;

  friend bool operator==(const BackoffSettings&, const BackoffSettings&) = default;
};

class DeadDeviceBackoff {
 public:
  void Configure(BackoffSettings settings) { settings_ = settings; }

  // Brackets a cycle's reads.
  void BeginCycle() {
    ++cycle_;
    reads_tried_ = 0;
  }
  void EndCycle();

  // Whether the device's reads are tried in this cycle: the same answer for all of them.
  bool ReadsDue(const DeviceIdentity& device);
  // A read of the device was tried; `answered` when it succeeded.
  void ReadDone(const DeviceIdentity& device, bool answered);
  // Any transfer to the device succeeded (a write too): it is read in every cycle again,
  // from this cycle's read phase on when that has not yet begun.
  void Answered(const DeviceIdentity& device);
  // A channel that was not open opened again, with Modbus TCP the connection to the host
  // and port `link`: the devices behind it are read in the next cycle.
  void ChannelOpened(std::string_view link);
  // Whether any read was tried in this cycle: reads that all waited tell nothing.
  bool AnyTried() const { return reads_tried_ > 0; }

 private:
  struct Device {
    uint32_t failed_cycles = 0;  // cycles in a row in which every read tried failed
    uint32_t cycles_waited = 0;  // since the device's reads were last tried
    uint64_t cycle = 0;          // the cycle the fields below belong to
    bool due = true;
    bool tried = false;
    bool answered = false;
    bool due_next = false;  // read in the next cycle whatever the count says
  };

  bool On() const { return settings_.after_failures > 0 && settings_.every > 1; }

  BackoffSettings settings_;
  uint64_t cycle_ = 0;
  uint32_t reads_tried_ = 0;
  std::map<DeviceIdentity, Device> devices_;
};

}  // namespace driver

#endif  // DRIVER_DEAD_DEVICE_BACKOFF_H_
