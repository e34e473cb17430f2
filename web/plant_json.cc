#include "web/plant_json.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "dbclient/vomrel_client.h"

namespace web {

using nlohmann::json;

namespace {

json TimeOrNull(const std::optional<int64_t>& ms) {
  return ms ? json(IsoTime(*ms)) : json(nullptr);
}

}  // namespace

std::string IsoTime(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

json PointJson(const vomrel::PointState& p) {
  json point = {{"point", p.point},
                {"value", p.value},
                {"status", p.status},
                {"failed", (p.status & kPointStatusFailed) != 0},
                {"time", TimeOrNull(p.time)},
                {"owner", p.owner != vomrel::kNoSlot ? json(p.owner) : json(nullptr)},
                {"pending", p.pending},
                {"delivered", p.delivered ? json(*p.delivered) : json(nullptr)},
                {"text", p.text},
                {"descriptor", p.descriptor},
                {"tag", p.tag},
                {"units", p.units},
                {"alarm", p.alarm}};
  if (!p.owner_host.empty()) point["owner_host"] = p.owner_host;
  return point;
}

json PointsJson(const std::vector<vomrel::PointState>& points) {
  json array = json::array();
  for (const vomrel::PointState& p : points) array.push_back(PointJson(p));
  return array;
}

const char* SlotState(const vomrel::DriverSlot& slot) {
  if (slot.name.empty()) return "free";
  return slot.gone ? "gone" : "running";
}

json SlotsJson(const std::vector<vomrel::DriverSlot>& slots) {
  const bool hosts = std::any_of(slots.begin(), slots.end(),
                                 [](const vomrel::DriverSlot& s) { return !s.host.empty(); });
  json array = json::array();
  for (const vomrel::DriverSlot& s : slots) {
    array.push_back({{"slot", s.slot},
                     {"name", s.name},
                     {"configuration", s.configuration},
                     {"pid", s.pid},
                     {"terminate", s.terminate},
                     {"state", SlotState(s)}});
    if (hosts) array.back()["host"] = s.host;
  }
  return array;
}

json DevicesJson(const std::vector<vomrel::DeviceRecord>& devices) {
  const bool hosts = std::any_of(devices.begin(), devices.end(),
                                 [](const vomrel::DeviceRecord& d) { return !d.host.empty(); });
  json array = json::array();
  for (const vomrel::DeviceRecord& d : devices) {
    array.push_back({{"slot", d.slot},
                     {"device", d.device},
                     {"unit", d.unit},
                     {"requests", d.requests},
                     {"good", d.good},
                     {"timeouts", d.timeouts},
                     {"exceptions", d.exceptions},
                     {"errors", d.errors},
                     {"last_error", d.last_error},
                     {"last_error_time", TimeOrNull(d.last_error_time)},
                     {"last_good_time", TimeOrNull(d.last_good_time)},
                     {"rtt_ms_last", d.rtt_ms_last},
                     {"rtt_ms_mean", d.rtt_ms_mean},
                     {"rtt_ms_max", d.rtt_ms_max}});
    if (hosts) array.back()["host"] = d.host;
  }
  return array;
}

json LinesJson(const std::vector<vomrel::LogLine>& lines) {
  json array = json::array();
  for (const vomrel::LogLine& l : lines) {
    array.push_back({{"time", l.time}, {"origin", l.origin}, {"text", l.text}});
  }
  return array;
}

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace web
