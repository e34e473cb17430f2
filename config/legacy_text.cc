/*
 * Implements the legacy line format in layers: TextScanner reproduces scanf field conversions over
 * one line, the Parse and Check functions build on it for each line kind, and LegacyLineReader
 * cuts the raw file into numbered pieces. ReadLegacyText drives the reader, classifies each piece
 * by its first character, stores settings lines and hands command lines to a callback, stopping at
 * the first bad line. ImportLegacyText supplies a callback that turns each command line into a
 * MOD_COMMAND, then copies the gathered settings into the caller's fields whatever the stop.
 */
#include "config/legacy_text.h"

#include <sys/stat.h>

#include <cctype>
#include <limits>

namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Returns the digit's value if it is below base, else -1, so for base 10 the letters a to f are
// rejected while hexadecimal accepts either case.
int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

void TextScanner::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

std::optional<std::pair<bool, uint64_t>> TextScanner::Number(int base, bool allow_hex_prefix) {
  // Works on a local position so that a failed read, even after skipping blanks and a sign, leaves
  // pos_ untouched.
  std::size_t p = pos_;
  while (p < text_.size() && IsSpace(text_[p])) ++p;
  bool negative = false;
  if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
    negative = text_[p] == '-';
    ++p;
  }
  // The 0x prefix is skipped only when a hexadecimal digit follows it; for "0xZ" the prefix stays,
  // the 0 is read as the number and the scan stops at x.
  if (allow_hex_prefix && p + 1 < text_.size() && text_[p] == '0' &&
      (text_[p + 1] == 'x' || text_[p + 1] == 'X') && p + 2 < text_.size() &&
      DigitValue(text_[p + 2], 16) >= 0) {
    p += 2;
  }
  const std::size_t first_digit = p;
  uint64_t value = 0;
  // Once value passes max/16 it is pinned at the maximum, since one more multiply by base (at most
  // 16) could wrap; at or below the cap, value*base+digit stays within 64 bits.
  constexpr uint64_t kCap = std::numeric_limits<uint64_t>::max() / 16;
  for (int d; p < text_.size() && (d = DigitValue(text_[p], base)) >= 0; ++p) {
    value = value > kCap ? std::numeric_limits<uint64_t>::max()
                         : value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (p == first_digit) return std::nullopt;
  pos_ = p;
  return std::make_pair(negative, value);
}

std::optional<int32_t> TextScanner::Decimal() {
  const auto n = Number(10, false);
  if (!n) return std::nullopt;
  // The C library converts through a long and stores the low 32 bits into the int.
  const uint64_t magnitude = n->second;
  // Negative input is negated in 64-bit two's complement before the low 32 bits are kept: "-5"
  // gives 2^64-5, whose low bits 0xFFFFFFFB read as -5.
  const uint64_t bits = n->first ? ~magnitude + 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::optional<uint32_t> TextScanner::Unsigned() {
  const auto n = Number(10, false);
  if (!n) return std::nullopt;
  // As with %u, a sign is accepted and a negative value wraps: "-1" gives 4294967295.
  const uint64_t bits = n->first ? ~n->second + 1 : n->second;
  return static_cast<uint32_t>(bits);
}

std::optional<uint32_t> TextScanner::Hex() {
  const auto n = Number(16, true);
  if (!n) return std::nullopt;
  const uint64_t bits = n->first ? ~n->second + 1 : n->second;
  return static_cast<uint32_t>(bits);
}

// No white space is skipped: in a parameters line "C1,9600,8, N,1" the blank is taken as the
// parity letter, and the following Literal(',') then fails on N.
std::optional<char> TextScanner::Char() {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_++];
}

// find returns npos when no comma follows, which min turns into the end of the text, so the last
// field runs to the end; an immediate comma or the end gives nothing.
std::optional<std::string> TextScanner::UpToComma() {
  const std::size_t end = std::min(text_.find(',', pos_), text_.size());
  if (end == pos_) return std::nullopt;
  std::string field(text_.substr(pos_, end - pos_));
  pos_ = end;
  return field;
}

