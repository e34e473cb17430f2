// Loads RT3 and RT2 configuration bytes: the first input byte picks the variant. A record
// that loads must save and load again to the same record, and the driver's start-up turns
// it into its runtime table and checks that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "config/archive.h"
#include "config/modbus_conf.h"
#include "driver/config_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool rt2 = (data[0] & 1) != 0;
  const std::string path = rt2 ? "fuzz.RT2" : "fuzz.RT3";
  MODBUSConf conf;
  try {
    conf.LoadFromBytes(std::span(data + 1, size - 1), path);
  } catch (const ConfigFileError&) {
    return 0;
  }
  MODBUSConf again;
  again.LoadFromBytes(conf.SaveToBytes(rt2), path);
  if (again.Commands != conf.Commands || again.IPAddress != conf.IPAddress ||
      again.ScanInterval != conf.ScanInterval || again.NetworkPort != conf.NetworkPort) {
    std::abort();
  }
  driver::DriverSettings settings;
  driver::RuntimeCommandTable commands;
  driver::Notices notices;
  driver::ConvertConfiguration(conf,
                               rt2 ? driver::ConfigFormat::kOlder : driver::ConfigFormat::kCurrent,
                               settings, commands, notices);
  driver::CheckRuntimeLimits(settings, commands, notices);
  return 0;
}
