// The driver's options: the DWORDs under the driver's registry key, read once when the
// plug-in is loaded and handed whole to the driver.
#ifndef DRIVER_OPTIONS_H_
#define DRIVER_OPTIONS_H_

#include <cstdint>
#include <span>

#include "driver/dead_device_backoff.h"

namespace driver {

// The key the options are read from, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kDriverRegistryKey = "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS";

struct DriverOptions {
  // NoSysMessage: communication failures (the "Com fail" line, devices that stop and start
  // answering) stay out of the system messages.
  bool no_sys_message = false;
  // ConcurrentDevices: a Modbus TCP read phase keeps one request in flight to every device.
  bool concurrent_devices = false;
  // BackoffAfterFailures and BackoffEvery.
  BackoffSettings backoff;

  friend bool operator==(const DriverOptions&, const DriverOptions&) = default;
};

// One registry value and where it goes in the options.
struct DriverOption {
  const char* name;
  // Taken when the value, the key or the registry file is missing, and for a value longer
  // than 4 bytes.
  uint32_t missing;
  // A value outside takes the nearer end, without a word: a flag's nonzero value is 1.
  uint32_t min;
  uint32_t max;
  void (*store)(DriverOptions& options, uint32_t value);
};

// Every option the driver reads; the shipped registry file and the manual page name each.
std::span<const DriverOption> DriverOptionTable();

// The options as the registry file (TREVALO_REGISTRY) holds them now.
DriverOptions ReadDriverOptions();

}  // namespace driver

#endif  // DRIVER_OPTIONS_H_
