/*
 * Converts between the IP control's 32-bit value and dotted text, with the first number in the top
 * byte.
 */
#include "confprog/dotted_address.h"

#include "config/legacy_text.h"

std::optional<uint32_t> ParseDottedAddress(const std::string& text) {
  TextScanner s(text);
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !s.Literal('.')) return std::nullopt;
    const auto n = s.Decimal();
    if (!n) return std::nullopt;
    address = (address << 8) | (static_cast<uint32_t>(*n) & 0xFFu);
  }
  return address;
}

std::string FormatDottedAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
         std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}
