/*
 * Turns read registers into point values: text from low-then-high bytes, signed numbers by
 * reinterpreting 16 bits, and floats through DecodeFloat with NaN swapped for a sentinel.
 */
#include "driver/read_values.h"

#include <algorithm>
#include <cmath>

#include "config/function_kind.h"

namespace driver {

std::string RegistersToText(std::span<const uint16_t> registers) {
  std::string text;
  // Registers past the 20th are ignored, so the text never exceeds 40 characters.
  for (const uint16_t value : registers.first(std::min(registers.size(), kMaxStringRegisters))) {
    for (const auto byte : {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}) {
      if (byte == '\0') return text;
      text.push_back(byte);
    }
  }
  return text;
}

float SignedRegisterValue(uint16_t value) {
  // Only the bit pattern is reinterpreted: 0xFFFF gives -1.0 and 0x8000 gives -32768.0.
  return static_cast<float>(static_cast<int16_t>(value));
}

float RegisterPairToFloat(int float_type, uint16_t first, uint16_t second, bool& not_a_number) {
  const float value =
      DecodeFloat(float_type, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
                  static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second & 0xFF));
  not_a_number = std::isnan(value);
  return not_a_number ? kNotANumberValue : value;
}

}  // namespace driver
