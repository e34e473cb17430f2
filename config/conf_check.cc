/*
 * Checks a MODBUSConf in three passes. CheckConfiguration runs a Checker over the global settings
 * and then each in-use row. Its two Add overloads append a ConfProblem only when a rule returns a
 * message or a condition fails. CheckWarnings looks for values that pass those checks yet will
 * misbehave: serial settings the line refuses, decimal registers in the 4xxxx/3xxxx style,
 * overlapping claimed point blocks built by PointRanges, fail points inside blocks, and texts
 * holding U+FFFD. FormatLosses saves the record in the variant the path selects, reads it back,
 * and uses Compare to report each field that changed.
 */
#include "config/conf_check.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <type_traits>

#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "config/protocol_kind.h"

namespace {

constexpr std::size_t kMaxRegisterText = 31;
// Inclusive upper bound of the range ScanPeriodPointProblem accepts; 0 is the lower bound.
constexpr int32_t kScanPeriodPointMax = 10000;
// The driver's runtime table holds points and registers in 16 bits.
constexpr int64_t kLargestRuntimeNumber = 65535;
// Takes int64_t so int32 fields and wider derived values such as count times factor print alike in
// decimal, with a minus sign for negatives.
std::string Number(int64_t value) {
  return std::to_string(value);
}

// Four decimal numbers 0 to 255 separated by dots, without leading zeros: what the address
// control shows and stores unchanged, and what the socket layer reads as written.
bool IsDottedAddress(std::string_view text) {
  int parts = 0;
  std::size_t p = 0;
  while (true) {
    const std::size_t first = p;
    int value = 0;
    // Reading at most three digits keeps value at or below 999, so it cannot overflow. A fourth
    // digit, as in "1234.1.1.1", stops the loop and then fails the dot test.
    while (p < text.size() && p - first < 3 && std::isdigit(static_cast<unsigned char>(text[p]))) {
      value = value * 10 + (text[p++] - '0');
    }
    const std::size_t digits = p - first;
    if (digits == 0 || value > 255 || (digits > 1 && text[first] == '0')) return false;
    if (++parts == 4) return p == text.size();
    if (p == text.size() || text[p] != '.') return false;
    ++p;
  }
}

// Digits only, as the editor's address field takes them, naming a slave 0 to 255.
bool IsSlaveAddress(std::string_view text) {
  // The length limit keeps value at or below 999 before the range test. Unlike the dotted form,
  // leading zeros pass here, so "007" is slave 7, while "" and "0255" fail.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// Borrows the record for its lifetime and collects problems in the order the checks run. Run hands
// the list out by moving it, and CheckConfiguration builds a fresh Checker for each call.
class Checker {
 public:
  explicit Checker(const MODBUSConf& conf) : conf_(conf) {}

  std::vector<ConfProblem> Run() {
    Globals();
    for (int row = 0; row < MODBUSConf::kCommandRows; ++row) {
      const MOD_COMMAND& command = conf_.Commands[static_cast<std::size_t>(row)];
      // Rows that are not in use are skipped entirely, so their fields may hold any value without
      // a problem.
      if (command.InUse()) Row(row, command);
    }
    return std::move(problems_);
  }

 private:
  // The first overload takes a rule's own message unchanged. The second receives a message built
  // in advance, even when the condition passes, and keeps it only if `fails` is true.
  void Add(int row, const char* field, std::optional<std::string> message) {
    if (message) problems_.push_back({row, field, std::move(*message)});
  }
  void Add(int row, const char* field, bool fails, std::string message) {
    if (fails) problems_.push_back({row, field, std::move(message)});
  }

  // An index into one of the value lists that the window shows as a drop-down list.
  void ListIndex(const char* field, int32_t index, std::size_t size) {
    // The negative test comes before the cast so that -1 cannot wrap to a huge size_t. Example:
    // DataBitsIndex 2 with size 2 gives "DataBitsIndex 2 names no entry of its list (0 to 1)".
    Add(-1, field, index < 0 || static_cast<std::size_t>(index) >= size,
        std::string(field) + " " + Number(index) + " names no entry of its list (0 to " +
            Number(static_cast<int64_t>(size) - 1) + ")");
  }

  void Globals() {
    const int32_t protocol = conf_.Protocol;
    const bool serial = IsSerialProtocol(protocol);
    Add(-1, "Protocol", protocol != kProtocolTcp && !serial,
        "Protocol " + Number(protocol) + " is not 0 (TCP), 1 (RTU) or 2 (ASCII)");
    Add(-1, "ComPort", serial && conf_.ComPort < 1,
        "ComPort " + Number(conf_.ComPort) + " names no serial port (1 is COM1)");
    // When the driver's notice applies, which is only for a serial protocol with an index whose
    // baud rate is 0, it replaces the range message so the index is reported once. For TCP the
    // list range is still checked.
    if (const auto notice = BaudIndexNotice(protocol, conf_.BaudIndex)) {
      Add(-1, "BaudIndex", notice);
    } else {
      ListIndex("BaudIndex", conf_.BaudIndex, kBaudRates.size());
    }
    ListIndex("DataBitsIndex", conf_.DataBitsIndex, 2);
    ListIndex("StopBitsIndex", conf_.StopBitsIndex, 2);
    ListIndex("ParityIndex", conf_.ParityIndex, kParityNames.size());
    Add(-1, "ScanInterval", conf_.ScanInterval < 0,
        "ScanInterval " + Number(conf_.ScanInterval) + " ms is below 0");
    Add(-1, "FailPoint", conf_.FailPoint < 0,
        "FailPoint " + Number(conf_.FailPoint) + " is below 0 (0 is none)");
    Add(-1, "ScanPeriodPoint", ScanPeriodPointProblem(conf_.ScanPeriodPoint));
    Add(-1, "SignalEOS", conf_.SignalEOS != 0 && conf_.SignalEOS != 1,
        "SignalEOS " + Number(conf_.SignalEOS) + " is not 0 or 1");
    // An empty IP address passes; any other text must be a strict dotted IPv4 address.
    Add(-1, "IPAddress", !conf_.IPAddress.empty() && !IsDottedAddress(conf_.IPAddress),
        "IPAddress \"" + conf_.IPAddress + "\" is not an IPv4 address such as 192.168.0.10");
    Add(-1, "NetworkPort",
        protocol == kProtocolTcp && (conf_.NetworkPort < 1 || conf_.NetworkPort > 65535),
        "NetworkPort " + Number(conf_.NetworkPort) + " is outside 1 to 65535");
  }

  void Row(int row, const MOD_COMMAND& c) {
    // Under TCP the row's Address is the device's IP and SlaveID must fit one byte. Under a serial
    // protocol, Address holds the slave number as digits and SlaveID is not checked.
    if (conf_.Protocol == kProtocolTcp) {
      Add(row, "Address", !IsDottedAddress(c.Address),
          "IP address \"" + c.Address + "\" is not an IPv4 address such as 192.168.0.10");
      Add(row, "SlaveID", c.SlaveID < 0 || c.SlaveID > 255,
          "SlaveID " + Number(c.SlaveID) + " is outside 0 to 255");
    } else {
      Add(row, "Address", !IsSlaveAddress(c.Address),
          "Address \"" + c.Address + "\" is not a slave address 0 to 255");
    }
    const FunctionKindInfo* kind = FindFunctionKind(c.Function);
    Add(row, "Function", UnsupportedFunctionNotice(row, c.Function));
    Add(row, "Count", CountProblem(c.Count));
    // The count is widened to 64 bits before multiplying, so Count 2000000000 with factor 2 cannot
    // overflow int32. Example: Count 100 with factor 2 is checked as 200 against the driver code's
    // limit. Kinds with factor 0 skip this check.
    if (kind != nullptr && kind->count_factor > 0) {
      Add(row, "Count",
          TransferCountNotice(row, kind->driver_code, int64_t{c.Count} * kind->count_factor));
    }
    Add(row, "DatabasePoint", c.DatabasePoint > kLargestRuntimeNumber,
        "DatabasePoint " + Number(c.DatabasePoint) + " is above 65535");
    Add(row, "FailPoint", c.FailPoint < 0 || c.FailPoint > kLargestRuntimeNumber,
        "FailPoint " + Number(c.FailPoint) + " is outside 0 (none) to 65535");
    Add(row, "FloatType", c.FloatType < 0 || c.FloatType >= kFloatTypeCount,
        "FloatType " + Number(c.FloatType) + " names no byte order (0 to 7)");
    Add(row, "RegisterIsHex", c.RegisterIsHex != 0 && c.RegisterIsHex != 1,
        "RegisterIsHex " + Number(c.RegisterIsHex) + " is not 0 or 1");
    // An unreadable or too long text gets this one problem, and the flag comparison below is
    // skipped for it.
    const auto text_problem = RegisterTextProblem(c.Register);
    Add(row, "Register", text_problem);
    // The number the driver takes, read as the flag says.
    const long start = RegisterNumber(c.Register, c.RegisterIsHex);
    // The editor sets the flag from the text's last character, EDIT leaves it as it was.
    const long typed = RegisterNumber(c.Register, LegacyRegisterIsHex(c.Register) ? 1 : 0);
    // Compares the number read with the stored flag against the number read with the base that the
    // text's last character implies. A difference means the driver would ask for a register other
    // than the one the text names.
    Add(row, "RegisterIsHex", !text_problem && typed != start,
        "RegisterIsHex " + Number(c.RegisterIsHex) + " does not match Register \"" + c.Register +
            "\": the driver reads register " + Number(start) + ", the text names " + Number(typed));
    // When start's low 16 bits are zero, the driver's notice replaces the range message, so a
    // start of 0 is reported once in the driver's words.
    if (const auto notice = StartRegisterNotice(row, start)) {
      Add(row, "Register", notice);
    } else {
      Add(row, "Register", start < 0 || start > kLargestRuntimeNumber,
          "Register \"" + c.Register + "\" names " + Number(start) + ", outside 1 to 65535");
    }
  }

  const MODBUSConf& conf_;
  std::vector<ConfProblem> problems_;
};

// The database points a used row's block covers, as the driver counts them.
struct PointRange {
  int row;
  int64_t first;
  int64_t last;  // below first for a block of no points
  bool claimed;  // the driver claims them for the row at start-up
};

// Only in-use rows with a known function kind get a range, so unknown kinds never count toward
// overlap or fail point warnings.
std::vector<PointRange> PointRanges(const MODBUSConf& conf) {
  std::vector<PointRange> ranges;
  for (int row = 0; row < MODBUSConf::kCommandRows; ++row) {
    const MOD_COMMAND& c = conf.Commands[static_cast<std::size_t>(row)];
    const FunctionKindInfo* kind = FindFunctionKind(c.Function);
    if (!c.InUse() || kind == nullptr) continue;
    // The driver's runtime count: the count times the kind's factor, in 16 bits.
    const auto factor = static_cast<uint32_t>(std::max(kind->count_factor, 1));
    // The product is cut to 16 bits as the driver does. Example: Count 40000 with factor 2 gives
    // 80000, which is stored as 14464.
    const auto count = static_cast<uint16_t>(static_cast<uint32_t>(c.Count) * factor);
    const int points = PointsOfBlock(*kind, count);
    ranges.push_back(
        {row, c.DatabasePoint, int64_t{c.DatabasePoint} + points - 1, kind->claims_points});
  }
  return ranges;
}

std::string PointsText(const PointRange& r) {
  return r.first == r.last ? "point " + Number(r.first)
                           : "points " + Number(r.first) + " to " + Number(r.last);
}

// A register number given in the numbering of device manuals that put the register's
// table in its first digit (4xxxx holding, 3xxxx input registers), for a kind that names
// the table itself.
std::optional<std::string> TableDigitRegister(const MOD_COMMAND& c) {
  const FunctionKindInfo* kind = FindFunctionKind(c.Function);
  // Only decimal texts are looked at, since hex register numbers are not written in the 4xxxx
  // style.
  if (kind == nullptr || c.RegisterIsHex != 0) return std::nullopt;
  const long start = RegisterNumber(c.Register, 0);
  const bool holding = kind->wire.type == wire::kHoldingRegister;
  const bool input = kind->wire.type == wire::kInputRegister;
  const long table = holding ? 40000 : input ? 30000 : 0;
  // Both bounds are exclusive. Example: a holding-register kind with a text read as 40001 is
  // flagged as holding register 1, while 40000 and 50000 are not flagged.
  if (table == 0 || start <= table || start >= table + 10000) return std::nullopt;
  return "Register " + Number(start) + " looks like the " + (holding ? "4xxxx" : "3xxxx") +
         " numbering of a device manual for " + (holding ? "holding" : "input") + " register " +
         Number(start - table) + "; the function names the " + (holding ? "holding" : "input") +
         " registers already, so register " + Number(start) + " is asked for";
}

}  // namespace

std::vector<ConfProblem> CheckWarnings(const MODBUSConf& conf,
                                       const std::function<bool(int32_t)>& is_virtual_com) {
  std::vector<ConfProblem> warnings;
  const auto warn = [&warnings](int row, const char* field, std::string message) {
    warnings.push_back({row, field, std::move(message)});
  };
  const bool in_use = std::any_of(conf.Commands.begin(), conf.Commands.end(),
                                  [](const MOD_COMMAND& c) { return c.InUse(); });
  // Line warnings need a serial protocol and at least one in-use row, since with no rows the
  // driver opens no port.
  if (IsSerialProtocol(conf.Protocol) && in_use) {
    const std::string port = "COM" + Number(conf.ComPort);
    const bool rtu_seven_bits =
        conf.Protocol == kProtocolRtu && DataBitsAt(conf.DataBitsIndex) == 7;
    // Mark and Space: the line sets None, Odd or Even only.
    const bool parity_refused = conf.ParityIndex > 2 && conf.ParityIndex < 5;
    // A virtual COM port carries Modbus RTU over TCP and opens no line to set.
    if ((rtu_seven_bits || parity_refused) &&
        !(conf.Protocol == kProtocolRtu && is_virtual_com(conf.ComPort))) {
      if (rtu_seven_bits) {
        warn(-1, "DataBitsIndex",
             "Modbus RTU sends 8 data bits: the driver cannot open " + port +
                 " with 7 (only a virtual COM port takes them)");
      }
      if (parity_refused) {
        warn(-1, "ParityIndex",
             "parity " + std::string(ParityNameAt(conf.ParityIndex)) + ": the driver cannot open " +
                 port + " with it (None, Odd or Even only)");
      }
    }
  }
  // U+FFFD is what a JSON form without the bytes members printed for a byte it could not
  // show: a text holding it has most likely lost that byte on the way.
  const auto replaced = [&warn](int row, const char* field, const std::string& text) {
    // Searches for the UTF-8 encoding of U+FFFD, because the texts are held as UTF-8 bytes.
    if (text.find("\xEF\xBF\xBD") == std::string::npos) return;
    warn(row, field,
         std::string(field) + " \"" + text +
             "\" holds U+FFFD, the mark of a byte lost to a text conversion (rtconf json gives "
             "a text's bytes in " +
             field + "Bytes)");
  };
  replaced(-1, "IPAddress", conf.IPAddress);
  for (int row = 0; row < MODBUSConf::kCommandRows; ++row) {
    const MOD_COMMAND& c = conf.Commands[static_cast<std::size_t>(row)];
    if (!c.InUse()) continue;
    replaced(row, "Address", c.Address);
    // The table-digit warning comes before the U+FFFD check of the same register text, which fixes
    // their order in the output.
    if (auto message = TableDigitRegister(c)) warn(row, "Register", std::move(*message));
    replaced(row, "Register", c.Register);
  }
  const std::vector<PointRange> ranges = PointRanges(conf);
  // Each pair of blocks is compared once (i < j), and the warning goes on the later row. Unclaimed
  // and empty blocks are skipped. Example: row 0 with points 10 to 19 and row 3 with 15 to 24
  // warns on row 3 and quotes point 15 as the conflict.
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    const PointRange& b = ranges[j];
    if (!b.claimed || b.last < b.first) continue;
    for (std::size_t i = 0; i < j; ++i) {
      const PointRange& a = ranges[i];
      if (!a.claimed || a.last < a.first || a.last < b.first || b.last < a.first) continue;
      warn(b.row, "DatabasePoint",
           PointsText(b) + " overlap row " + Number(a.row) + "'s " + PointsText(a) +
               ": the driver claims each point for one row (\"Point " +
               Number(std::max(a.first, b.first)) + ": ownership conflict\")");
    }
  }
  // A point of 0 or below means no fail point. Every range is tested, claimed or not and including
  // the row's own block. Empty ranges never match because last is below first.
  const auto fail_point_inside = [&](int row, int32_t point) {
    if (point <= 0) return;
    for (const PointRange& r : ranges) {
      if (point < r.first || point > r.last) continue;
      warn(row, "FailPoint",
           "FailPoint " + Number(point) + " is one of row " + Number(r.row) + "'s " +
               PointsText(r) + ": a failure writes 1.0 over its value");
    }
  };
  // The global fail point is checked first with row -1, then each ranged row's own fail point.
  fail_point_inside(-1, conf.FailPoint);
  for (const PointRange& r : ranges) {
    fail_point_inside(r.row, conf.Commands[static_cast<std::size_t>(r.row)].FailPoint);
  }
  return warnings;
}

