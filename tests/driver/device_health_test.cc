// Whether a device answers, judged a cycle at a time: only changes are told, a cycle in
// which a device was not tried tells nothing, and the time away runs from the first failure.
#include "driver/device_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using driver::DeviceHealth;

// One cycle of one device: its transfers in order (true answered), ending at `end_ms`.
struct Cycle {
  std::vector<bool> transfers;
  uint32_t end_ms;
  // What the cycle tells: "" nothing, else "down: CAUSE" or "up after MS".
  std::string told;
};

std::string Told(const std::vector<DeviceHealth::Change>& changes) {
  if (changes.empty()) return "";
  EXPECT_EQ(changes.size(), 1u);
  const DeviceHealth::Change& c = changes.front();
  EXPECT_EQ(c.device, 3);
  return c.answering ? "up after " + std::to_string(c.away_ms) : "down: " + c.cause;
}

TEST(DeviceHealth, TellsEachStopAndReturnOnce) {
  const std::vector<Cycle> cycles = {
      {{true, true}, 1000, ""},
      // One failure beside an answer is no stop: a command the device refuses, say.
      {{false, true}, 2000, ""},
      {{false, false}, 3000, "down: cause at 2500"},
      {{false}, 4000, ""},
      // Cycles in which it waited out (back-off) tell nothing.
      {{}, 5000, ""},
      {{false, true}, 6000, "up after 3500"},
      {{true}, 7000, ""},
      {{false}, 8000, "down: cause at 7500"},
      {{true}, 9500, "up after 2000"},
  };
  DeviceHealth health;
  for (const Cycle& cycle : cycles) {
    SCOPED_TRACE(cycle.end_ms);
    for (const bool answered : cycle.transfers) {
      const uint32_t now = cycle.end_ms - 500;
      if (answered) {
        health.Answered(3);
      } else {
        health.Failed(3, "cause at " + std::to_string(now), now);
      }
    }
    EXPECT_EQ(Told(health.EndCycle(cycle.end_ms)), cycle.told);
  }
}

TEST(DeviceHealth, ADeviceDownFromTheStartIsToldInTheFirstCycle) {
  DeviceHealth health;
  health.Failed(0, "Reply time-out", 10);
  health.Answered(1);
  const std::vector<DeviceHealth::Change> changes = health.EndCycle(20);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device, 0);
  EXPECT_FALSE(changes[0].answering);
  EXPECT_EQ(changes[0].cause, "Reply time-out");
}

}  // namespace
