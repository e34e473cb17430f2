/*
 * Keeps per-device state across scan cycles in a map keyed by device identity, each entry created
 * on its first lookup. ReadsDue settles once per cycle whether a device's reads run, ReadDone and
 * Answered record outcomes, and EndCycle counts a cycle whose tried reads all went unanswered as
 * another failure.
 */
#include "driver/dead_device_backoff.h"

namespace driver {

bool DeadDeviceBackoff::ReadsDue(const DeviceIdentity& device) {
  Device& state = devices_[device];
  // The first lookup in a new cycle resets the cycle's flags; later lookups in that cycle return
  // the stored answer.
  if (state.cycle != cycle_) {
    state.cycle = cycle_;
    state.tried = false;
    state.answered = false;
    state.due = true;
    if (state.due_next) {
      state.due_next = false;
      state.cycles_waited = 0;
    } else if (On() && state.failed_cycles >= settings_.after_failures) {
      // With every set to 3, waiting cycles count 1 and 2 and are skipped, and at 3 the reads run
      // and the count restarts.
      state.due = ++state.cycles_waited >= settings_.every;
      if (state.due) state.cycles_waited = 0;
    }
  }
  return state.due;
}

void DeadDeviceBackoff::ReadDone(const DeviceIdentity& device, bool answered) {
  Device& state = devices_[device];
  state.tried = true;
  state.answered = state.answered || answered;
  ++reads_tried_;
}

void DeadDeviceBackoff::Answered(const DeviceIdentity& device) {
  Device& state = devices_[device];
  state.failed_cycles = 0;
  state.cycles_waited = 0;
}

void DeadDeviceBackoff::ChannelOpened(std::string_view link) {
  for (auto& [device, state] : devices_) {
    if (device.link == link) state.due_next = true;
  }
}

void DeadDeviceBackoff::EndCycle() {
  for (auto& [device, state] : devices_) {
    if (state.cycle != cycle_ || !state.tried) continue;
    if (state.answered) {
      // The first answer ends the wait: the next cycle reads the device again.
      state.failed_cycles = 0;
      state.cycles_waited = 0;
    } else if (state.failed_cycles < UINT32_MAX) {
      ++state.failed_cycles;
    }
  }
}

}  // namespace driver