namespace {

// Reports nothing when the values are equal. Strings are quoted and numbers printed plainly, e.g.
// "5020 is stored as 502 in an RT2 file"; the field name travels in ConfProblem::field, not in the
// message.
template <typename T>
void Compare(std::vector<ConfProblem>& losses, int row, const char* field, const T& given,
             const T& stored, const char* variant) {
  if (given == stored) return;
  auto shown = [](const auto& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      return "\"" + value + "\"";
    } else {
      return std::to_string(value);
    }
  };
  losses.push_back(
      {row, field, shown(given) + " is stored as " + shown(stored) + " in " + variant + " file"});
}

}  // namespace

std::optional<std::string> CountProblem(int32_t count) {
  if (count >= 1) return std::nullopt;
  return "Count must be 1 or greater";
}

std::optional<std::string> DatabasePointProblem(int32_t point) {
  if (point != 0) return std::nullopt;
  return "Database point invalid";
}

std::optional<std::string> RegisterTextProblem(const std::string& text) {
  TextScanner scan(text);
  // The base follows the text's last character, and the scanner must read a number in that base
  // for the text to count as readable.
  const bool readable =
      LegacyRegisterIsHex(text) ? scan.Hex().has_value() : scan.Decimal().has_value();
  // The test read and the driver take at most 31 characters of register text.
  if (readable && text.size() <= kMaxRegisterText) return std::nullopt;
  return "Invalid register value";
}

