/*
 * Escapes text for HTML in one pass: ASCII bytes are mapped one by one, and each byte at or above
 * 0x80 starts a check for a valid UTF-8 sequence, which is copied whole when valid.
 */
#include "web/html.h"

namespace web {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that starts at `i`, 0 when it is no valid one.
size_t SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned min_second = 0x80, max_second = 0xBF;
  // The ranges exclude overlong forms (leads C0 and C1, and E0 or F0 with a low second byte) and
  // code points past the four-byte limit (F4 with a high second byte, F5 and up).
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string Html(const std::string& text) {
  std::string html;
  html.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = SequenceLength(text, i);
      // Only the lead byte is replaced and the next byte is checked afresh, so a truncated E2 82
      // at the end gives two replacements, the continuation byte failing as a lead.
      if (length == 0) {
        html += kReplacement;
        ++i;
      } else {
        html.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      case '\t':
      case '\n':
        html += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          html += kReplacement;
        } else {
          html += static_cast<char>(c);
        }
    }
    ++i;
  }
  return html;
}

}  // namespace web
