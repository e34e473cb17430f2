// Reads a JSON text as rtconf write does. Every input either describes a record or is a
// ConfJsonError; a record runs through the checks, the warnings and the variant tests, and
// both JSON forms of it, with indexes and with names, read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/conf_check.h"
#include "config/conf_json.h"

namespace {

bool SameRecord(const MODBUSConf& a, const MODBUSConf& b) {
  return a.Commands == b.Commands && a.ComPort == b.ComPort && a.ScanInterval == b.ScanInterval &&
         a.BaudIndex == b.BaudIndex && a.FailPoint == b.FailPoint &&
         a.ConfigVersion == b.ConfigVersion && a.DataBitsIndex == b.DataBitsIndex &&
         a.StopBitsIndex == b.StopBitsIndex && a.ParityIndex == b.ParityIndex &&
         a.ScanPeriodPoint == b.ScanPeriodPoint && a.SignalEOS == b.SignalEOS &&
         a.IPAddress == b.IPAddress && a.Protocol == b.Protocol && a.NetworkPort == b.NetworkPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  MODBUSConf conf;
  try {
    conf = ConfFromJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ConfJsonError&) {
    return 0;
  }
  (void)CheckConfiguration(conf);
  (void)CheckWarnings(conf, [](int32_t com_port) { return com_port % 2 == 0; });
  (void)FormatLosses(conf, "fuzz.rt3");
  (void)FormatLosses(conf, "fuzz.rt2");
  for (const bool compact : {false, true}) {
    for (const bool names : {false, true}) {
      // The compact form leaves out rows not in use, which read back as filler records:
      // what the record holds for them already.
      if (!SameRecord(ConfFromJsonText(ConfToJsonText(conf, {compact, names})), conf)) {
        std::abort();
      }
    }
  }
  MODBUSConf packed = conf;
  PackUsedRows(packed);
  (void)CheckConfiguration(packed);
  return 0;
}
