// The line format of legacy .RTU text configurations and the one loop that reads a file's
// lines, shared by the driver's reader (driver/legacy_reader) and the configuration
// program's importer, and the importer itself.
//
// A file is read in pieces of at most 119 characters, as a 120-byte line buffer takes
// them: the rest of a longer line is a further line with its own number. Each line's
// first character selects its kind; the fields follow the C library's scanning rules
// (%d, %u and %x skip white space and take an optional sign, %c takes exactly one
// character, %[^,] takes everything up to the next comma).
#ifndef CONFIG_LEGACY_TEXT_H_
#define CONFIG_LEGACY_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modbus_conf.h"

// Reads numbers and fields from a text as the C library's scanf conversions do. Each
// read either consumes what it matched or fails and leaves the position unchanged.
class TextScanner {
 public:
  explicit TextScanner(std::string_view text) : text_(text) {}

  std::optional<int32_t> Decimal();        // %d
  std::optional<uint32_t> Unsigned();      // %u
  std::optional<uint32_t> Hex();           // %x, with an optional 0x prefix
  std::optional<char> Char();              // %c
  std::optional<std::string> UpToComma();  // %[^,]: at least one character
  bool Literal(char c);                    // an ordinary character of the format
  void SkipSpace();                        // a blank in the format: any white space

  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  // Optional white space and sign, then digits of `base`; the magnitude saturates.
  std::optional<std::pair<bool, uint64_t>> Number(int base, bool allow_hex_prefix);

  std::string_view text_;
  std::size_t pos_ = 0;
};

enum class LegacyLineKind {
  Comment,          // ;
  CommParams,       // C c P p
  ScanPeriodPoint,  // D d
  FailPoint,        // F f
  ScanInterval,     // I i S s
  NoEndOfScan,      // N n
  Command,          // anything else, an empty line included
};

LegacyLineKind ClassifyLegacyLine(std::string_view line);

// "%d,%u,%d,%c,%d" after the first character of a communication-parameters line.
struct LegacyCommParams {
  int32_t com_port = 0;
  uint32_t baud_rate = 0;
  int32_t data_bits = 0;
  char parity = 0;
  int32_t stop_bits = 0;
};
std::optional<LegacyCommParams> ParseLegacyCommParams(std::string_view line);

// The first check a parsed communication-parameters line fails, in the readers' order.
enum class LegacyCommFault { None, BaudRate, DataBits, Parity, StopBits };
LegacyCommFault CheckLegacyCommParams(const LegacyCommParams& params);
// What the readers say about a fault after their own prefix ("Modbus: ", "Import Error: "),
// e.g. "Bad Baud Rate specification"; empty for None.
std::string LegacyCommFaultText(LegacyCommFault fault);
// Index into the baud list for 1200 ... 38400 (a legacy file cannot name 62500).
std::optional<int32_t> LegacyBaudIndex(uint32_t baud_rate);
// N, O, E, M, S in either case give 0 to 4.
std::optional<int32_t> LegacyParityIndex(char letter);

// "%d" and "%u" after the first character of a D, F, I or S line.
std::optional<int32_t> ParseLegacyNumber(std::string_view line);
std::optional<uint32_t> ParseLegacyUnsignedNumber(std::string_view line);

// The whole line read as "%d,%d,%[^,] ,%d,%d".
struct LegacyCommandLine {
  int32_t slave = 0;
  int32_t code = 0;           // the driver's runtime code
  std::string register_text;  // as written, trailing blanks included
  int32_t count = 0;
  int32_t point = 0;
};
std::optional<LegacyCommandLine> ParseLegacyCommandLine(std::string_view line);

// A register text is hexadecimal when its last character is H or h.
bool LegacyRegisterIsHex(std::string_view register_text);
// The register number a text names (hexadecimal or decimal, low 16 bits), 0 when the
// text holds no number.
uint16_t LegacyRegisterValue(std::string_view register_text);

// The line's text with every carriage return and line feed removed, for messages.
std::string LegacyLineForMessage(std::string_view line);