// Does not skip white space, so "1 ,3,..." fails at the blank after 1.
bool TextScanner::Literal(char c) {
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

LegacyLineKind ClassifyLegacyLine(std::string_view line) {
  // Only the first character counts, so a line starting "Count" is a communication-parameters
  // line, and one starting with a blank or a digit is a command.
  switch (line.empty() ? '\0' : line.front()) {
    case ';':
      return LegacyLineKind::Comment;
    case 'C':
    case 'c':
    case 'P':
    case 'p':
      return LegacyLineKind::CommParams;
    case 'D':
    case 'd':
      return LegacyLineKind::ScanPeriodPoint;
    case 'F':
    case 'f':
      return LegacyLineKind::FailPoint;
    case 'I':
    case 'i':
    case 'S':
    case 's':
      return LegacyLineKind::ScanInterval;
    case 'N':
    case 'n':
      return LegacyLineKind::NoEndOfScan;
    default:
      return LegacyLineKind::Command;
  }
}

std::optional<LegacyCommParams> ParseLegacyCommParams(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // The selecting letter is dropped; fields are copied into p only after all five parse, so a
  // failure leaves no partial result.
  TextScanner s(line.substr(1));
  LegacyCommParams p;
  const auto port = s.Decimal();
  if (!port || !s.Literal(',')) return std::nullopt;
  const auto baud = s.Unsigned();
  if (!baud || !s.Literal(',')) return std::nullopt;
  const auto bits = s.Decimal();
  if (!bits || !s.Literal(',')) return std::nullopt;
  const auto parity = s.Char();
  if (!parity || !s.Literal(',')) return std::nullopt;
  const auto stop = s.Decimal();
  if (!stop) return std::nullopt;
  p.com_port = *port;
  p.baud_rate = *baud;
  p.data_bits = *bits;
  p.parity = *parity;
  p.stop_bits = *stop;
  return p;
}

std::optional<int32_t> LegacyBaudIndex(uint32_t baud_rate) {
  // Same order as the first six entries of kBaudRates, so the index found selects the same rate
  // there.
  constexpr uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400};
  for (int32_t i = 0; i < 6; ++i) {
    if (kRates[i] == baud_rate) return i;
  }
  return std::nullopt;
}

std::optional<int32_t> LegacyParityIndex(char letter) {
  // The loop stops at 5, so the string's terminating zero is never matched, and a zero parity
  // character gives nothing.
  constexpr char kLetters[] = "NOEMS";
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (int32_t i = 0; i < 5; ++i) {
    if (kLetters[i] == upper) return i;
  }
  return std::nullopt;
}

LegacyCommFault CheckLegacyCommParams(const LegacyCommParams& params) {
  if (!LegacyBaudIndex(params.baud_rate)) return LegacyCommFault::BaudRate;
  if (params.data_bits != 7 && params.data_bits != 8) return LegacyCommFault::DataBits;
  if (!LegacyParityIndex(params.parity)) return LegacyCommFault::Parity;
  if (params.stop_bits != 1 && params.stop_bits != 2) return LegacyCommFault::StopBits;
  return LegacyCommFault::None;
}

std::string LegacyCommFaultText(LegacyCommFault fault) {
  switch (fault) {
    case LegacyCommFault::BaudRate:
      return "Bad Baud Rate specification";
    case LegacyCommFault::DataBits:
      return "Bad Data Bits specification";
    case LegacyCommFault::Parity:
      return "Bad Parity specification";
    case LegacyCommFault::StopBits:
      return "Bad Stop Bits specification";
    case LegacyCommFault::None:
      break;
  }
  return "";
}

std::optional<int32_t> ParseLegacyNumber(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // Trailing text after the number is ignored: "D 120 points" gives 120.
  return TextScanner(line.substr(1)).Decimal();
}

std::optional<uint32_t> ParseLegacyUnsignedNumber(std::string_view line) {
  if (line.empty()) return std::nullopt;
  return TextScanner(line.substr(1)).Unsigned();
}

std::optional<LegacyCommandLine> ParseLegacyCommandLine(std::string_view line) {
  // Example: "1,3,40001 ,10,100" gives slave 1, code 3, register text "40001 " with its blank,
  // count 10 and point 100; anything after the point, such as the line feed, is ignored.
  TextScanner s(line);
  const auto slave = s.Decimal();
  if (!slave || !s.Literal(',')) return std::nullopt;
  const auto code = s.Decimal();
  if (!code || !s.Literal(',')) return std::nullopt;
  auto reg = s.UpToComma();
  if (!reg) return std::nullopt;
  s.SkipSpace();
  if (!s.Literal(',')) return std::nullopt;
  const auto count = s.Decimal();
  if (!count || !s.Literal(',')) return std::nullopt;
  const auto point = s.Decimal();
  if (!point) return std::nullopt;
  return LegacyCommandLine{*slave, *code, std::move(*reg), *count, *point};
}

