// Serial line settings as termios words, and Windows port names as device paths.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

TEST(LineControl, SettingsBecomeTermiosWords) {
  const struct {
    platform::SerialLineSettings settings;
    uint32_t cflag;  // size, stop and parity bits
    uint32_t iflag;
  } cases[] = {
      {{9600, 8, 1, 0}, CS8, 0},
      {{19200, 7, 1, 1}, CS7 | PARENB | PARODD, INPCK | IGNPAR},
      {{1200, 7, 2, 2}, CS7 | CSTOPB | PARENB, INPCK | IGNPAR},
      {{38400, 8, 2, 2}, CS8 | CSTOPB | PARENB, INPCK | IGNPAR},
      {{62500, 8, 1, 0}, CS8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.baud_rate);
    const auto control = platform::LineControlFor(c.settings);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->cflag & (CSIZE | CSTOPB | PARENB | PARODD), c.cflag);
    EXPECT_EQ(control->cflag & (CBAUD | CREAD | CLOCAL | CRTSCTS),
              static_cast<uint32_t>(BOTHER | CREAD | CLOCAL));
    EXPECT_EQ(control->iflag, c.iflag);
    EXPECT_EQ(control->speed, static_cast<uint32_t>(c.settings.baud_rate));
    // Raw: no echo, no canonical lines, no output processing, no software flow control.
    EXPECT_EQ(control->lflag, 0u);
    EXPECT_EQ(control->oflag, 0u);
    EXPECT_EQ(control->iflag & (IXON | IXOFF | ICRNL), 0u);
  }
}

TEST(LineControl, UnsupportedSettingsRefused) {
  const platform::SerialLineSettings refused[] = {
      {9600, 6, 1, 0}, {9600, 9, 1, 0},  {9600, 8, 0, 0},  {9600, 8, 3, 0},
      {9600, 8, 1, 3}, {9600, 8, 1, -1}, {57600, 8, 1, 0}, {115200, 8, 1, 0},
      {600, 8, 1, 0},  {62499, 8, 1, 0}, {0, 8, 1, 0},
  };
  for (const auto& s : refused) {
    EXPECT_FALSE(platform::LineControlFor(s).has_value())
        << s.baud_rate << " " << s.data_bits << " " << s.stop_bits << " " << s.parity;
  }
}

TEST(LineControl, BitsPerCharacter) {
  EXPECT_EQ(platform::BitsPerCharacter({9600, 8, 1, 0}), 10);
  EXPECT_EQ(platform::BitsPerCharacter({9600, 8, 1, 2}), 11);
  EXPECT_EQ(platform::BitsPerCharacter({9600, 7, 2, 1}), 11);
}

class PortNames : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("mbmaster-dosdevices-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::create_symlink("/dev/pts/7", folder_ / "com3");
    std::filesystem::create_symlink("/dev/ttyUSB1", folder_ / "COM12");
    ::setenv("TREVALO_DOSDEVICES", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TREVALO_DOSDEVICES");
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(PortNames, LinksThenTtyS) {
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"COM3", (folder_ / "com3").string()},
      {"com3", (folder_ / "com3").string()},
      {"\\\\.\\COM12", (folder_ / "COM12").string()},
      {"COM1", "/dev/ttyS0"},
      {"\\\\.\\COM10", "/dev/ttyS9"},
  };
  for (const auto& c : cases) {
    const auto path = platform::SerialDevicePath(c.name);
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(*path, c.path) << c.name;
  }
  for (const char* name : {"COM0", "COM", "LPT1", "COM1x", "/dev/ttyS0", "\\\\.\\", "COM-1"}) {
    EXPECT_FALSE(platform::SerialDevicePath(name).has_value()) << name;
  }
}

TEST_F(PortNames, MissingDeviceAndNonTerminalRefusedOnOpen) {
  platform::SerialPort port;
  EXPECT_EQ(port.Open((folder_ / "nothing").string(), {9600, 8, 1, 0}),
            platform::SerialOpenResult::kOpenFailed);
  EXPECT_EQ(port.Open("/dev/null", {9600, 8, 1, 0}), platform::SerialOpenResult::kOpenFailed);
  EXPECT_EQ(port.Open("/dev/null", {9600, 5, 1, 0}), platform::SerialOpenResult::kBadSettings);
  EXPECT_EQ(port.fd(), -1);
}

}  // namespace
