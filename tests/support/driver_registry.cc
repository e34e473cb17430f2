/*
 * Writes regedit-style export text with CRLF line ends to a file of the environment and returns
 * its path.
 */
#include "tests/support/driver_registry.h"

#include <cstdio>

namespace test_support {

std::string WriteDriverRegistry(const TestEnvironment& environment,
                                const std::vector<std::pair<std::string, uint32_t>>& dwords) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n";
  for (const auto& [name, value] : dwords) {
    char number[9];
    // Eight hex digits plus the terminating NUL fill the 9 bytes: 1 becomes "00000001".
    std::snprintf(number, sizeof number, "%08x", value);
    text += "\"" + name + "\"=dword:" + number + "\r\n";
  }
  return environment.Write("registry.reg", text);
}

void UseReadMode(const TestEnvironment& environment, const ReadMode& mode) {
  // The file holds only ConcurrentDevices, set to 1 or 0.
  WriteDriverRegistry(environment, {{"ConcurrentDevices", mode.concurrent_devices ? 1 : 0}});
}

}  // namespace test_support
