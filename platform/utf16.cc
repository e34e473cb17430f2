/*
 * Converts text between UTF-8 and UTF-16LE bytes. UTF-8 is decoded one code point at a time by
 * NextCodePoint, which turns any malformed sequence into U+FFFD and then moves on by a single
 * byte. Code points above U+FFFF become surrogate pairs, and every unit is stored low byte first.
 * The way back joins surrogate pairs into one code point and writes the UTF-8 through AppendUtf8.
 */
#include "platform/utf16.h"

namespace platform {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    // The code points that reach here are at most U+10FFFF, so the lead byte never goes above
    // 0xF4.
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendUnit(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

// The code point of the UTF-8 sequence at text[i], advancing i past it; U+FFFD (and one
// byte) for a sequence that is cut, overlong, a surrogate or beyond U+10FFFF.
uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(i);
  std::size_t length = 0;
  uint32_t code_point = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text skips only its lead byte, so the bytes after it are
  // decoded again on their own.
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A lead byte followed by a byte that is not a continuation (10xxxxxx) gives U+FFFD, and
    // decoding resumes at that byte.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  // This table is indexed by the sequence length. For example, C0 80 decodes to 0, which is below
  // 0x80, so that overlong NUL is refused.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < kSmallest[length] || code_point > 0x10FFFF || IsHighSurrogate(code_point) ||
      IsLowSurrogate(code_point)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return code_point;
}

}  // namespace

std::vector<uint8_t> Utf8ToUtf16Le(std::string_view text) {
  std::vector<uint8_t> out;
  // Each input byte yields at most two output bytes: four UTF-8 bytes make one surrogate pair, and
  // a stray byte makes one unit. So this reservation is never outgrown.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const uint32_t code_point = NextCodePoint(text, i);
    if (code_point >= 0x10000) {
      // For example, U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its
      // low ten bits, 0x200, give DE00.
      AppendUnit(out, 0xD800 + ((code_point - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      AppendUnit(out, code_point);
    }
  }
  return out;
}

std::string Utf16LeToUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An odd final byte has no partner, so this division drops it.
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&](std::size_t i) {
    return static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const uint32_t unit = unit_at(i);
    // A high surrogate is paired only when a low one follows it. Otherwise it becomes U+FFFD, and
    // the next unit is decoded by itself.
    if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(unit_at(i + 1))) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace platform
