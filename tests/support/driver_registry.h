// The driver's registry key as tests and benchmarks set it.
#ifndef TESTS_SUPPORT_DRIVER_REGISTRY_H_
#define TESTS_SUPPORT_DRIVER_REGISTRY_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace test_support {

// Writes the registry file of a TestEnvironment (which TREVALO_REGISTRY names) holding the
// driver's key with these DWORD values, as regedit exports them; the path.
std::string WriteDriverRegistry(const TestEnvironment& environment,
                                const std::vector<std::pair<std::string, uint32_t>>& dwords);

// How the driver's read phase runs: one read after another (the default), or with
// ConcurrentDevices every Modbus TCP device at once. Tests of the read phase run in both.
struct ReadMode {
  const char* name;
  bool concurrent_devices;
};
inline constexpr ReadMode kReadModes[] = {{"OneAfterAnother", false}, {"ConcurrentDevices", true}};
// Writes the registry file of the environment for the mode.
void UseReadMode(const TestEnvironment& environment, const ReadMode& mode);

}  // namespace test_support

#endif  // TESTS_SUPPORT_DRIVER_REGISTRY_H_
