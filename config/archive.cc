/*
 * Reads and writes little-endian int32 values and length-prefixed texts over bytes held in memory.
 * Every read goes through Take, which checks the remaining size before it hands out a subspan and
 * advances the shared offset, so a truncated or oversized item throws ArchiveEof instead of
 * reading past the end. The reader follows the prefix's escape steps and the wide marker, while
 * the writer emits only narrow texts with the shortest prefix.
 */
#include "config/archive.h"

#include "platform/utf16.h"

namespace {

// Length prefix values that announce a longer prefix or a wide text.
constexpr uint8_t kByteEscape = 0xFF;
constexpr uint16_t kWideMarker = 0xFFFE;
constexpr uint16_t kWordEscape = 0xFFFF;
constexpr uint32_t kDwordEscape = 0xFFFFFFFF;
// Longest text a 64-bit prefix may state.
constexpr uint64_t kMaxTextLength = 0x7FFFFFFF;

// Assembles sizeof(T) bytes lowest first, so bytes 01 02 read as uint16_t give 0x0201; Take has
// already made sure the bytes are there.
template <typename T>
T Little(std::span<const uint8_t> bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{bytes[i]} << (8 * i));
  return value;
}

// Checks that count bytes are there before handing them out.
std::span<const uint8_t> Take(std::span<const uint8_t> all, std::size_t& offset, uint64_t count,
                              const char* what) {
  // Compares count with what remains rather than computing offset + count, so a huge 64-bit count
  // cannot wrap around; offset never exceeds the size.
  if (count > all.size() - offset) {
    throw ArchiveEof("unexpected end of file: " + std::string(what) + " of " +
                     std::to_string(count) + " bytes at offset " + std::to_string(offset) +
                     " runs past the end (" + std::to_string(all.size()) + " bytes)");
  }
  const auto taken = all.subspan(offset, static_cast<std::size_t>(count));
  offset += static_cast<std::size_t>(count);
  return taken;
}

}  // namespace

int32_t ArchiveReader::ReadInt32() {
  return static_cast<int32_t>(Little<uint32_t>(Take(bytes_, offset_, 4, "int32")));
}

std::string ArchiveReader::ReadText() {
  // The prefix grows in steps (1, 3, 7, 15 bytes); FF FE FF switches to 16-bit characters
  // and starts the prefix over, so a second FFFE after it is an ordinary 16-bit length.
  bool wide = false;
  // A 300-byte body comes as FF 2C 01: the byte FF escapes to the word 0x012C, which is 300. FF FE
  // FF 05 followed by 10 bytes is a wide text of five UTF-16 units.
  uint64_t length = Little<uint8_t>(Take(bytes_, offset_, 1, "text length"));
  if (length == kByteEscape) {
    uint16_t word = Little<uint16_t>(Take(bytes_, offset_, 2, "text length"));
    if (word == kWideMarker) {
      wide = true;
      length = Little<uint8_t>(Take(bytes_, offset_, 1, "text length"));
      if (length == kByteEscape) word = Little<uint16_t>(Take(bytes_, offset_, 2, "text length"));
    }
    if (length == kByteEscape) {
      length = word;
      if (word == kWordEscape) {
        length = Little<uint32_t>(Take(bytes_, offset_, 4, "text length"));
        if (length == kDwordEscape) {
          length = Little<uint64_t>(Take(bytes_, offset_, 8, "text length"));
          // Bounding the length here keeps 2 * length for a wide text far from overflow before
          // Take checks it against the bytes.
          if (length > kMaxTextLength) {
            throw ArchiveEof("text length " + std::to_string(length) + " before offset " +
                             std::to_string(offset_) + " is too large");
          }
        }
      }
    }
  }
  // A wide length counts 16-bit units, so the body takes twice as many bytes.
  const auto body = Take(bytes_, offset_, wide ? 2 * length : length, "text");
  if (wide) return platform::Utf16LeToUtf8(body);
  return std::string(body.begin(), body.end());
}

void ArchiveWriter::WriteInt32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  // Two's complement bits, lowest byte first; -1 becomes FF FF FF FF.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void ArchiveWriter::WriteText(std::string_view text) {
  const uint64_t length = text.size();
  auto put = [this](uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // An escape value is never written as a length at its own size: 255 moves to the word form, and
  // 0xFFFE or 0xFFFF move to the 4-byte form. This way the reader never mistakes a length for the
  // wide marker or an escape.
  if (length < kByteEscape) {
    put(length, 1);
  } else {
    put(kByteEscape, 1);
    if (length < kWideMarker) {
      put(length, 2);
    } else {
      put(kWordEscape, 2);
      if (length < kDwordEscape) {
        put(length, 4);
      } else {
        put(kDwordEscape, 4);
        put(length, 8);
      }
    }
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}
