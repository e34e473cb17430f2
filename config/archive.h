// Little-endian archive items of the configuration and map files: int32 values and
// counted texts (1-, 3-, 7- or 15-byte length prefix; the FF FE FF marker introduces a
// UTF-16LE text, converted to UTF-8 on reading).
#ifndef CONFIG_ARCHIVE_H_
#define CONFIG_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The bytes ran out before an item was complete, or a stated length is impossible.
class ArchiveEof : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads items from bytes held in memory. Every read checks that its bytes are there
// before it reads them and never allocates from an unchecked length.
class ArchiveReader {
 public:
  explicit ArchiveReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int32_t ReadInt32();
  std::string ReadText();
  std::size_t Offset() const { return offset_; }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t offset_ = 0;
};

class ArchiveWriter {
 public:
  void WriteInt32(int32_t value);
  void WriteText(std::string_view text);  // shortest length prefix that fits
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

#endif  // CONFIG_ARCHIVE_H_
