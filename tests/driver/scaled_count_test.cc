// Float commands double their count into the 16-bit runtime field. Counts near the ends of
// the int32 range, from a legacy text line or a binary row, keep the low 16 bits of the
// doubled count instead of overflowing on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "driver/config_source.h"
#include "driver/legacy_reader.h"
#include "tests/support/temp_folder.h"

namespace {

struct CountCase {
  int32_t count;
  uint16_t runtime_count;
};

const CountCase kCases[] = {
    {4, 8},          {2147483647, 65534}, {-2147483647 - 1, 0},
    {1073741824, 0}, {-3, 65530},         {-1674115754, 2732},
};

TEST(ScaledCount, LegacyFloatLines) {
  test_support::TempFolder dir;
  std::string text;
  for (const CountCase& c : kCases) text += "1,17,1," + std::to_string(c.count) + ",10\n";
  const std::string path = dir.Write("plant.rtu", text);
  driver::DriverSettings settings;
  driver::RuntimeCommandTable commands;
  driver::Notices notices;
  ASSERT_TRUE(driver::ReadLegacyDriverFile(path, settings, commands, notices));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].count);
    EXPECT_EQ(commands[i].Count, kCases[i].runtime_count);
  }
}

TEST(ScaledCount, BinaryFloatRows) {
  MODBUSConf conf;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    conf.Commands[i].Function = ReadHoldingFloat;
    conf.Commands[i].Count = kCases[i].count;
    conf.Commands[i].DatabasePoint = static_cast<int32_t>(100 + i);
  }
  driver::DriverSettings settings;
  driver::RuntimeCommandTable commands;
  driver::Notices notices;
  driver::ConvertConfiguration(conf, driver::ConfigFormat::kCurrent, settings, commands, notices);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].count);
    EXPECT_EQ(commands[i].Count, kCases[i].runtime_count);
  }
}

}  // namespace
