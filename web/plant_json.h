// The point database's rows as JSON arrays, of the objects `vomrel --json` prints, so that a
// script reads the web view's answers as it reads the tool's.
#ifndef WEB_PLANT_JSON_H_
#define WEB_PLANT_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vomrel/point_json.h"
#include "vomrel/store.h"

namespace web {

using vomrel::IsoTime;
using vomrel::PointJson;
using vomrel::SlotState;

nlohmann::json PointsJson(const std::vector<vomrel::PointState>& points);
// Slots and devices carry their machine only in a database that machines share.
nlohmann::json SlotsJson(const std::vector<vomrel::DriverSlot>& slots);
nlohmann::json DevicesJson(const std::vector<vomrel::DeviceRecord>& devices);
nlohmann::json LinesJson(const std::vector<vomrel::LogLine>& lines);

// Texts from devices need not be UTF-8; what is not is replaced.
std::string Dump(const nlohmann::json& value);

}  // namespace web

#endif  // WEB_PLANT_JSON_H_
