#include "vomrel/point_json.h"

#include <time.h>

#include <cstdio>

namespace vomrel {

std::string IsoTime(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

nlohmann::json PointJson(const PointState& p) {
  using nlohmann::json;
  json object = {{"point", p.point},
                 {"value", p.value},
                 {"status", p.status},
                 {"failed", (p.status & kPointStatusFailed) != 0},
                 {"time", p.time ? json(IsoTime(*p.time)) : json(nullptr)},
                 {"owner", p.owner != kNoSlot ? json(p.owner) : json(nullptr)},
                 {"pending", p.pending},
                 {"delivered", p.delivered ? json(*p.delivered) : json(nullptr)},
                 {"text", p.text},
                 {"descriptor", p.descriptor},
                 {"tag", p.tag},
                 {"units", p.units},
                 {"alarm", p.alarm}};
  if (!p.owner_host.empty()) object["owner_host"] = p.owner_host;
  return object;
}

nlohmann::json DeviceJson(const DeviceRecord& d) {
  using nlohmann::json;
  auto time = [](const std::optional<int64_t>& ms) {
    return ms ? json(IsoTime(*ms)) : json(nullptr);
  };
  json object = {{"slot", d.slot},
                 {"device", d.device},
                 {"unit", d.unit},
                 {"requests", d.requests},
                 {"good", d.good},
                 {"timeouts", d.timeouts},
                 {"exceptions", d.exceptions},
                 {"errors", d.errors},
                 {"last_error", d.last_error},
                 {"last_error_time", time(d.last_error_time)},
                 {"last_good_time", time(d.last_good_time)},
                 {"rtt_ms_last", d.rtt_ms_last},
                 {"rtt_ms_mean", d.rtt_ms_mean},
                 {"rtt_ms_max", d.rtt_ms_max}};
  if (!d.host.empty()) object["host"] = d.host;
  return object;
}

nlohmann::json LineJson(const LogLine& line) {
  return {{"time", line.time}, {"origin", line.origin}, {"text", line.text}};
}

}  // namespace vomrel
