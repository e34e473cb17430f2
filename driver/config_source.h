// Where the driver's configuration comes from, and how a binary configuration becomes
// the runtime settings and command table.
#ifndef DRIVER_CONFIG_SOURCE_H_
#define DRIVER_CONFIG_SOURCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/conf_check.h"
#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "driver/runtime.h"

namespace driver {

// The host hands the name over in a 128-byte buffer: 127 characters and a zero.
inline constexpr std::size_t kMaxConfigNameLength = 127;

enum class ConfigFormat { kCurrent, kOlder, kLegacyText };

struct ConfigSource {
  ConfigFormat format;
  std::string path;
};

// ".rt3" anywhere in the lower-cased name selects the current binary format, else ".rt2"
// the older one; both load the name as given (or its lower-cased form, LowerCasedConfigPath).
// Otherwise the name is cut at the first dot of the file's own name (a dot in a folder name stays)
// and ".rtu" is appended.
ConfigSource ChooseConfigSource(std::string_view name);

// Where a configuration name whose file does not exist leads instead: the name lower-cased,
// the driver's habit for configuration names (an engineer may write PLANT.RT3 for
// plant.rt3, as the original platform's file names ignored case), or else the name with
// only its own file name lower-cased, for a folder that has capitals. Empty when the file
// exists as named, or when no lower-cased file exists either.
std::optional<std::string> LowerCasedConfigPath(const std::string& path);

// Why the configuration file at `path` cannot be read, in one line naming it, or empty
// when it is a readable regular file. Never blocks, not even on a FIFO.
std::string ConfigFileProblem(const std::string& path);

// Operators' messages about settings the driver cannot use; each names the setting once
// and the affected command then fails as a transfer does.
using Notices = std::vector<std::string>;

// Fills settings and the table from a loaded record; rows with DatabasePoint <= 0 leave
// their entries unused, and so do rows whose Function names no kind (with a notice). A
// Register text without a number gives StartRegister 0, which no transfer accepts.
void ConvertConfiguration(const MODBUSConf& conf, ConfigFormat format, DriverSettings& settings,
                          RuntimeCommandTable& commands, Notices& notices);

// A command's count times its kind's factor as the 16-bit runtime field holds it: the low
// 16 bits of the product, for any count a file may hold (the product itself may not fit an
// int32).
uint16_t ScaledCount(int32_t count, int factor);
// The runtime Count of a command of the kind (nullptr: a code without a kind): scaled by
// the kind's factor where it has one above 1, else the count's low 16 bits.
uint16_t RuntimeCount(int32_t count, const FunctionKindInfo* kind);

// Checks the converted settings and commands against what the channels and transfers
// accept: baud index, codes with a Modbus function, start register, counts within one
// transfer (the rules of config/conf_check.h).
void CheckRuntimeLimits(const DriverSettings& settings, const RuntimeCommandTable& commands,
                        Notices& notices);

}  // namespace driver

#endif  // DRIVER_CONFIG_SOURCE_H_
