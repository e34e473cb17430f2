// The point database's rows as JSON, under the keys `vomrel --json` prints, so that a script
// reads the web view's answers as it reads the tool's.
#ifndef WEB_PLANT_JSON_H_
#define WEB_PLANT_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vomrel/store.h"

namespace web {

// Milliseconds since 1970 as ISO 8601 UTC with milliseconds.
std::string IsoTime(int64_t ms);

nlohmann::json PointJson(const vomrel::PointState& point);
nlohmann::json PointsJson(const std::vector<vomrel::PointState>& points);
// Slots and devices carry their machine only in a database that machines share.
nlohmann::json SlotsJson(const std::vector<vomrel::DriverSlot>& slots);
nlohmann::json DevicesJson(const std::vector<vomrel::DeviceRecord>& devices);
nlohmann::json LinesJson(const std::vector<vomrel::LogLine>& lines);

// "running", "gone" or "free".
const char* SlotState(const vomrel::DriverSlot& slot);

// Texts from devices need not be UTF-8; what is not is replaced.
std::string Dump(const nlohmann::json& value);

}  // namespace web

#endif  // WEB_PLANT_JSON_H_
