/*
 * Each function maps rows to a JSON array with the per-row converters. Starting from json::array()
 * makes an empty input dump as [] rather than null.
 */
#include "web/plant_json.h"

#include <algorithm>

namespace web {

using nlohmann::json;

json PointsJson(const std::vector<vomrel::PointState>& points) {
  json array = json::array();
  for (const vomrel::PointState& p : points) array.push_back(PointJson(p));
  return array;
}

json SlotsJson(const std::vector<vomrel::DriverSlot>& slots) {
  // The host key goes on every slot or on none: when any slot has a host, each object gets one,
  // empty where unset.
  const bool hosts = std::any_of(slots.begin(), slots.end(),
                                 [](const vomrel::DriverSlot& s) { return !s.host.empty(); });
  json array = json::array();
  for (const vomrel::DriverSlot& s : slots) {
    array.push_back(vomrel::SlotJson(s));
    if (hosts) array.back()["host"] = s.host;
  }
  return array;
}

json DevicesJson(const std::vector<vomrel::DeviceRecord>& devices) {
  const bool hosts = std::any_of(devices.begin(), devices.end(),
                                 [](const vomrel::DeviceRecord& d) { return !d.host.empty(); });
  json array = json::array();
  for (const vomrel::DeviceRecord& d : devices) {
    array.push_back(vomrel::DeviceJson(d));
    if (hosts) array.back()["host"] = d.host;
  }
  return array;
}

json LinesJson(const std::vector<vomrel::LogLine>& lines) {
  json array = json::array();
  for (const vomrel::LogLine& l : lines) array.push_back(vomrel::LineJson(l));
  return array;
}

std::string Dump(const json& value) {
  // An indent of -1 gives compact one-line output. With replace, invalid UTF-8 becomes U+FFFD
  // instead of making dump throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace web
