/*
 * Reads each option in the table from the driver's registry key and decodes it as a little-endian
 * number of up to 4 bytes. The number is clamped into the option's range before the option's store
 * function sets its field. A missing key or value, or a value over 4 bytes, takes the option's
 * missing value.
 */
#include "driver/options.h"

#include <algorithm>
#include <optional>

#include "platform/registry.h"

namespace driver {
namespace {

constexpr DriverOption kOptions[] = {
    {"NoSysMessage", 0, 0, 1,
     [](DriverOptions& options, uint32_t value) { options.no_sys_message = value != 0; }},
    {"ConcurrentDevices", 0, 0, 1,
     [](DriverOptions& options, uint32_t value) { options.concurrent_devices = value != 0; }},
    {"BackoffAfterFailures", 0, 0, UINT32_MAX,
     [](DriverOptions& options, uint32_t value) { options.backoff.after_failures = value; }},
    {"BackoffEvery", 0, 0, UINT32_MAX,
     [](DriverOptions& options, uint32_t value) { options.backoff.every = value; }},
};

// The value read into a zeroed 4-byte number whatever its type: a shorter value fills its
// low bytes, a longer one does not fit and counts as missing.
std::optional<uint32_t> ReadDword(const platform::RegistryKey& key, const char* name) {
  const std::optional<platform::RegistryValue> value = key.ReadValue(name);
  if (!value || value->data.size() > 4) return std::nullopt;
  uint32_t number = 0;
  for (std::size_t i = 0; i < value->data.size(); ++i) {
    // Byte i fills bits 8i to 8i+7, so the bytes 01 02 give 0x0201, which is 513.
    number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
  }
  return number;
}

}  // namespace

std::span<const DriverOption> DriverOptionTable() {
  return kOptions;
}

DriverOptions ReadDriverOptions() {
  const std::optional<platform::RegistryKey> key =
      platform::OpenLocalMachineKey(kDriverRegistryKey);
  DriverOptions options;
  for (const DriverOption& option : kOptions) {
    const std::optional<uint32_t> value = key ? ReadDword(*key, option.name) : std::nullopt;
    // Clamping applies to the missing value too, and a flag holding 5 becomes 1.
    option.store(options, std::clamp(value.value_or(option.missing), option.min, option.max));
  }
  return options;
}

}  // namespace driver
