/*
 * Records each transfer's result in a per-device slot that At grows on demand, and EndCycle turns
 * the cycle's evidence into changes. Only a device tried in the cycle can change state, and a
 * device that answers again reports how long it has been since its run of failures began.
 */
#include "driver/device_health.h"

namespace driver {

DeviceHealth::Device& DeviceHealth::At(int device) {
  if (static_cast<std::size_t>(device) >= devices_.size()) {
    // New slots start as answering, so a device whose first transfer fails still shows up as a
    // change.
    devices_.resize(static_cast<std::size_t>(device) + 1);
  }
  return devices_[static_cast<std::size_t>(device)];
}

void DeviceHealth::Answered(int device) {
  Device& d = At(device);
  d.tried = true;
  d.answered = true;
}

void DeviceHealth::Failed(int device, const std::string& cause, uint32_t now_ms) {
  Device& d = At(device);
  d.tried = true;
  d.cause = cause;
  if (!d.failing) {
    d.failing = true;
    d.first_failure_ms = now_ms;
  }
}

std::vector<DeviceHealth::Change> DeviceHealth::EndCycle(uint32_t now_ms) {
  std::vector<Change> changes;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& d = devices_[i];
    // Answering once in a cycle outweighs any failures in it. For example, with a first failure at
    // 1000 ms and an answer in the cycle ended at 4000 ms, away_ms is 3000.
    if (d.tried && d.answered != d.answering) {
      changes.push_back({.device = static_cast<int>(i),
                         .answering = d.answered,
                         .cause = d.answered ? std::string() : d.cause,
                         .away_ms = d.answered ? now_ms - d.first_failure_ms : 0});
      d.answering = d.answered;
    }
    // A run of failures ends with the cycle in which the device answered.
    if (d.answered) d.failing = false;
    d.tried = false;
    d.answered = false;
  }
  return changes;
}

}  // namespace driver
