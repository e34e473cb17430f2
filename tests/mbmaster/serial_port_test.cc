// Serial line settings as termios words, and Windows port names as device paths.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// Parity 0 is none, 1 odd and 2 even, as PARODD shows; any parity also sets INPCK and IGNPAR, so
// characters with a parity error are checked and dropped.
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
    // BOTHER in the baud field means the speed is taken as a plain number from the speed field, so
    // 62500 needs no standard rate; CREAD and CLOCAL are set and hardware flow control is off.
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
  // 6 and 9 data bits, 0 and 3 stop bits, parity 3 and -1, and the rates 57600, 115200, 600, 62499
  // and 0 are all refused, while 1200 and 62500 pass above.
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
  // Start bit, data bits, parity bit if any, stop bits: 8 none 1 is 1 + 8 + 1 = 10, 8 even 1 is
  // 11, and 7 odd 2 is 1 + 7 + 1 + 2 = 11.
  EXPECT_EQ(platform::BitsPerCharacter({9600, 8, 1, 0}), 10);
  EXPECT_EQ(platform::BitsPerCharacter({9600, 8, 1, 2}), 11);
  EXPECT_EQ(platform::BitsPerCharacter({9600, 7, 2, 1}), 11);
}

class PortNames : public testing::Test {
 protected:
  void SetUp() override {
    // The folder's name carries the process id, so concurrent test processes each get their own;
    // the two links differ in case, com3 in lower and COM12 in upper.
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

// The name the system gives each port number, and the number read back from a name as the
// virtual COM map's lookup reads it: the two must agree for every port a configuration can
// name, and the device path of the name is the port's.
TEST_F(PortNames, NumbersBecomeNamesAndBack) {
  EXPECT_EQ(platform::ComPortName(9), "COM9");
  EXPECT_EQ(platform::ComPortName(10), "\\\\.\\COM10");
  EXPECT_EQ(platform::ComPortName(12), "\\\\.\\COM12");
  for (int number = 1; number <= 300; ++number) {
    const std::string name = platform::ComPortName(number);
    EXPECT_EQ(platform::ComPortNumber(name), number) << name;
    if (number == 3 || number == 12) continue;  // linked in the fixture
    EXPECT_EQ(platform::SerialDevicePath(name), "/dev/ttyS" + std::to_string(number - 1)) << name;
  }
  // ComPortNumber is lenient: these rows pin its exact output for odd names, including 0 for
  // lowercase com3, which SerialDevicePath still resolves through the link.
  const struct {
    const char* name;
    int number;
  } cases[] = {
      {"COM5", 5}, {"\\\\.\\COM5", 5}, {"COM 7", 7}, {"COM+8", 8},     {"COM-1", -1}, {"COMx", 0},
      {"COM", 0},  {"com3", 0},        {"xx42", 42}, {"COM12abc", 12}, {"ACOM9", 9},  {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ComPortNumber(c.name), c.number) << c.name;
}

TEST_F(PortNames, MissingDeviceAndNonTerminalRefusedOnOpen) {
  platform::SerialPort port;
  EXPECT_EQ(port.Open((folder_ / "nothing").string(), {9600, 8, 1, 0}),
            platform::SerialOpenResult::kOpenFailed);
  EXPECT_EQ(port.Open("/dev/null", {9600, 8, 1, 0}), platform::SerialOpenResult::kOpenFailed);
  // The same /dev/null that fails to open gives kBadSettings with 5 data bits, so the settings are
  // refused before the device is opened and checked.
  EXPECT_EQ(port.Open("/dev/null", {9600, 5, 1, 0}), platform::SerialOpenResult::kBadSettings);
  // After every failed Open the port holds no descriptor.
  EXPECT_EQ(port.fd(), -1);
}

}  // namespace
