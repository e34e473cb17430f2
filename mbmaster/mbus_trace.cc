/*
 * Writes a trace of Modbus traffic to a size-bounded file, one line per frame or event, and
 * decodes the frames for it. DescribeFrame picks the MBAP, RTU or ASCII decoder by framing kind.
 * Each decoder strips its envelope, checks the frame's length, CRC or LRC, and passes the PDU to
 * DescribePdu. FrameTrace's recorders check the on_ flag, build the decoding and hand it to Write.
 * Write formats the line outside the lock, then under mutex_ rotates if needed and appends. Open,
 * Close and Rotate change fd_, size_ and on_ only with mutex_ held, and Switch toggles the single
 * trace that FromEnvironment builds.
 */
#include "mbmaster/mbus_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "mbmaster/mbus_master.h"
#include "platform/settings.h"
#include "platform/wire_functions.h"

namespace mbus {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Reads the big-endian 16-bit value at `at` and `at + 1`: bytes 0x01 0x2C give 300. The caller
// must first check that both bytes exist.
uint16_t Word(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// "-" stands for no bytes, so that every line has all its fields.
std::string Hex(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "-";
  std::string text;
  // Each byte takes two digits plus a separating space, so three per byte is enough: 0x0A 0xFF
  // gives "0A FF".
  text.reserve(bytes.size() * 3);
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

// Function, then what the function carries; protocol addresses, as on the wire.
std::string DescribePdu(std::span<const uint8_t> pdu, bool request) {
  if (pdu.empty()) return "no function";
  const uint8_t function = pdu[0];
  // The function is shown with the exception bit cleared, so an exception reply names the function
  // it answers.
  std::string text = "fn " + std::to_string(function & ~kExceptionBit);
  const auto data = pdu.subspan(1);
  if ((function & kExceptionBit) != 0) {
    return text + (data.empty() ? " exception (no code)" : " exception " + std::to_string(data[0]));
  }
  const auto words = [&](const char* first, const char* second) {
    // Fewer than four data bytes cannot hold two words, so the text gives the byte count instead.
    if (data.size() < 4) return text + " (" + std::to_string(data.size()) + " data bytes)";
    return text + " " + first + " " + std::to_string(Word(data, 0)) + " " + second + " " +
           std::to_string(Word(data, 2));
  };
  const wire::Function* row = wire::FindFunction(function);
  if (row == nullptr) return text;
  switch (row->form.access) {
    case wire::kRead:
      // A read request carries start and count. Its reply starts with a byte count, and only that
      // count is decoded.
      if (request) return words("start", "count");
      if (data.empty()) return text + " (no byte count)";
      return text + " bytes " + std::to_string(data[0]);
    case wire::kWriteSingle:
      // A write reply echoes the request's two words, so request and reply decode alike.
      return words("address", "value");
    case wire::kWriteMultiple:
      return words("start", "count");
  }
  return text;
}

std::optional<uint8_t> HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

std::string DescribeMbap(std::span<const uint8_t> frame, bool request) {
  if (frame.size() < kMbapHeaderLength) return "short MBAP header";
  // The transaction id is at byte 0, the protocol id at 2, the length at 4 and the unit at 6. The
  // length covers every byte after the first six: a 12-byte frame is ok with protocol id 0 and
  // length 6.
  const std::size_t length = Word(frame, 4);
  const bool ok = Word(frame, 2) == 0 && length == frame.size() - 6;
  return "tid " + std::to_string(Word(frame, 0)) + " unit " + std::to_string(frame[6]) + " " +
         DescribePdu(frame.subspan(kMbapHeaderLength), request) + (ok ? " MBAP ok" : " MBAP bad");
}

std::string DescribeRtu(std::span<const uint8_t> frame, bool request) {
  if (frame.size() < 4) return "short RTU frame";
  const std::size_t body = frame.size() - 2;
  const uint16_t crc = Crc16(frame.first(body));
  // The CRC follows the body, low byte first. In an 8-byte frame the body is 6 bytes, the CRC is
  // bytes 6 and 7, and the PDU passed on is bytes 1 to 5.
  const bool ok = frame[body] == (crc & 0xFF) && frame[body + 1] == (crc >> 8);
  return "unit " + std::to_string(frame[0]) + " " +
         DescribePdu(frame.subspan(1, body - 1), request) + (ok ? " CRC ok" : " CRC bad");
}

std::string DescribeAscii(std::span<const uint8_t> frame, bool request) {
  // A frame is ':', then pairs of hex digits, then CR LF. Its length is 1 + 2n + 2, so an even
  // length cannot be a frame.
  if (frame.size() < 3 || frame[0] != ':' || frame[frame.size() - 2] != '\r' ||
      frame.back() != '\n' || frame.size() % 2 != 1) {
    return "not an ASCII frame";
  }
  std::vector<uint8_t> binary;
  // Pairs are read from byte 1 up to the CR: a 17-byte frame yields seven binary bytes.
  for (std::size_t at = 1; at + 2 < frame.size(); at += 2) {
    const auto high = HexValue(frame[at]);
    const auto low = HexValue(frame[at + 1]);
    if (!high || !low) return "non-hex character in ASCII frame";
    binary.push_back(static_cast<uint8_t>((*high << 4) | *low));
  }
  if (binary.size() < 3) return "short ASCII frame";
  const std::span<const uint8_t> content(binary);
  // The LRC covers every decoded byte except itself. The PDU passed on drops the leading unit byte
  // and the trailing LRC.
  const bool ok = Lrc(content.first(content.size() - 1)) == content.back();
  return "unit " + std::to_string(content[0]) + " " +
         DescribePdu(content.subspan(1, content.size() - 2), request) +
         (ok ? " LRC ok" : " LRC bad");
}

uint64_t MonotonicMicroseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count());
}

std::size_t TraceBytesFromSettings() {
  const platform::SettingChoice choice =
      platform::ChooseSetting("BRUMET_TRACE_BYTES", "trace_size");
  if (!choice.value) return kDefaultTraceBytes;
  const char* text = choice.value->c_str();
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text, &end, 10);
  // An empty value parses as 0, so it is refused just like trailing characters or zero.
  if (*end != '\0' || bytes == 0) {
    std::fprintf(stderr, "BRUMET_TRACE_BYTES=%s is not a positive number of bytes; using %zu\n",
                 text, kDefaultTraceBytes);
    return kDefaultTraceBytes;
  }
  return static_cast<std::size_t>(bytes);
}