bool LegacyRegisterIsHex(std::string_view register_text) {
  return !register_text.empty() && (register_text.back() == 'H' || register_text.back() == 'h');
}

// Hexadecimal reading stops at the H suffix, so "1AH" gives 0x1A; results are cut to 16 bits, so
// "70000" gives 4464 and "-1" gives 65535.
uint16_t LegacyRegisterValue(std::string_view register_text) {
  TextScanner s(register_text);
  if (LegacyRegisterIsHex(register_text)) return static_cast<uint16_t>(s.Hex().value_or(0));
  return static_cast<uint16_t>(s.Decimal().value_or(0));
}

std::string LegacyLineForMessage(std::string_view line) {
  std::string text;
  text.reserve(line.size());
  for (char c : line) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  return text;
}

std::optional<LegacyLineReader> LegacyLineReader::Open(const std::string& path) {
  struct stat st {};
  // A directory is refused before fopen, so only other paths reach the reader; binary mode keeps
  // carriage returns, which Next pairs with line feeds itself.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  return LegacyLineReader(f);
}

std::optional<std::string> LegacyLineReader::Next() {
  std::FILE* f = file_.get();
  std::string piece;
  // end_of_text_ latches, so after a Ctrl-Z every later call returns nothing without reading; the
  // text before the Ctrl-Z is still returned as the last piece.
  while (!end_of_text_ && piece.size() < kMaxPiece) {
    int c = std::getc(f);
    if (c == EOF) break;
    if (c == kEndOfText) {
      end_of_text_ = true;
      break;
    }
    // A carriage return and line feed become one line feed; a lone carriage return stays in the
    // piece and the character after it is pushed back for the next read.
    if (c == '\r') {
      const int next = std::getc(f);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, f);
      }
    }
    piece.push_back(static_cast<char>(c));
    // A piece ends at its line feed or at 119 characters: a 300-character line with its line feed
    // comes out as pieces of 119, 119 and 62 plus the line feed, numbered as three lines.
    if (c == '\n') break;
  }
  if (piece.empty()) return std::nullopt;
  ++line_number_;
  const auto zero = piece.find('\0');
  // The truncation comes after the count, so a piece holding only a zero byte and a line feed
  // still takes a number and comes back empty, which classifies as a command.
  if (zero != std::string::npos) piece.resize(zero);
  return piece;
}

bool LegacyLineReader::ReadFailed() const {
  return std::ferror(file_.get()) != 0;
}

std::optional<int32_t> ImportFunctionIndex(int32_t code) {
  // Codes 22 and 23, like any other code outside these ranges, give nothing, so the import refuses
  // them as unsupported functions.
  if (code >= 1 && code <= 9) return code - 1;
  if (code >= 16 && code <= 21) return code - 10;
  return std::nullopt;
}

LegacyReadStop ReadLegacyText(
    const std::string& path, LegacySettingLines& settings,
    const std::function<bool(const LegacyCommandLine& command, uint32_t line_number)>& command) {
  using Cause = LegacyReadStop::Cause;
  auto reader = LegacyLineReader::Open(path);
  if (!reader) {
    LegacyReadStop cannot_open;
    cannot_open.cause = Cause::CannotOpen;
    return cannot_open;
  }
  const auto stop = [&reader](Cause cause, std::string line,
                              LegacyCommFault fault = LegacyCommFault::None) {
    return LegacyReadStop{cause, fault, reader->LineNumber(), std::move(line)};
  };
  while (auto line = reader->Next()) {
    switch (ClassifyLegacyLine(*line)) {
      case LegacyLineKind::Comment:
        break;
      case LegacyLineKind::CommParams: {
        const auto params = ParseLegacyCommParams(*line);
        if (!params) return stop(Cause::BadCommParams, std::move(*line));
        if (const LegacyCommFault fault = CheckLegacyCommParams(*params);
            fault != LegacyCommFault::None) {
          return stop(Cause::BadCommValue, std::move(*line), fault);
        }
        settings.comm = params;
        break;
      }
      case LegacyLineKind::ScanPeriodPoint:
        if (const auto point = ParseLegacyNumber(*line)) settings.scan_period_point = point;
        break;
      case LegacyLineKind::FailPoint:
        if (const auto point = ParseLegacyNumber(*line)) settings.fail_point = point;
        break;
      case LegacyLineKind::ScanInterval:
        if (const auto ms = ParseLegacyUnsignedNumber(*line)) settings.scan_interval = ms;
        break;
      case LegacyLineKind::NoEndOfScan:
        settings.no_end_of_scan = true;
        break;
      case LegacyLineKind::Command: {
        const auto parsed = ParseLegacyCommandLine(*line);
        if (!parsed) return stop(Cause::BadBlock, std::move(*line));
        if (!command(*parsed, reader->LineNumber())) {
          return stop(Cause::CommandRefused, std::move(*line));
        }
        break;
      }
    }
  }
  // A read error part-way would otherwise pass for the end of the file.
  if (reader->ReadFailed()) return stop(Cause::ReadFailed, {});
  return {};
}

