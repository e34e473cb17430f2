// The driver's options: the one table they are read by, what each registry value becomes,
// and the shipped registry file and manual pages naming every option of the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "driver/options.h"
#include "platform/registry.h"
#include "tests/support/temp_folder.h"

namespace {

using driver::DriverOption;
using driver::DriverOptions;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Points TREVALO_REGISTRY at `path` for the object's life; the process's own registry file
// (the test environment's) is named again afterwards.
class RegistryFile {
 public:
  explicit RegistryFile(const std::string& path) {
    if (const char* was = std::getenv("TREVALO_REGISTRY")) was_ = was;
    setenv("TREVALO_REGISTRY", path.c_str(), 1);
  }
  ~RegistryFile() {
    if (was_) {
      setenv("TREVALO_REGISTRY", was_->c_str(), 1);
    } else {
      unsetenv("TREVALO_REGISTRY");
    }
  }
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;

 private:
  std::optional<std::string> was_;
};

std::string Lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names are looked up without regard to case, as the registry does.
TEST(DriverOptionTable, NamesEachValueOnceWithinItsRange) {
  std::set<std::string> names;
  for (const DriverOption& option : driver::DriverOptionTable()) {
    EXPECT_TRUE(names.insert(Lower(option.name)).second) << option.name;
    EXPECT_LE(option.min, option.max) << option.name;
    EXPECT_GE(option.missing, option.min) << option.name;
    EXPECT_LE(option.missing, option.max) << option.name;
  }
  EXPECT_FALSE(names.empty());
}

// Every option is in the registry file the package installs, as a value or a commented-out
// line, so that an engineer finds it there; what the file turns on lies within its range.
TEST(DriverOptionTable, ShippedRegistryFileHoldsEveryOption) {
  const std::filesystem::path shipped =
      std::filesystem::path(test_support::SourceDir()) / "packaging" / "registry.reg";
  const std::string text = Lines(shipped);
  const auto key = [&] {
    const RegistryFile registry(shipped.string());
    return platform::OpenLocalMachineKey(driver::kDriverRegistryKey);
  }();
  ASSERT_TRUE(key.has_value()) << shipped;
  for (const DriverOption& option : driver::DriverOptionTable()) {
    const std::string line = std::string("\"") + option.name + "\"=";
    const auto value = key->ReadValue(option.name);
    if (value) {
      ASSERT_LE(value->data.size(), 4u) << option.name;
      uint32_t number = 0;
      for (std::size_t i = 0; i < value->data.size(); ++i) {
        number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
      }
      EXPECT_GE(number, option.min) << option.name;
      EXPECT_LE(number, option.max) << option.name;
      continue;
    }
    bool commented = false;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      commented = commented || (l.starts_with(";") && l.find(line) != std::string::npos);
    }
    EXPECT_TRUE(commented) << option.name << " is neither set nor shown in " << shipped;
  }
}

// Every option is described in a manual page (packaging/man/), in bold as the pages set
// the names of registry values.
TEST(DriverOptionTable, ManualPagesDescribeEveryOption) {
  const std::filesystem::path folder =
      std::filesystem::path(test_support::SourceDir()) / "packaging" / "man";
  std::set<std::string> bold;
  for (const auto& page : std::filesystem::directory_iterator(folder)) {
    std::istringstream lines(Lines(page.path()));
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with(".B ")) bold.insert(l.substr(3, l.find(' ', 3) - 3));
    }
  }
  for (const DriverOption& option : driver::DriverOptionTable()) {
    EXPECT_TRUE(bold.contains(option.name)) << option.name << " is in no page of " << folder;
  }
}

struct ReadCase {
  const char* what;
  const char* lines;  // under the driver's key; nullptr for no registry file
  DriverOptions expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.what;
}

class DriverOptionsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(DriverOptionsRead, TakesEachValueByTheTable) {
  const test_support::TempFolder folder;
  const RegistryFile registry(folder.Path("registry.reg"));
  if (GetParam().lines != nullptr) {
    folder.Write("registry.reg", std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                             "[HKEY_LOCAL_MACHINE\\") +
                                     driver::kDriverRegistryKey + "]\r\n" + GetParam().lines);
  }
  EXPECT_EQ(driver::ReadDriverOptions(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOptionsRead,
    testing::Values(
        ReadCase{"NoFile", nullptr, {}}, ReadCase{"EmptyKey", "", {}},
        ReadCase{"AllSet",
                 "\"NoSysMessage\"=dword:00000001\r\n\"ConcurrentDevices\"=dword:00000001\r\n"
                 "\"BackoffAfterFailures\"=dword:00000003\r\n\"BackoffEvery\"=dword:0000000a\r\n",
                 {.no_sys_message = true,
                  .concurrent_devices = true,
                  .backoff = {.after_failures = 3, .every = 10}}},
        // A flag above 1 is on, however large.
        ReadCase{"FlagsAboveOne",
                 "\"NoSysMessage\"=dword:00000002\r\n\"ConcurrentDevices\"=dword:ffffffff\r\n",
                 {.no_sys_message = true, .concurrent_devices = true, .backoff = {}}},
        ReadCase{"CountsAtTheTop",
                 "\"BackoffAfterFailures\"=dword:ffffffff\r\n",
                 {.no_sys_message = false,
                  .concurrent_devices = false,
                  .backoff = {.after_failures = UINT32_MAX, .every = 0}}},
        // Bytes are read as a little-endian number whatever the value's type; more than
        // four bytes read as a missing value.
        ReadCase{"ShortBinary",
                 "\"BackoffEvery\"=hex:01,01\r\n",
                 {.no_sys_message = false,
                  .concurrent_devices = false,
                  .backoff = {.after_failures = 0, .every = 257}}},
        ReadCase{"TooLong",
                 "\"ConcurrentDevices\"=hex:01,00,00,00,00\r\n\"BackoffEvery\"=dword:00000004\r\n",
                 {.no_sys_message = false,
                  .concurrent_devices = false,
                  .backoff = {.after_failures = 0, .every = 4}}},
        ReadCase{"NameInOtherCase",
                 "\"concurrentdevices\"=dword:00000001\r\n",
                 {.no_sys_message = false, .concurrent_devices = true, .backoff = {}}},
        ReadCase{"OtherKeyIgnored",
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
                 "\"ConcurrentDevices\"=dword:00000001\r\n",
                 {}}),
    [](const testing::TestParamInfo<ReadCase>& param_info) {
      return std::string(param_info.param.what);
    });

}  // namespace