// Reads a legacy file in 119-character pieces. Carriage return and line feed pairs count
// as one line end, as a text-mode read on the original platform sees them; a piece keeps
// its line feed. A zero byte ends the piece's text, as it ends a C string. A Ctrl-Z
// (0x1A) ends the file, as it does for that text-mode read: DOS editors put one after the
// last line, and nothing after it is read.
class LegacyLineReader {
 public:
  // Empty when the file cannot be opened for reading.
  static std::optional<LegacyLineReader> Open(const std::string& path);

  // The next piece, or nothing at the end of the file or on a read error.
  std::optional<std::string> Next();
  // Number of the piece last returned, counting from 1.
  uint32_t LineNumber() const { return line_number_; }
  bool ReadFailed() const;

  static constexpr std::size_t kMaxPiece = 119;
  static constexpr int kEndOfText = 0x1A;

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit LegacyLineReader(std::FILE* file) : file_(file) {}

  std::unique_ptr<std::FILE, Closer> file_;
  uint32_t line_number_ = 0;
  bool end_of_text_ = false;  // a Ctrl-Z was read
};

// What the settings lines of a file gave; a setting no line gave (or whose number did not
// parse) stays empty, and the consumer keeps its own value for it.
struct LegacySettingLines {
  std::optional<LegacyCommParams> comm;  // the last communication-parameters line, checked
  std::optional<int32_t> scan_period_point;
  std::optional<int32_t> fail_point;
  std::optional<uint32_t> scan_interval;  // ms
  bool no_end_of_scan = false;            // an N line was read
};

// Where and why a reading ended before the end of the file.
struct LegacyReadStop {
  enum class Cause {
    None,            // read to the end
    CannotOpen,      // no file to read
    ReadFailed,      // a read error after `line_number` lines
    BadCommParams,   // a communication-parameters line whose fields do not parse
    BadCommValue,    // one whose value `fault` names is not accepted
    BadBlock,        // a command line whose fields do not parse
    CommandRefused,  // the consumer refused the command line
  };
  Cause cause = Cause::None;
  LegacyCommFault fault = LegacyCommFault::None;
  uint32_t line_number = 0;  // of the line that stopped the reading
  std::string line;          // that line as read
};

// The one reading loop over a legacy file: settings lines go into `settings`, each command
// line to `command` with its line number, in file order; a `command` that returns false
// stops the reading. The first bad line stops it too; what the lines before it gave stays.
LegacyReadStop ReadLegacyText(
    const std::string& path, LegacySettingLines& settings,
    const std::function<bool(const LegacyCommandLine& command, uint32_t line_number)>& command);

// The settings an import can set, taken from and given back to the program's fields.
// Unless given, those of File -> New, with the end-of-scan signal that an import turns on.
struct LegacyImportSettings {
  int32_t ComPort = NewSettings().ComPort;
  int32_t BaudIndex = NewSettings().BaudIndex;
  int32_t DataBitsIndex = NewSettings().DataBitsIndex;
  int32_t ParityIndex = NewSettings().ParityIndex;
  int32_t StopBitsIndex = NewSettings().StopBitsIndex;
  int32_t ScanPeriodPoint = NewSettings().ScanPeriodPoint;
  int32_t FailPoint = NewSettings().FailPoint;
  int32_t ScanInterval = NewSettings().ScanInterval;
  int32_t SignalEOS = 1;
};

struct LegacyImportResult {
  enum class Outcome {
    Complete,
    CannotOpen,
    BadLine,              // a bad communications line or a bad block
    UnsupportedFunction,  // the function code names no kind the program knows
  };
  Outcome outcome = Outcome::Complete;
  std::string message;  // the message to show, empty when complete
};

// The function index for a runtime code: 1 to 9 give 0 to 8, 16 to 21 give 6 to 11.
std::optional<int32_t> ImportFunctionIndex(int32_t code);

// Reads a legacy text file into `settings` and appends one command per command line.
// A stop leaves what the lines before the failing one gave.
LegacyImportResult ImportLegacyText(const std::string& path, LegacyImportSettings& settings,
                                    std::vector<MOD_COMMAND>& commands);

#endif  // CONFIG_LEGACY_TEXT_H_
