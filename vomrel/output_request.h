// An operator's output value as every front end requests it (the tool's set, the web view):
// the same checks and refusals, one place.
#ifndef VOMREL_OUTPUT_REQUEST_H_
#define VOMREL_OUTPUT_REQUEST_H_

#include <optional>
#include <stdexcept>
#include <string>

#include "vomrel/store.h"

namespace vomrel {

// A request that cannot be made as asked; nothing was stored.
class OutputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OutputRequest {
  std::string request;              // "point 310 = 600"
  std::optional<DriverSlot> owner;  // the running driver asked to write it; none: it waits
};

// "Modbus in slot 0 (plant.rt3)"
std::string DriverName(const DriverSlot& driver);

// Stores `value` as the output value of `point` and marks it a pending write request for the
// running driver that owns it. Refused: a value that is not a finite number, and a point that
// a running driver reads from its device (an input). A point no running driver owns keeps the
// request until a driver claims it.
OutputRequest RequestOutputValue(Store& store, int point, double value);

}  // namespace vomrel

#endif  // VOMREL_OUTPUT_REQUEST_H_
