/*
 * Turns stored points, device rows, driver slots and log lines into JSON. A point is written as
 * text by hand, with its keys in alphabetical order and each string printed by nlohmann::json with
 * bad UTF-8 replaced. PointJson parses that same text, so both forms carry identical keys and
 * values. Millisecond times become ISO 8601 UTC strings through IsoTime, or null when absent.
 * Device and slot objects come from initializer lists, and host is added only when set.
 */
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
  // strftime returns the length it wrote, so the milliseconds go right after the seconds: 1500
  // gives 1970-01-01T00:00:01.500Z.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

namespace {

// A string or number as nlohmann::json prints it.
template <typename Value>
void Append(std::string& text, const Value& value) {
  // Compact output with non-ASCII left unescaped; invalid UTF-8 is replaced rather than thrown on.
  text += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string PointJsonText(const PointState& p) {
  std::string text = "{\"alarm\":";
  text += std::to_string(p.alarm);
  text += ",\"delivered\":";
  // No word of delivery prints null; otherwise the stored true or false is printed.
  text += p.delivered ? (*p.delivered ? "true" : "false") : "null";
  text += ",\"descriptor\":";
  Append(text, p.descriptor);
  text += ",\"failed\":";
  text += (p.status & kPointStatusFailed) != 0 ? "true" : "false";
  text += ",\"owner\":";
  // kNoSlot means unowned and prints null rather than a number.
  text += p.owner != kNoSlot ? std::to_string(p.owner) : "null";
  if (!p.owner_host.empty()) {
    text += ",\"owner_host\":";
    Append(text, p.owner_host);
  }
  text += ",\"pending\":";
  text += p.pending ? "true" : "false";
  text += ",\"point\":";
  text += std::to_string(p.point);
  text += ",\"status\":";
  text += std::to_string(p.status);
  text += ",\"tag\":";
  Append(text, p.tag);
  text += ",\"text\":";
  Append(text, p.text);
  text += ",\"time\":";
  // An absent time prints null; a present one prints as a quoted ISO string.
  text += p.time ? "\"" + IsoTime(*p.time) + "\"" : std::string("null");
  text += ",\"units\":";
  Append(text, p.units);
  text += ",\"value\":";
  Append(text, p.value);
  text += '}';
  return text;
}

nlohmann::json PointJson(const PointState& p) {
  // Parsing the text keeps this object identical to what PointJsonText publishes.
  return nlohmann::json::parse(PointJsonText(p));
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

const char* SlotState(const DriverSlot& slot) {
  // An empty name marks a free slot; otherwise the gone flag picks between gone and running.
  if (slot.name.empty()) return "free";
  return slot.gone ? "gone" : "running";
}

nlohmann::json SlotJson(const DriverSlot& s) {
  return {{"slot", s.slot}, {"name", s.name},           {"configuration", s.configuration},
          {"pid", s.pid},   {"terminate", s.terminate}, {"state", SlotState(s)}};
}

nlohmann::json LineJson(const LogLine& line) {
  return {{"time", line.time}, {"origin", line.origin}, {"text", line.text}};
}

}  // namespace vomrel
