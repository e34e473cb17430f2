// The driver's reader of legacy .RTU text configurations.
#ifndef DRIVER_LEGACY_READER_H_
#define DRIVER_LEGACY_READER_H_

#include <string>

#include "driver/config_source.h"
#include "driver/runtime.h"

namespace driver {

// Fills settings and the runtime table from the file, the first command line into entry
// 0. On a bad line shows its message and returns false; a file that cannot be opened
// fails without one. Settings the file does not name keep their values.
bool ReadLegacyDriverFile(const std::string& path, DriverSettings& settings,
                          RuntimeCommandTable& commands, Notices& notices);

}  // namespace driver

#endif  // DRIVER_LEGACY_READER_H_
