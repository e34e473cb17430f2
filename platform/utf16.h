// UTF-16LE texts met in Windows files (wide counted texts, regedit exports) turned into
// UTF-8, the system code page here.
#ifndef PLATFORM_UTF16_H_
#define PLATFORM_UTF16_H_

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Converts whole 16-bit units; a trailing odd byte is not a unit and is left out. An
// unpaired surrogate becomes U+FFFD, as Windows converts it.
std::string Utf16LeToUtf8(std::span<const uint8_t> bytes);

}  // namespace platform

#endif  // PLATFORM_UTF16_H_
