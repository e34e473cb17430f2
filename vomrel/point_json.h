// Points, slots, device rows and log lines as the operators' tool prints them with --json, the
// web view serves them and the MQTT bridge publishes them: the same keys everywhere they leave
// the database as JSON.
#ifndef VOMREL_POINT_JSON_H_
#define VOMREL_POINT_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "vomrel/store.h"

namespace vomrel {

// Milliseconds since 1970 as ISO 8601 UTC with milliseconds.
std::string IsoTime(int64_t ms);

// The keys point, value, status, failed, time, owner, pending, delivered, text, descriptor,
// tag, units, alarm, and owner_host when the owner is a machine's in a shared database.
nlohmann::json PointJson(const PointState& point);
// The same object as JSON text, keys in order, as nlohmann::json prints it; made directly,
// for publishers of many points at a time. Text that is not UTF-8 is mended as the tool's
// output mends it.
std::string PointJsonText(const PointState& point);

// The keys slot, device, unit, requests, good, timeouts, exceptions, errors, last_error,
// last_error_time, last_good_time, rtt_ms_last, rtt_ms_mean, rtt_ms_max, and host in a
// shared database.
nlohmann::json DeviceJson(const DeviceRecord& device);

// "running", "gone" or "free".
const char* SlotState(const DriverSlot& slot);
// The keys slot, name, configuration, pid, terminate and state; the machine (host) is added
// by the caller in a database that machines share.
nlohmann::json SlotJson(const DriverSlot& slot);

// The keys time, origin and text.
nlohmann::json LineJson(const LogLine& line);

}  // namespace vomrel

#endif  // VOMREL_POINT_JSON_H_
