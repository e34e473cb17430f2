// How read registers become point values: signed numbers, texts and floats.
#ifndef DRIVER_READ_VALUES_H_
#define DRIVER_READ_VALUES_H_

#include <cstdint>
#include <span>
#include <string>

namespace driver {

// At most this many registers (40 characters) form a string read's text.
inline constexpr std::size_t kMaxStringRegisters = 20;

// Register i gives character 2i from its low-order byte and 2i + 1 from its high-order
// byte; the text ends at the first zero byte.
std::string RegistersToText(std::span<const uint16_t> registers);

// A register read as a signed 16-bit number.
float SignedRegisterValue(uint16_t value);

// The float in registers first and second in the given byte order. A result that is not
// a number is reported through `not_a_number` and replaced by 1e20.
float RegisterPairToFloat(int float_type, uint16_t first, uint16_t second, bool& not_a_number);

inline constexpr float kNotANumberValue = 1e20f;

}  // namespace driver

#endif  // DRIVER_READ_VALUES_H_
