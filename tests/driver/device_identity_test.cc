// The one device identity: how messages name a device, and the devices the statistics tell
// apart by it.
#include "driver/device_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/transfer_statistics.h"

namespace {

using driver::DeviceIdentity;

struct TextCase {
  DeviceIdentity device;
  const char* text;
};

TEST(DeviceIdentity, NamesTheLinkAndTheUnitAsMessagesDo) {
  const TextCase cases[] = {
      {{.link = "10.0.0.5:502", .unit = 1, .serial = false}, "10.0.0.5:502 unit 1"},
      {{.link = "10.0.0.5:1502", .unit = 0, .serial = false}, "10.0.0.5:1502 unit 0"},
      {{.link = "COM1", .unit = 17, .serial = true}, "COM1 slave 17"},
      {{.link = "COM12", .unit = 247, .serial = true}, "COM12 slave 247"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.device.Text(), c.text);
}

// Entries to the same link and unit share a device; another unit behind the same gateway,
// or the same unit on another host or port, is a device of its own.
TEST(DeviceIdentity, StatisticsCountOneDevicePerLinkAndUnit) {
  const std::vector<DeviceIdentity> entries = {
      {.link = "10.0.0.5:502", .unit = 1, .serial = false},
      {.link = "10.0.0.5:502", .unit = 2, .serial = false},
      {.link = "10.0.0.5:502", .unit = 1, .serial = false},
      {.link = "10.0.0.6:502", .unit = 1, .serial = false},
      {.link = "10.0.0.5:503", .unit = 1, .serial = false},
      {.link = "10.0.0.6:502", .unit = 1, .serial = false},
  };
  const std::vector<int> expected = {0, 1, 0, 2, 3, 2};
  driver::TransferStatistics statistics;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(statistics.AssignEntry(static_cast<int>(i), entries[i]), expected[i]) << i;
    EXPECT_EQ(statistics.DeviceOfEntry(static_cast<int>(i)), expected[i]) << i;
  }
  EXPECT_EQ(statistics.DeviceCount(), 4);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(statistics.Identity(expected[i]), entries[i]) << i;
  }
  EXPECT_EQ(statistics.DeviceOfEntry(static_cast<int>(entries.size())), -1);
}

}  // namespace
