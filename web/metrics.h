// The point database in the Prometheus text format (version 0.0.4), for a scraper: what the
// drivers published about each device, the driver slots, the scans and the points by status.
// The database keeps no scan period and no time of a slot's last scan (a driver's period is
// in its configuration file, and scans are counted for the whole database, not per slot), so
// the scans are one counter for all drivers.
#ifndef WEB_METRICS_H_
#define WEB_METRICS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vomrel/store.h"

namespace web {

struct MetricsInput {
  std::vector<vomrel::DeviceRecord> devices;
  std::vector<vomrel::DriverSlot> slots;
  std::vector<vomrel::PointState> points;
  int64_t scans = 0;
};

std::string MetricsText(const MetricsInput& input);

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

// What a point's state is called in metrics and on the pages: "failed" (its value is not
// kept up: the device does not answer, or its driver is gone), "good" (a running driver keeps
// it) or "unowned" (no driver keeps it).
const char* PointCondition(const vomrel::PointState& point);

}  // namespace web

#endif  // WEB_METRICS_H_
