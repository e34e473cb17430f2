// Whether each device answers, judged once a cycle from the transfers made to it: a device
// that was tried and failed every transfer of a cycle has stopped answering, one that
// answered any of them answers. Only the changes are told to operators, so a device that
// stays down costs one message, and a device whose every transfer waited (back-off) tells
// nothing new.
#ifndef DRIVER_DEVICE_HEALTH_H_
#define DRIVER_DEVICE_HEALTH_H_

#include <cstdint>
#include <string>
#include <vector>

namespace driver {

class DeviceHealth {
 public:
  // A transfer to `device` (the statistics' index of it) succeeded, or failed with `cause`;
  // `now_ms` is on the driver's tick counter.
  void Answered(int device);
  void Failed(int device, const std::string& cause, uint32_t now_ms);

  // What the last cycle in which the device was tried showed; true before any.
  bool Answering(int device) const {
    return static_cast<std::size_t>(device) >= devices_.size() ||
           devices_[static_cast<std::size_t>(device)].answering;
  }

  struct Change {
    int device = 0;
    bool answering = false;
    std::string cause;     // why it stopped: the last failure of the cycle
    uint32_t away_ms = 0;  // when it answers again: since its first failed transfer
  };
  // The devices whose state the cycle changed; starts the next cycle's evidence. A device
  // is taken to answer until a cycle shows otherwise.
  std::vector<Change> EndCycle(uint32_t now_ms);

 private:
  struct Device {
    bool answering = true;
    bool tried = false;     // in this cycle
    bool answered = false;  // in this cycle
    std::string cause;
    uint32_t first_failure_ms = 0;  // of the current run of failures
    bool failing = false;           // a failure since the last success
  };

  Device& At(int device);

  std::vector<Device> devices_;
};

}  // namespace driver

#endif  // DRIVER_DEVICE_HEALTH_H_