std::optional<std::string> ScanPeriodPointProblem(int32_t point) {
  if (point >= 0 && point <= kScanPeriodPointMax) return std::nullopt;
  return "Enter an integer between 0 and 10000.";
}

std::optional<std::string> BaudIndexNotice(int32_t protocol, int32_t baud_index) {
  if (!IsSerialProtocol(protocol) || BaudRateAt(baud_index) != 0) return std::nullopt;
  return "Modbus: Bad Baud Rate index " + Number(baud_index);
}

std::optional<std::string> UnsupportedFunctionNotice(int row, int32_t function) {
  if (FindFunctionKind(function) != nullptr) return std::nullopt;
  return "Modbus: Command " + Number(row) + ": function " + Number(function) +
         " is not supported, skipped";
}

std::optional<std::string> StartRegisterNotice(int row, int64_t start_register) {
  // Only the low 16 bits count, so 65536 also yields the notice, since 65536 & 0xFFFF is 0.
  if ((start_register & 0xFFFF) != 0) return std::nullopt;
  return "Modbus: Command " + Number(row) + ": start register 0 cannot be sent";
}

int TransferCountLimit(int driver_code) {
  const FunctionKindInfo* kind = FindDriverCode(driver_code);
  return kind != nullptr ? kind->transfer_limit : 0;
}