namespace {

void TakeImportSettings(const LegacySettingLines& lines, LegacyImportSettings& settings) {
  if (lines.comm) {
    settings.ComPort = lines.comm->com_port;
    // comm holds only parameters that passed CheckLegacyCommParams, so both lookups succeed and
    // data_bits minus 7 and stop_bits minus 1 give index 0 or 1.
    settings.BaudIndex = *LegacyBaudIndex(lines.comm->baud_rate);
    settings.DataBitsIndex = lines.comm->data_bits - 7;
    settings.ParityIndex = *LegacyParityIndex(lines.comm->parity);
    settings.StopBitsIndex = lines.comm->stop_bits - 1;
  }
  settings.ScanPeriodPoint = lines.scan_period_point.value_or(settings.ScanPeriodPoint);
  settings.FailPoint = lines.fail_point.value_or(settings.FailPoint);
  if (lines.scan_interval) settings.ScanInterval = static_cast<int32_t>(*lines.scan_interval);
  // SignalEOS is only ever cleared here, so without an N line it keeps the caller's value, 1 by
  // default.
  if (lines.no_end_of_scan) settings.SignalEOS = 0;
}

}  // namespace

LegacyImportResult ImportLegacyText(const std::string& path, LegacyImportSettings& settings,
                                    std::vector<MOD_COMMAND>& commands) {
  using Outcome = LegacyImportResult::Outcome;
  using Cause = LegacyReadStop::Cause;
  // Written by the callback when it refuses a code; a CommandRefused stop arises only from that
  // refusal, so the message built for it below has this code.
  int32_t unsupported_code = 0;
  LegacySettingLines lines;
  const LegacyReadStop stop =
      ReadLegacyText(path, lines, [&](const LegacyCommandLine& cmd, uint32_t) {
        const auto function = ImportFunctionIndex(cmd.code);
        if (!function) {
          unsupported_code = cmd.code;
          return false;
        }
        MOD_COMMAND c;
        // The file's slave number becomes the Address text and SlaveID is set to 1; Register keeps
        // the text as written, H suffix and trailing blanks included.
        c.Address = std::to_string(cmd.slave);
        c.SlaveID = 1;
        c.Function = *function;
        c.Count = cmd.count;
        c.DatabasePoint = cmd.point;
        c.FailPoint = 0;
        c.FloatType = 0;
        c.RegisterIsHex = LegacyRegisterIsHex(cmd.register_text) ? 1 : 0;
        c.Register = cmd.register_text;
        // Commands are appended as they are read, so those before a stopping line stay in the
        // vector.
        commands.push_back(std::move(c));
        return true;
      });
  // The lines before a stop keep what they gave.
  TakeImportSettings(lines, settings);
  const std::string line_number = std::to_string(stop.line_number);
  switch (stop.cause) {
    case Cause::None:
      return {};
    case Cause::CannotOpen:
    // A read error part-way is reported with the same outcome and text as a file that cannot be
    // opened.
    case Cause::ReadFailed:
      return {Outcome::CannotOpen, "Import Error: File could not be opened"};
    case Cause::BadCommParams:
      return {Outcome::BadLine, "Import Error: Bad Communications parameters in file"};
    case Cause::BadCommValue:
      return {Outcome::BadLine, "Import Error: " + LegacyCommFaultText(stop.fault)};
    case Cause::BadBlock:
      return {Outcome::BadLine, "Import Error: Bad block at line " + line_number};
    case Cause::CommandRefused:
      break;
  }
  return {Outcome::UnsupportedFunction, "Import Error: Unsupported function " +
                                            std::to_string(unsupported_code) + " at line " +
                                            line_number};
}