// Opens the trace file to append to it. A FIFO would hold the open until a reader came, a
// device would take the frames and a symbolic link would put them elsewhere, so only a
// regular file, or a new one, is opened; `why` tells what stood in the way.
platform::UniqueFd OpenTraceFile(const std::string& path, bool truncate, std::string& why) {
  struct stat status {};
  // A path that lstat cannot find, such as one that does not exist yet, is left for open to
  // create.
  if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    why = S_ISLNK(status.st_mode) ? "it is a symbolic link" : "it is not a regular file";
    return {};
  }
  // O_NOFOLLOW refuses a symbolic link put in place after the lstat, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  platform::UniqueFd fd(::open(path.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                   O_NOCTTY | (truncate ? O_TRUNC : 0),
                               0644));
  if (!fd.valid()) {
    why = std::strerror(errno);
    return fd;
  }
  // Made in its place since the look: a FIFO opens at once without blocking here.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "it is not a regular file";
    return {};
  }
  return fd;
}

}  // namespace

std::string DescribeFrame(const Framing& framing, std::span<const uint8_t> frame, bool request) {
  switch (framing.kind) {
    case FramingKind::kMbap:
      return DescribeMbap(frame, request);
    case FramingKind::kRtu:
      return DescribeRtu(frame, request);
    case FramingKind::kAscii:
      return DescribeAscii(frame, request);
  }
  return {};
}

