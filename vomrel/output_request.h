// An operator's output value as a write request, whoever asks for it: the operators' tool's
// set, the web view's setpoints and the MQTT bridge's set messages are checked and stored by
// this one piece of code, so all refuse the same requests with the same words.
#ifndef VOMREL_OUTPUT_REQUEST_H_
#define VOMREL_OUTPUT_REQUEST_H_

#include <optional>
#include <stdexcept>
#include <string>

#include "vomrel/store.h"

namespace vomrel {

// A request that is not stored, and why; nothing in the database changed.
class WriteRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `value` cannot be an output value (not a finite number, or beyond what a driver's
// single-precision point holds); nullopt when it can.
std::optional<std::string> ValueDoesNotFit(double value);

// "Modbus in slot 0 (/etc/trevalo/plant.rt3)".
std::string DriverName(const DriverSlot& driver);

struct OutputRequest {
  std::string text;  // "point 310 = 600"
  // The running driver that owns the point and will write the value; none while no running
  // driver owns it, and the request waits for one.
  std::optional<DriverSlot> owner;
};

// Stores `value` as the point's output value, a pending write request for its driver.
// Refused (WriteRefused) for a value that does not fit and for a point that a running driver
// reads from its device.
OutputRequest RequestOutputValue(Store& store, int point, double value);

}  // namespace vomrel

#endif  // VOMREL_OUTPUT_REQUEST_H_
