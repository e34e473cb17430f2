// The Modbus functions the system sends, one row each: what a function moves, which way, the
// most it moves in one request and how often the engine tries it. The kit builds, checks and
// traces its frames by this table, the engine picks its function from it by register type,
// and the configuration checks counts against its limits. It lives on the lowest floor
// because the configuration, which stands beside the kit and may not see it, needs the same
// limits. Sending a new function is a row here (and its request layout in the kit's PDU
// builder when it has a new one).
#ifndef PLATFORM_WIRE_FUNCTIONS_H_
#define PLATFORM_WIRE_FUNCTIONS_H_

#include <algorithm>
#include <array>
#include <cstdint>

namespace wire {

// The four data tables of a Modbus device.
enum class RegisterType { kCoil, kDiscreteInput, kHoldingRegister, kInputRegister };

enum class Access { kRead, kWriteSingle, kWriteMultiple };

// What a command sends: the table it addresses and how.
struct Form {
  RegisterType type;
  Access access;
  bool operator==(const Form&) const = default;
};

struct Function {
  uint8_t code;
  Form form;
  // Largest quantity of one request (the limits of the Modbus Application Protocol, which
  // keep every reply within one PDU); 1 for a single write.
  int max_quantity;
  // Attempts the engine makes before the transfer fails. A multiple write is sent once: a
  // device that took it but whose reply was lost would otherwise get it twice.
  int attempts;
  // The engine takes the start reference as a signed 16-bit number, as the transfer
  // interface the driver was written against did for every function but the single coil
  // write: a reference above 32767 arrives negative and is refused.
  bool short_reference;
};

using enum RegisterType;
using enum Access;

inline constexpr std::array<Function, 7> kFunctions{{
    {1, {kCoil, kRead}, 2000, 2, true},
    {2, {kDiscreteInput, kRead}, 2000, 2, true},
    {3, {kHoldingRegister, kRead}, 125, 2, true},
    {4, {kInputRegister, kRead}, 125, 2, true},
    {5, {kCoil, kWriteSingle}, 1, 2, false},
    {6, {kHoldingRegister, kWriteSingle}, 1, 2, true},
    {16, {kHoldingRegister, kWriteMultiple}, 123, 1, true},
}};

// Coils and discrete inputs hold bits, the register tables 16-bit words.
constexpr bool CarriesBits(RegisterType type) {
  return type == kCoil || type == kDiscreteInput;
}

// The row of a function code, or nullptr for a code the system does not send.
constexpr const Function* FindFunction(int code) {
  const auto row = std::find_if(kFunctions.begin(), kFunctions.end(),
                                [code](const Function& f) { return f.code == code; });
  return row == kFunctions.end() ? nullptr : &*row;
}

// The function that sends the form, or nullptr when none does (a write to an input table).
constexpr const Function* FindFunction(Form form) {
  const auto row = std::find_if(kFunctions.begin(), kFunctions.end(),
                                [form](const Function& f) { return f.form == form; });
  return row == kFunctions.end() ? nullptr : &*row;
}

// Largest quantity of the function that sends the form; 0 when none does. Walks the rows
// itself: the undefined-behaviour sanitizer makes a test of FindFunction's pointer against
// nullptr no constant expression, and the configuration's limits are constants.
constexpr int MaxQuantity(Form form) {
  for (const Function& function : kFunctions) {
    if (function.form == form) return function.max_quantity;
  }
  return 0;
}

// Largest quantity of any function: room enough for any request's values.
inline constexpr int kMostValues = std::max_element(kFunctions.begin(), kFunctions.end(),
                                                    [](const Function& a, const Function& b) {
                                                      return a.max_quantity < b.max_quantity;
                                                    })
                                       ->max_quantity;

}  // namespace wire

#endif  // PLATFORM_WIRE_FUNCTIONS_H_
