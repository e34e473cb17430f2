/*
 * Checks an operator's output value and stores it as a pending write request through
 * Store::SetOutputValue, refusing bad point numbers, non-finite values and the inputs of a running
 * driver; the result carries the request's text and the owning driver, if there is one.
 */
#include "vomrel/output_request.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "dbclient/vomrel_client.h"

namespace vomrel {

namespace {

// A driver claims an output point with status 13 and an input point with 25: this bit
// tells them apart.
constexpr int kOutputBit = 0x04;

std::string FormatValue(double value) {
  char text[32];
  // %.9g keeps at most nine significant digits and drops trailing zeros, so 600.0 reads "600" and
  // 0.1 reads "0.1".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

std::string DriverName(const DriverSlot& driver) {
  return driver.name + " in slot " + std::to_string(driver.slot) + " (" + driver.configuration +
         ")";
}

OutputRequest RequestOutputValue(Store& store, int point, double value) {
  const std::string point_name = "point " + std::to_string(point);
  if (point < 1) throw OutputRefused(point_name + " is no point number; nothing set");
  if (!std::isfinite(value)) throw OutputRefused("the value must be a finite number; nothing set");
  const std::optional<PointState> found = store.FindPoint(point);
  OutputRequest request{point_name + " = " + FormatValue(value), std::nullopt};
  for (const DriverSlot& driver : store.ListEveryHostsSlots()) {
    // A point that is not found has no owner, and its value still gets stored. The owner must be
    // the point's slot on the point's host, with a name, and not gone.
    if (found && driver.slot == found->owner && driver.host == found->owner_host &&
        !driver.name.empty() && !driver.gone) {
      request.owner = driver;
    }
  }
  // An output driver's status has kOutputBit set, so a status without it marks a point the driver
  // reads.
  if (request.owner && (found->status & kOutputBit) == 0) {
    throw OutputRefused(point_name + " is an input of " + request.owner->name + " in slot " +
                        std::to_string(request.owner->slot) + " (" + request.owner->configuration +
                        "): its value comes from the device; " + "nothing set");
  }
  store.SetOutputValue(point, value);
  return request;
}

}  // namespace vomrel