FrameTrace::FrameTrace(std::string path, std::size_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {
  // Open changes fields that are touched elsewhere only under mutex_, so it is called with the
  // lock held here too. If it fails, the trace stays off and why_ holds the cause.
  const std::lock_guard lock(mutex_);
  Open(false);
}

bool FrameTrace::Open(bool truncate) {
  fd_ = OpenTraceFile(path_, truncate, why_);
  struct stat status {};
  // An existing file's length counts towards max_bytes_, so a restart cannot grow the file past
  // the bound.
  size_ = fd_.valid() && ::fstat(fd_.get(), &status) == 0 ? static_cast<std::size_t>(status.st_size)
                                                          : 0;
  // on_ is set after fd_ and size_, so a caller that sees it true finds the file ready.
  on_ = fd_.valid();
  return fd_.valid();
}

void FrameTrace::Close() {
  // on_ drops first so the recorders stop formatting. Write still checks fd_ for a caller that had
  // already passed usable().
  on_ = false;
  fd_ = {};
}

FrameTrace* FrameTrace::FromEnvironment() {
  // The static is built once, safely even with concurrent first calls. Every later call returns
  // the same pointer, nullptr included, so the settings are read only once.
  static FrameTrace* const trace = []() -> FrameTrace* {
    platform::SettingChoice choice;
    std::size_t max_bytes = kDefaultTraceBytes;
    try {
      choice = platform::ChooseSetting("BRUMET_TRACE", "trace");
      max_bytes = TraceBytesFromSettings();
    } catch (const platform::SettingsError& error) {
      std::fprintf(stderr, "Frame trace off: %s\n", error.what());
      return nullptr;
    }
    if (!choice.value) return nullptr;
    const char* path = choice.value->c_str();
    // Lives as long as the process: masters of static engines trace until its exit.
    auto* opened = new FrameTrace(path, max_bytes);
    // An unusable trace is still returned, so Switch can try the file again later.
    if (!opened->usable()) {
      std::fprintf(stderr, "Frame trace off: cannot open BRUMET_TRACE file %s: %s\n", path,
                   opened->why_.c_str());
    }
    return opened;
  }();
  return trace;
}

int FrameTrace::Switch() {
  FrameTrace* trace = FromEnvironment();
  if (trace == nullptr) {
    std::fprintf(stderr,
                 "Frame trace: no BRUMET_TRACE file is set; set BRUMET_TRACE (or trace in the "
                 "settings file) to the file the frames go to and start again\n");
    return -1;
  }
  const std::lock_guard lock(trace->mutex_);
  // Holding mutex_ lets any line being written finish before the file is closed.
  if (trace->usable()) {
    trace->Close();
    std::fprintf(stderr, "Frame trace off: %s\n", trace->path_.c_str());
    return 0;
  }
  if (!trace->Open(false)) {
    std::fprintf(stderr, "Frame trace off: cannot open BRUMET_TRACE file %s: %s\n",
                 trace->path_.c_str(), trace->why_.c_str());
    return 0;
  }
  std::fprintf(stderr, "Frame trace on: %s (at most %zu bytes, then renamed to %s.1)\n",
               trace->path_.c_str(), trace->max_bytes_, trace->path_.c_str());
  return 1;
}

void FrameTrace::Sent(std::string_view channel, const Framing& framing,
                      std::span<const uint8_t> frame) {
  // This unlocked check skips decoding and formatting entirely while the trace is off.
  if (!usable()) return;
  Write(channel, '>', frame, DescribeFrame(framing, frame, true));
}

void FrameTrace::Received(std::string_view channel, const Framing& framing,
                          std::span<const uint8_t> frame, int verdict) {
  if (!usable()) return;
  std::string decoding = DescribeFrame(framing, frame, false);
  if (verdict != kMbusSuccess) decoding += std::string(" -> ") + MbusErrorText(verdict);
  Write(channel, '<', frame, decoding);
}

void FrameTrace::Stale(std::string_view channel, const Framing& framing,
                       std::span<const uint8_t> frame) {
  if (!usable()) return;
  Write(channel, '<', frame,
        DescribeFrame(framing, frame, false) + " -> stale reply to an earlier request, dropped");
}

void FrameTrace::Dropped(std::string_view channel, std::span<const uint8_t> bytes) {
  if (!usable()) return;
  Write(channel, '<', bytes,
        std::to_string(bytes.size()) + " bytes from before the request, dropped as stale");
}

void FrameTrace::Event(std::string_view channel, std::span<const uint8_t> received,
                       std::string_view what) {
  if (!usable()) return;
  std::string decoding(what);
  // The bytes of an unfinished reply go in the hex field and their count follows the text. With no
  // bytes, Hex shows "-".
  if (!received.empty()) decoding += ", " + std::to_string(received.size()) + " bytes received";
  Write(channel, '!', received, decoding);
}

void FrameTrace::Write(std::string_view channel, char direction, std::span<const uint8_t> bytes,
                       std::string_view decoding) {
  // The line is built before the lock is taken, so formatting does not hold up other masters.
  std::string line = std::to_string(MonotonicMicroseconds());
  line += ' ';
  line += channel;
  line += ' ';
  line += direction;
  line += ' ';
  line += Hex(bytes);
  line += " | ";
  line += decoding;
  line += '\n';
  const std::lock_guard lock(mutex_);
  // Switch or a failed rotation may have closed the file since usable() was read.
  if (!fd_.valid()) return;
  // Rotation comes before the line that would cross the bound. With max_bytes_ 100, size_ 90 and a
  // 20-byte line, the line starts the new file. An empty file is never rotated, so a line longer
  // than the bound is still written.
  if (size_ > 0 && size_ + line.size() > max_bytes_) Rotate();
  // One write per line with O_APPEND: a line is never split by another writer of the file.
  const ssize_t written = ::write(fd_.get(), line.data(), line.size());
  // Only bytes actually written are counted, and a failed write adds nothing.
  if (written > 0) size_ += static_cast<std::size_t>(written);
}

void FrameTrace::Rotate() {
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    // Without a rename the file cannot be bounded: start it afresh instead.
    std::fprintf(stderr, "Frame trace: cannot rename %s to %s: %s\n", path_.c_str(), old.c_str(),
                 std::strerror(errno));
  }
  // Truncating covers a failed rename: the old file is emptied in place. If the open fails, the
  // trace goes off.
  if (!Open(true)) {
    std::fprintf(stderr, "Frame trace off: cannot open %s: %s\n", path_.c_str(), why_.c_str());
  }
}

}  // namespace mbus
