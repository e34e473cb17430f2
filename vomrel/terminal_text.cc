#include "vomrel/terminal_text.h"

#include <cstdio>

namespace vomrel {
namespace {

// Length of the UTF-8 sequence starting at text[i], 0 when the bytes there are none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. E2 82
  // AC gives 0x2 << 12 | 0x02 << 6 | 0x2C = 0x20AC.
  unsigned code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

std::string Escaped(const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      safe += text[i++];
      continue;
    }
    switch (byte) {
      case '\n':
        safe += "\\n";
        ++i;
        continue;
      case '\r':
        safe += "\\r";
        ++i;
        continue;
      case '\t':
        safe += "\\t";
        ++i;
        continue;
      case 0x1B:
        safe += "\\e";
        ++i;
        continue;
      default:
        break;
    }
    // Bytes below 0x80 that reach here are C0 controls or DEL, so they go straight to \xNN.
    const std::size_t length = byte < 0x80 ? 0 : Utf8Length(text, i);
    if (length == 0) {
      safe += Escaped("\\x%02X", byte);
      ++i;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      safe += Escaped("\\u%04X", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      safe.append(text, i, length);
      i += length;
    }
  }
  return safe;
}

}  // namespace vomrel
