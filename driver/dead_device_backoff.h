// Back-off of dead devices: after a device has failed a number of cycles in a row, its
// reads are tried only every Nth cycle until it answers again, so that its time-outs do not
// hold up the devices that answer. Off unless the registry turns it on.
#ifndef DRIVER_DEAD_DEVICE_BACKOFF_H_
#define DRIVER_DEAD_DEVICE_BACKOFF_H_

#include <cstdint>
#include <map>
#include <utility>

namespace driver {

// The registry values BackoffAfterFailures and BackoffEvery.
struct BackoffSettings {
  // Failed cycles in a row before a device's reads wait; 0 turns back-off off.
  uint32_t after_failures = 0;
  // A waiting device's reads are tried in every Nth cycle; 0 and 1 try every cycle.
  uint32_t every = 0;
};

// A device: with Modbus TCP the index of its address in the address list and its unit
// identifier, with a serial protocol -1 and its slave address. A unit that stays silent
// behind a gateway waits on its own while the gateway's other units are read; a host that
// is gone fails all its units in the same cycles, so they wait together.
using DeviceKey = std::pair<int, int>;

class DeadDeviceBackoff {
 public:
  void Configure(BackoffSettings settings) { settings_ = settings; }

  // Brackets a cycle's reads.
  void BeginCycle() { ++cycle_; }
  void EndCycle();

  // Whether the device's reads are tried in this cycle: the same answer for all of them.
  bool ReadsDue(const DeviceKey& device);
  // A read of the device was tried; `answered` when it succeeded.
  void ReadDone(const DeviceKey& device, bool answered);

 private:
  struct Device {
    uint32_t failed_cycles = 0;  // cycles in a row in which every read tried failed
    uint32_t cycles_waited = 0;  // since the device's reads were last tried
    uint64_t cycle = 0;          // the cycle the fields below belong to
    bool due = true;
    bool tried = false;
    bool answered = false;
  };

  bool On() const { return settings_.after_failures > 0 && settings_.every > 1; }

  BackoffSettings settings_;
  uint64_t cycle_ = 0;
  std::map<DeviceKey, Device> devices_;
};

}  // namespace driver

#endif  // DRIVER_DEAD_DEVICE_BACKOFF_H_