std::optional<std::string> TransferCountNotice(int row, int driver_code, int64_t count) {
  const int limit = TransferCountLimit(driver_code);
  // A limit of 0, for an unknown driver code or one that sends no count, turns the check off.
  if (limit == 0 || (count >= 1 && count <= limit)) return std::nullopt;
  return "Modbus: Command " + Number(row) + ": count " + Number(count) +
         " is outside the transfer limit 1.." + Number(limit);
}

std::vector<ConfProblem> CheckConfiguration(const MODBUSConf& conf) {
  return Checker(conf).Run();
}

std::vector<ConfProblem> FormatLosses(const MODBUSConf& conf, const std::string& path) {
  const bool rt2 = PathSelectsRt2(path);
  const char* variant = rt2 ? "an RT2" : "an RT3";
  MODBUSConf stored;
  // The record goes through the same byte form a file would hold, so every field the variant
  // truncates or drops shows up as a difference.
  stored.LoadFromBytes(conf.SaveToBytes(rt2), path);
  std::vector<ConfProblem> losses;
  Compare(losses, -1, "ComPort", conf.ComPort, stored.ComPort, variant);
  Compare(losses, -1, "ScanInterval", conf.ScanInterval, stored.ScanInterval, variant);
  Compare(losses, -1, "BaudIndex", conf.BaudIndex, stored.BaudIndex, variant);
  Compare(losses, -1, "FailPoint", conf.FailPoint, stored.FailPoint, variant);
  Compare(losses, -1, "ConfigVersion", conf.ConfigVersion, stored.ConfigVersion, variant);
  Compare(losses, -1, "DataBitsIndex", conf.DataBitsIndex, stored.DataBitsIndex, variant);
  Compare(losses, -1, "StopBitsIndex", conf.StopBitsIndex, stored.StopBitsIndex, variant);
  Compare(losses, -1, "ParityIndex", conf.ParityIndex, stored.ParityIndex, variant);
  Compare(losses, -1, "ScanPeriodPoint", conf.ScanPeriodPoint, stored.ScanPeriodPoint, variant);
  Compare(losses, -1, "SignalEOS", conf.SignalEOS, stored.SignalEOS, variant);
  Compare(losses, -1, "IPAddress", conf.IPAddress, stored.IPAddress, variant);
  Compare(losses, -1, "Protocol", conf.Protocol, stored.Protocol, variant);
  // Every reader of an RT2 configuration uses port 502, whatever the record held.
  Compare(losses, -1, "NetworkPort", conf.NetworkPort,
          rt2 ? kDefaultNetworkPort : stored.NetworkPort, variant);
  for (int row = 0; row < MODBUSConf::kCommandRows; ++row) {
    const MOD_COMMAND& given = conf.Commands[static_cast<std::size_t>(row)];
    const MOD_COMMAND& back = stored.Commands[static_cast<std::size_t>(row)];
    // Unused rows are skipped, so data the variant drops from them is never reported.
    if (!given.InUse()) continue;
    Compare(losses, row, "Address", given.Address, back.Address, variant);
    if (!IsSerialProtocol(conf.Protocol)) {
      Compare(losses, row, "SlaveID", given.SlaveID, back.SlaveID, variant);
    }
    Compare(losses, row, "Function", given.Function, back.Function, variant);
    Compare(losses, row, "Count", given.Count, back.Count, variant);
    Compare(losses, row, "DatabasePoint", given.DatabasePoint, back.DatabasePoint, variant);
    Compare(losses, row, "FailPoint", given.FailPoint, back.FailPoint, variant);
    Compare(losses, row, "FloatType", given.FloatType, back.FloatType, variant);
    Compare(losses, row, "RegisterIsHex", given.RegisterIsHex, back.RegisterIsHex, variant);
    Compare(losses, row, "Register", given.Register, back.Register, variant);
  }
  return losses;
}

std::string DescribeProblem(const ConfProblem& problem) {
  std::string where;
  // The row part appears only for rows 0 and up, and the field part only when the field is
  // non-empty; a global problem with no field is its message alone.
  if (problem.row >= 0) where = "row " + Number(problem.row) + ", ";
  if (!problem.field.empty()) where += problem.field + ": ";
  return where + problem.message;
}
