/*
 * Builds the scrape text by appending families in a fixed order: the per-device families through
 * DeviceFamily, then slot running state, the scan counter and the point counts. Family writes the
 * HELP and TYPE lines before any sample. A family can therefore have its header with no samples
 * when every device yields nullopt. Label values go through LabelValue and numbers through Number.
 */
#include "web/metrics.h"

#include <cstdio>
#include <functional>
#include <map>

#include "dbclient/vomrel_client.h"

namespace web {

namespace {

// %.17g prints enough significant digits for the double to read back unchanged; 0.1 prints as
// 0.10000000000000001. Forty characters hold any %.17g output, sign and exponent included.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// These labels are shared by every device sample; slot 2, device "pump", unit 5 gives
// slot="2",device="pump",unit="5". The host label is added only when it is set.
std::string DeviceLabels(const vomrel::DeviceRecord& d) {
  std::string labels = "slot=\"" + std::to_string(d.slot) + "\",device=\"" + LabelValue(d.device) +
                       "\",unit=\"" + std::to_string(d.unit) + "\"";
  if (!d.host.empty()) labels += ",host=\"" + LabelValue(d.host) + "\"";
  return labels;
}

void Family(std::string& text, const std::string& name, const char* type, const char* help) {
  text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Every device is visited. A sample is written only where `value` returns a number: the counter
// and round-trip lambdas always do, and the timestamp lambdas give nullopt for a device with no
// such time.
void DeviceFamily(std::string& text, const MetricsInput& input, const std::string& name,
                  const char* type, const char* help,
                  const std::function<std::optional<double>(const vomrel::DeviceRecord&)>& value) {
  Family(text, name, type, help);
  for (const vomrel::DeviceRecord& d : input.devices) {
    if (std::optional<double> v = value(d)) {
      text += name + "{" + DeviceLabels(d) + "} " + Number(*v) + "\n";
    }
  }
}

// Converts milliseconds to seconds while keeping absence, so 1500 ms becomes 1.5 and a missing
// time stays missing.
std::optional<double> Seconds(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return static_cast<double>(*ms) / 1000.0;
}

}  // namespace

// Only these three characters are escaped, and every other byte passes unchanged; a"b becomes
// a\"b.
std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The failed bit wins over ownership, so a point with an owner still counts as failed. Otherwise
// kNoSlot as owner marks it unowned.
const char* PointCondition(const vomrel::PointState& point) {
  if (point.status & kPointStatusFailed) return "failed";
  return point.owner != vomrel::kNoSlot ? "good" : "unowned";
}

std::string MetricsText(const MetricsInput& input) {
  std::string text;
  using D = const vomrel::DeviceRecord&;
  DeviceFamily(text, input, "trevalo_device_requests_total", "counter",
               "Requests the driver sent to the device since it started.",
               [](D d) { return static_cast<double>(d.requests); });
  DeviceFamily(text, input, "trevalo_device_good_replies_total", "counter",
               "Good replies from the device.", [](D d) { return static_cast<double>(d.good); });
  DeviceFamily(text, input, "trevalo_device_timeouts_total", "counter",
               "Requests the device did not answer in time.",
               [](D d) { return static_cast<double>(d.timeouts); });
  DeviceFamily(text, input, "trevalo_device_exceptions_total", "counter",
               "Exception replies from the device.",
               [](D d) { return static_cast<double>(d.exceptions); });
  DeviceFamily(text, input, "trevalo_device_errors_total", "counter",
               "Other failures: connection lost or refused, no channel, bad replies.",
               [](D d) { return static_cast<double>(d.errors); });
  DeviceFamily(text, input, "trevalo_device_round_trip_last_seconds", "gauge",
               "Round trip of the last good request.", [](D d) { return d.rtt_ms_last / 1000.0; });
  DeviceFamily(text, input, "trevalo_device_round_trip_mean_seconds", "gauge",
               "Mean round trip of the good requests.", [](D d) { return d.rtt_ms_mean / 1000.0; });
  DeviceFamily(text, input, "trevalo_device_round_trip_max_seconds", "gauge",
               "Longest round trip of a good request.", [](D d) { return d.rtt_ms_max / 1000.0; });
  DeviceFamily(text, input, "trevalo_device_last_good_reply_timestamp_seconds", "gauge",
               "When the device last answered well (seconds since 1970); absent when never.",
               [](D d) { return Seconds(d.last_good_time); });
  DeviceFamily(text, input, "trevalo_device_last_error_timestamp_seconds", "gauge",
               "When a request to the device last failed (seconds since 1970); absent when never.",
               [](D d) { return Seconds(d.last_error_time); });

  Family(text, "trevalo_driver_slot_running", "gauge",
         "1 for a slot whose driver runs, 0 for one whose driver is gone; free slots are absent.");
  for (const vomrel::DriverSlot& s : input.slots) {
    // A slot with an empty name is a free slot and is left out.
    if (s.name.empty()) continue;
    std::string labels = "slot=\"" + std::to_string(s.slot) + "\",name=\"" + LabelValue(s.name) +
                         "\",configuration=\"" + LabelValue(s.configuration) + "\"";
    if (!s.host.empty()) labels += ",host=\"" + LabelValue(s.host) + "\"";
    text += "trevalo_driver_slot_running{" + labels + "} " + (s.gone ? "0" : "1") + "\n";
  }

  Family(text, "trevalo_scans_total", "counter", "Scans that the drivers of the database ended.");
  text += "trevalo_scans_total " + std::to_string(input.scans) + "\n";

  // Seeding all three conditions with zero makes each one appear even when no point has it. The
  // map's key order writes the lines as failed, good, unowned.
  std::map<std::string, int64_t> conditions = {{"good", 0}, {"failed", 0}, {"unowned", 0}};
  int64_t pending = 0;
  for (const vomrel::PointState& p : input.points) {
    // PointCondition returns only the three seeded keys, so this only increments and never adds a
    // fourth line.
    ++conditions[PointCondition(p)];
    if (p.pending) ++pending;
  }
  Family(text, "trevalo_points", "gauge",
         "Points by condition: good (a running driver keeps the value), failed, unowned.");
  for (const auto& [condition, count] : conditions) {
    text += "trevalo_points{condition=\"" + condition + "\"} " + std::to_string(count) + "\n";
  }
  Family(text, "trevalo_points_pending", "gauge", "Output values that wait for their driver.");
  text += "trevalo_points_pending " + std::to_string(pending) + "\n";
  return text;
}

}  // namespace web
