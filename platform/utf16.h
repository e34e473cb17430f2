// UTF-16LE texts met in Windows files (wide counted texts, regedit exports) turned into
// UTF-8, the system code page here.
#ifndef PLATFORM_UTF16_H_
#define PLATFORM_UTF16_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Converts whole 16-bit units; a trailing odd byte is not a unit and is left out. An
// unpaired surrogate becomes U+FFFD, as Windows converts it.
std::string Utf16LeToUtf8(std::span<const uint8_t> bytes);

// The way back, for files written in the encoding they were found in. A byte that does not
// belong to a well-formed UTF-8 sequence becomes U+FFFD.
std::vector<uint8_t> Utf8ToUtf16Le(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_UTF16_H_
