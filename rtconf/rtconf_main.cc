// rtconf: configuration files for engineers and scripts.
//   rtconf show FILE                     settings and used rows as a table
//   rtconf json [--compact] [--names] [--partial] FILE
//                                        the record as JSON (all 1000 rows, or used rows only);
//                                        a legacy file whose import stops is refused unless
//                                        --partial asks for what was read
//   rtconf write [--force] FILE          saves the JSON read from standard input, after the
//                                        checks of `check` and a test that the file's variant
//                                        holds every value (.rt2 in the path writes RT2)
//   rtconf check [--strict] FILE         every problem of a .rt3, .rt2, .rtu or .json file,
//                                        then warnings (failing the check with --strict)
//   rtconf diff [--as PATH] [--partial] OLD NEW
//                                        the window's change-log lines for saving NEW over OLD
//   rtconf help fields                   every member of the JSON form
//   rtconf test [--json] [--hex] FILE ROW
//                                        the window's test read of row ROW (from 0, as show
//                                        numbers rows), its values as the Read Result
//                                        dialog shows them; a row the test does not read fails
//   rtconf map show                      the virtual COM map the registry points to, as JSON
//   rtconf map write [CONFIG_PATH]       writes the map from the JSON read from standard
//                                        input, at the path derived from CONFIG_PATH (or the
//                                        registry's), and sets the registry value to it;
//                                        both change or, on a failure, neither
//   rtconf port show [--json]            each COM port linked in the dosdevices folder, its
//                                        path and whether a character device is there
//   rtconf port link NUMBER PATH         links COM port NUMBER to the device PATH as given
//                                        (/dev/serial/by-id/...), warning when PATH is not a
//                                        character device
//   rtconf port unlink NUMBER            removes COM port NUMBER's link
// A FILE named "-" is JSON on standard input, read up to the largest file the tool reads. Exit 0
// done, 1 failed or problems found, 2 wrong usage; messages go to standard error, one line each
// (the test read's own messages keep their line breaks), naming the file.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/change_log.h"
#include "config/com2tcp_conf.h"
#include "config/com2tcp_json.h"
#include "config/command_columns.h"
#include "config/conf_check.h"
#include "config/conf_json.h"
#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "config/modbus_conf.h"
#include "config/virtual_com_lookup.h"
#include "confprog/test_read.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "platform/serial_port.h"
#include "protocol/modbus_main_protocol.h"
#include "trevalo_version.h"

namespace {

// A failure that names its file in the message already.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that names nothing the tool can work on: wrong usage.
class UsageFailure : public Failure {
 public:
  using Failure::Failure;
};

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[text.size() - end.size() + i]);
    if (std::tolower(a) != static_cast<unsigned char>(end[i])) return false;
  }
  return true;
}

bool IsJsonPath(const std::string& path) {
  return path == "-" || EndsWithIgnoringCase(path, ".json");
}

// Standard input is read up to the size of the largest file the tool reads, and one byte
// more to tell that it goes on.
std::string ReadStandardInput() {
  constexpr std::size_t kLimit = platform::kMaxWholeFileBytes;
  std::vector<uint8_t> bytes;
  try {
    bytes = platform::ReadAtMost(STDIN_FILENO, kLimit, "standard input");
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  if (bytes.size() > kLimit) {
    throw Failure("standard input: more than " + std::to_string(kLimit) +
                  " bytes, the most rtconf reads (as for a file): nothing done");
  }
  return {bytes.begin(), bytes.end()};
}

std::string ReadText(const std::string& path) {
  if (path == "-") return ReadStandardInput();
  try {
    const std::vector<uint8_t> bytes = platform::ReadWholeFile(path);
    return {bytes.begin(), bytes.end()};
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
}

std::string Shown(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

// The JSON at `source`; messages name `named` (the file being written, for write).
MODBUSConf JsonRecord(const std::string& source, const std::string& named) {
  try {
    return ConfFromJsonText(ReadText(source));
  } catch (const ConfJsonError& e) {
    throw Failure(Shown(named) + ": " + e.what());
  }
}

MODBUSConf LoadBinary(const std::string& path) {
  MODBUSConf conf;
  try {
    conf.Load(path);
  } catch (const ConfigFileError& e) {
    throw Failure(e.what());
  }
  return conf;
}

// A legacy text file as the window imports it: its settings over the New state, Modbus RTU,
// and its commands from row 0 on. An import that stops is a problem of its own.
MODBUSConf ImportLegacy(const std::string& path, std::vector<ConfProblem>& problems) {
  LegacyImportSettings s;
  std::vector<MOD_COMMAND> commands;
  const LegacyImportResult result = ImportLegacyText(path, s, commands);
  if (result.outcome == LegacyImportResult::Outcome::CannotOpen) {
    throw Failure(path + ": " + result.message);
  }
  if (result.outcome != LegacyImportResult::Outcome::Complete) {
    problems.push_back({-1, "", result.message});
  }
  MODBUSConf conf;
  conf.ComPort = s.ComPort;
  conf.BaudIndex = s.BaudIndex;
  conf.DataBitsIndex = s.DataBitsIndex;
  conf.ParityIndex = s.ParityIndex;
  conf.StopBitsIndex = s.StopBitsIndex;
  conf.ScanPeriodPoint = s.ScanPeriodPoint;
  conf.FailPoint = s.FailPoint;
  conf.ScanInterval = s.ScanInterval;
  conf.SignalEOS = s.SignalEOS;
  conf.Protocol = 1;
  if (commands.size() > conf.Commands.size()) {
    problems.push_back(
        {-1, "",
         std::to_string(commands.size()) + " commands: the window saves the first 1000 only"});
  }
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    conf.Commands[row] = row < commands.size() ? commands[row] : MOD_COMMAND::FillerRecord();
  }
  return conf;
}

// A value list entry with its index, e.g. "3 (9600)"; "?" for an index outside the list,
// where the lists give 0 or the empty name.
std::string Indexed(int32_t index, std::string_view name) {
  return std::to_string(index) + " (" + (name.empty() ? "?" : std::string(name)) + ")";
}

std::string Indexed(int32_t index, int number) {
  return Indexed(index, number == 0 ? std::string() : std::to_string(number));
}

void Show(const std::string& path, const MODBUSConf& conf, std::ostream& out) {
  const bool rt2 = PathSelectsRt2(path);
  out << "File:            " << path << " ("
      << (rt2                ? std::string("RT2")
          : conf.Unversioned ? std::string("RT3, unversioned")
                             : "RT3, format " + std::to_string(conf.FormatVersion))
      << ")\n"
      << "Protocol:        " << Indexed(conf.Protocol, ProtocolNameAt(conf.Protocol)) << "\n"
      << "ComPort:         " << conf.ComPort << "\n"
      << "BaudIndex:       " << Indexed(conf.BaudIndex, BaudRateAt(conf.BaudIndex)) << "\n"
      << "DataBitsIndex:   " << Indexed(conf.DataBitsIndex, DataBitsAt(conf.DataBitsIndex)) << "\n"
      << "StopBitsIndex:   " << Indexed(conf.StopBitsIndex, StopBitsAt(conf.StopBitsIndex)) << "\n"
      << "ParityIndex:     " << Indexed(conf.ParityIndex, ParityNameAt(conf.ParityIndex)) << "\n"
      << "ScanInterval:    " << conf.ScanInterval << " ms\n"
      << "FailPoint:       " << conf.FailPoint << "\n"
      << "ScanPeriodPoint: " << conf.ScanPeriodPoint << "\n"
      << "SignalEOS:       " << conf.SignalEOS << "\n"
      << "ConfigVersion:   " << conf.ConfigVersion << "\n"
      << "IPAddress:       " << conf.IPAddress << "\n"
      << "NetworkPort:     " << conf.NetworkPort << "\n\n";

  // Each cell is padded to its column's width and, as a C text, ends at a NUL byte.
  const auto cell = [](const std::string& text, int width) {
    std::string shown = text.c_str();
    shown.resize(std::max(shown.size(), static_cast<std::size_t>(width)), ' ');
    return shown;
  };
  std::string headings = cell("Row", 4);
  for (const CommandColumn& c : CommandColumns()) {
    headings += " " + cell(c.listing_heading, c.listing_width);
  }
  out << headings << "\n";
  int used = 0;
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    const MOD_COMMAND& command = conf.Commands[row];
    if (!command.InUse()) continue;
    ++used;
    std::string line = cell(std::to_string(row), 4);
    for (const CommandColumn& c : CommandColumns()) {
      line += " " + cell(c.Cell(command, ColumnReader::kListing), c.listing_width);
    }
    out << line << "\n";
  }
  out << used << " of " << conf.Commands.size() << " rows in use\n";
}

// The record a file holds in any of the forms the tool reads.
MODBUSConf LoadAny(const std::string& path, std::vector<ConfProblem>& problems) {
  if (IsJsonPath(path)) return JsonRecord(path, path);
  if (EndsWithIgnoringCase(path, ".rtu")) return ImportLegacy(path, problems);
  return LoadBinary(path);
}

// The record of `path` for json, diff and test. A legacy file whose import stopped, or
// that holds more commands than a file keeps, is refused with the import's messages;
// `partial` takes what was read, the messages still printed.
MODBUSConf LoadWhole(const std::string& path, bool partial) {
  std::vector<ConfProblem> stops;
  MODBUSConf conf = LoadAny(path, stops);
  if (stops.empty()) return conf;
  std::string messages;
  for (const ConfProblem& stop : stops) {
    messages += (messages.empty() ? "" : "\nrtconf: ") + Shown(path) + ": " + DescribeProblem(stop);
  }
  if (!partial) throw Failure(messages + " (--partial takes what was read)");
  std::cerr << "rtconf: " << messages << "\n";
  return conf;
}

// Prints each problem on one line naming the file; true when there was none.
bool Report(const std::string& path, const std::vector<ConfProblem>& problems, std::ostream& out,
            const char* prefix, const char* kind = "") {
  for (const ConfProblem& p : problems) {
    out << prefix << Shown(path) << ": " << kind << DescribeProblem(p) << "\n";
  }
  return problems.empty();
}

// Whether COM port `number` is a virtual COM port, as the engine's serial open asks the
// virtual COM map; the map's failures are printed.
bool IsVirtualCom(int32_t number) {
  char address[20] = {};
  int tcp_port = 0;
  return VirtualComLookupFor([](const std::string& text) {
    std::cerr << "rtconf: " << text << "\n";
  })(platform::ComPortName(number), address, tcp_port);
}

// Problems, then warnings; warnings fail the check only when `strict`.
int Check(const std::string& path, bool strict) {
  std::vector<ConfProblem> problems;
  const MODBUSConf conf = LoadAny(path, problems);
  for (ConfProblem& p : CheckConfiguration(conf)) problems.push_back(std::move(p));
  const bool sound = Report(path, problems, std::cout, "");
  const bool clean = Report(path, CheckWarnings(conf, IsVirtualCom), std::cout, "", "warning: ");
  return sound && (clean || !strict) ? 0 : 1;
}

int Write(const std::string& path, bool force) {
  MODBUSConf conf = JsonRecord("-", path);
  const bool sound = Report(path, CheckConfiguration(conf), std::cerr, "rtconf: ");
  const bool lossless = Report(path, FormatLosses(conf, path), std::cerr, "rtconf: ");
  if (!(sound && lossless) && !force) {
    std::cerr << "rtconf: " << path << ": not written"
              << (lossless ? "" : ", the file's format cannot hold every value")
              << " (--force writes it as it is)\n";
    return 1;
  }
  for (const auto& [from, to] : PackUsedRows(conf)) {
    std::cerr << "rtconf: " << path << ": row " << from << " is written as row " << to
              << " (the window keeps the used rows together from row 0)\n";
  }
  try {
    conf.Save(path);
  } catch (const ConfigFileError& e) {
    throw Failure(e.what());
  }
  return 0;
}

// The lines the window logs when it saves NEW over the file OLD; they begin with the path
// that the window is bound to, which is NEW's unless another is given.
int Diff(const std::string& old_path, const std::string& new_path, const std::string& as,
         bool partial) {
  // git names a side that does not exist /dev/null; without a file to compare with, the
  // window logs nothing.
  if (old_path == "/dev/null" || new_path == "/dev/null") return 0;
  const MODBUSConf old_conf = LoadWhole(old_path, partial);
  MODBUSConf new_conf = LoadWhole(new_path, partial);
  // What the window would save: its command table from row 0, filler records after it.
  PackUsedRows(new_conf);
  for (const std::string& line : ChangeLines(as.empty() ? new_path : as, old_conf, new_conf)) {
    std::cout << CutChangeLine(line) << "\n";
  }
  return 0;
}

std::string RegistryKeyMissing() {
  return std::string("Virtual COM to TCP: Registry key missing (value ") +
         CCom2TcpConf::kConfigPathValue + " of " + CCom2TcpConf::kRegistryKey + " in " +
         platform::RegistryFilePath() + ")";
}

// The map the lookup of a serial open reads, with its failures in the lookup's words.
int MapShow() {
  const auto config_path = CCom2TcpConf::ReadConfigPath();
  if (!config_path) throw Failure(RegistryKeyMissing());
  const std::string map_path = CCom2TcpConf::MapFilePathFor(*config_path);
  std::error_code error;
  if (!std::filesystem::exists(map_path, error)) {
    throw Failure("Virtual COM to TCP: Err opening config file (" + map_path + ": " +
                  (error ? error.message() : "No such file or directory") + ")");
  }
  CCom2TcpConf map;
  if (!map.ReadMap(map_path)) {
    throw Failure("Virtual COM to TCP: Error reading file (" + map_path + ")");
  }
  std::cout << MapEntriesToJsonText(map);
  return 0;
}

// Writes the entries read from standard input into the map file derived from
// `config_path`, or from the registry's value when it is empty, and then points the
// registry at it. The header and the further columns of an existing map are kept, so a map
// that cannot be read is not overwritten.
int MapWrite(const std::string& config_path_argument) {
  std::string config_path = config_path_argument;
  if (config_path.empty()) {
    const auto registered = CCom2TcpConf::ReadConfigPath();
    if (!registered || registered->empty()) {
      throw Failure(RegistryKeyMissing() +
                    ": name the Ombrisk configuration path: rtconf map write CONFIG_PATH");
    }
    config_path = *registered;
  } else {
    // The driver runs in a folder of its own: a relative path would name another file there.
    config_path = std::filesystem::absolute(config_path).lexically_normal().string();
  }
  const bool set_registry = CCom2TcpConf::ReadConfigPath() != config_path;
  const std::string registry_path = platform::RegistryFilePath();
  std::error_code error;
  if (set_registry && std::filesystem::exists(registry_path, error)) {
    // A registry file that cannot take the value is found before the map is written.
    try {
      platform::FindLocalMachineKey(platform::ReadWholeFile(registry_path),
                                    CCom2TcpConf::kRegistryKey);
    } catch (const std::runtime_error& e) {
      throw Failure(registry_path + ": " + e.what() + ": nothing written");
    }
  }
  const std::string map_path = CCom2TcpConf::MapFilePathFor(config_path);
  if (config_path.find('.') < config_path.rfind('/')) {
    std::cerr << "rtconf: the map file is " << map_path
              << ": the path is cut at its first dot, which is in a folder name\n";
  }
  CCom2TcpConf map;
  if (std::filesystem::exists(map_path, error) && !map.ReadMap(map_path)) {
    throw Failure("Virtual COM to TCP: Error reading file (" + map_path +
                  "): not overwritten, as its other columns would be lost; move it away to "
                  "write a new map");
  }
  try {
    MapEntriesFromJsonText(ReadText("-"), map);
  } catch (const MapJsonError& e) {
    throw Failure("standard input: " + std::string(e.what()));
  }
  // The map and the registry value change together: the map's old bytes are kept, so that a
  // registry file that refuses the value gets the map put back as it was.
  std::optional<std::vector<uint8_t>> old_map;
  try {
    if (std::filesystem::exists(map_path, error)) old_map = platform::ReadWholeFile(map_path);
    map.WriteMap(map_path);
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  if (!set_registry) return 0;
  try {
    CCom2TcpConf::WriteConfigPath(config_path);
  } catch (const std::runtime_error& e) {
    const std::string refused = registry_path + ": " + e.what();
    try {
      if (old_map) {
        platform::ReplaceFile(map_path, *old_map);
      } else if (::unlink(map_path.c_str()) != 0) {
        throw platform::FileError(map_path + ": cannot remove: " + std::strerror(errno));
      }
    } catch (const platform::FileError& undo) {
      throw Failure(refused + "; the map could not be put back: " + undo.what());
    }
    throw Failure(refused + ": nothing written");
  }
  return 0;
}

// What a COM port's path leads to, in words: "character device", "missing" or the kind of
// file that no serial port is.
std::string PortTargetKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "missing" : "cannot be read: " + std::string(std::strerror(errno));
  }
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISDIR(st.st_mode)) return "a folder, not a character device";
  if (S_ISREG(st.st_mode)) return "a regular file, not a character device";
  return "not a character device";
}

// Each linked COM port with its path and what is there now.
int PortShow(bool json) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const platform::ComPortLink& link : platform::ComPortLinks()) {
    if (json) {
      struct stat st {};
      const bool exists = ::stat(link.target.c_str(), &st) == 0;
      ports.push_back({{"com", link.number},
                       {"path", link.target},
                       {"exists", exists},
                       {"character_device", exists && S_ISCHR(st.st_mode)}});
    } else {
      std::cout << "COM" << link.number << " -> " << link.target << " ("
                << PortTargetKind(link.target) << ")\n";
    }
  }
  if (json) std::cout << ports.dump() << "\n";
  return 0;
}

// Links COM port `number` to `path` as given: a /dev/serial/by-id/ name is kept, not
// resolved, so the link follows the adapter across replugs. A path that is no character
// device now is linked with a warning, as an adapter may be unplugged while it is mapped.
int PortLink(int number, const std::string& path) {
  if (path.empty()) throw UsageFailure("an empty path names no port");
  // The driver runs in a folder of its own: a relative path would name another file there.
  const std::string target =
      path.front() == '/' ? path : std::filesystem::absolute(path).lexically_normal().string();
  try {
    platform::LinkComPort(number, target);
  } catch (const std::invalid_argument& e) {
    throw UsageFailure(e.what());
  } catch (const platform::FileError& e) {
    throw Failure(std::string(e.what()) + ": nothing changed");
  }
  const std::string kind = PortTargetKind(target);
  if (kind != "character device") {
    std::cerr << "rtconf: warning: COM" << number << " -> " << target << ": " << kind
              << "; the driver opens serial ports only\n";
  }
  return 0;
}

int PortUnlink(int number) {
  try {
    if (!platform::UnlinkComPort(number)) {
      throw Failure("COM" + std::to_string(number) + ": no link in " +
                    platform::DosDevicesFolder() + ": nothing removed");
    }
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  return 0;
}

// The registers behind value i as the device sent them, in hexadecimal: one register, or
// for a float the two in wire order, found by putting the float's bytes back where the
// row's byte order took them from.
std::string WireHex(const CTestDlg& result, int32_t float_type, int i) {
  char text[16];
  const double value = result.values[static_cast<std::size_t>(i)];
  if (!result.ShowsFloats()) {
    std::snprintf(text, sizeof text, "%04X",
                  static_cast<unsigned>(static_cast<int64_t>(value)) & 0xFFFFu);
    return text;
  }
  // Decoding wire bytes 1 to 4 shows which wire byte each of the float's bytes came from.
  const auto probe = std::bit_cast<uint32_t>(DecodeFloat(float_type, 1, 2, 3, 4));
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  std::array<unsigned, 4> wire{};
  for (int byte = 0; byte < 4; ++byte) {
    const int shift = 24 - 8 * byte;
    const unsigned from = (probe >> shift) & 0xFFu;
    if (from >= 1 && from <= 4) wire[from - 1] = (bits >> shift) & 0xFFu;
  }
  std::snprintf(text, sizeof text, "%02X%02X %02X%02X", wire[0], wire[1], wire[2], wire[3]);
  return text;
}

// The Read Result dialog's list in list order: a heading, then one line per value with
// its register and value cells (and with `hex` the registers behind it); or a JSON array
// of {"register", "value"} (and "hex").
void PrintReadResult(const CTestDlg& result, int32_t float_type, bool json, bool hex,
                     std::ostream& out) {
  if (json) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (int i = 0; i < result.count; ++i) {
      // The value as the dialog rounds it; a float that is not a number has no JSON number.
      const double shown = std::strtod(result.ValueText(i).c_str(), nullptr);
      nlohmann::ordered_json value = nullptr;
      if (!result.ShowsFloats()) {
        value = static_cast<int64_t>(shown);
      } else if (std::isfinite(shown)) {
        value = shown;
      }
      values.push_back({{"register", std::stoi(result.RegisterText(i))}, {"value", value}});
      if (hex) values.back()["hex"] = WireHex(result, float_type, i);
    }
    out << values.dump() << "\n";
    return;
  }
  const auto print = [&out, hex](std::string cell, std::string value, const std::string& wire) {
    cell.resize(std::max<std::size_t>(cell.size(), 9), ' ');
    if (hex) value.resize(std::max<std::size_t>(value.size(), 15), ' ');
    out << cell << " " << value << (hex ? " " + wire : std::string()) << "\n";
  };
  out << result.caption_text << "\n";
  print("Register", "Value", "Hex");
  for (int i = 0; i < result.count; ++i) {
    print(result.RegisterText(i), result.ValueText(i), hex ? WireHex(result, float_type, i) : "");
  }
}

// Row `row` of the file tried as the window's TEST button tries it once the file is open
// and the row is clicked in the grid: the same checks, transfer, float decoding and texts.
int TestRead(const std::string& path, int row, bool json, bool hex) {
  const MODBUSConf conf = LoadWhole(path, false);
  const int last = static_cast<int>(conf.Commands.size()) - 1;
  if (row < 0 || row > last) {
    throw UsageFailure(Shown(path) + ": row " + std::to_string(row) +
                       " is out of range: rows are numbered 0 to " + std::to_string(last));
  }
  if (!conf.Commands[static_cast<std::size_t>(row)].InUse()) {
    throw UsageFailure(Shown(path) + ": row " + std::to_string(row) +
                       " is empty (no database point); `rtconf show` lists the rows in use");
  }
  const TestReadRequest request =
      TestReadRequestForRow(conf, static_cast<std::size_t>(row), PathSelectsRt2(path));
  const auto fail = [&](const std::string& message) {
    return Failure(Shown(path) + ": row " + std::to_string(row) + ": " + message);
  };
  // The window's test shows zeros for a kind it does not read; nothing is sent for it.
  const FunctionKindInfo* kind = FindFunctionKind(request.Function);
  if (kind == nullptr || !kind->test_read) {
    std::string reads;
    for (int k = 0; k < kFunctionKindCount; ++k) {
      if (FindFunctionKind(k)->test_read) reads += (reads.empty() ? "" : ", ") + std::to_string(k);
    }
    throw fail(ListedFunctionName(request.Function) + " is not a read: the test reads Function " +
               reads + " only");
  }
  if (const auto message = CheckTestRead(request)) throw fail(*message);
  // The virtual COM map's failures are the engineer's to read here, not the operators'.
  ModbusMainProtocol protocol({.FindVirtualCom = VirtualComLookupFor([](const std::string& text) {
                                 std::cerr << "rtconf: " << text << "\n";
                               }),
                               .Pause = {}});
  const TestReadOutcome outcome = PerformTestRead(protocol, request);
  if (outcome.message) throw fail(*outcome.message);
  PrintReadResult(outcome.result, request.FloatType, json, hex, std::cout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows, checks, compares and writes Modbus configuration files", "rtconf"};
  app.set_version_flag("--version", "rtconf " TREVALO_VERSION);
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "rtconf: " + std::string(e.what()) + "\n";
  });

  std::string path;
  std::string other_path;
  std::string as;
  std::string topic;
  bool compact = false;
  bool names = false;
  bool force = false;
  bool json_output = false;
  bool partial = false;
  bool strict = false;
  bool hex = false;
  std::function<int()> action;

  auto* show = app.add_subcommand("show", "Print the settings and the used rows as a table");
  show->add_option("FILE", path, "Configuration file (.rt3, .rt2)")->required();
  show->callback([&] {
    action = [&] {
      Show(path, LoadBinary(path), std::cout);
      return 0;
    };
  });

  auto* json = app.add_subcommand("json", "Print the configuration as one JSON object");
  json->add_option("FILE", path, "Configuration file (.rt3, .rt2, .json)")->required();
  json->add_flag("--compact", compact, "Only the rows in use, each with its Row, one per line");
  json->add_flag("--names", names, "List fields as the window's lists show them");
  json->add_flag("--partial", partial,
                 "For a legacy file whose import stops: what was read, with the message");
  json->callback([&] {
    action = [&] {
      std::cout << ConfToJsonText(LoadWhole(path, partial), {compact, names});
      return 0;
    };
  });

  auto* write = app.add_subcommand(
      "write",
      "Check the JSON object read from standard input and save it (.rt2 in the path writes RT2)");
  write->add_option("FILE", path, "Configuration file")->required();
  write->add_flag("--force", force, "Write even when checks fail or the format loses values");
  write->callback([&] { action = [&] { return Write(path, force); }; });

  auto* check = app.add_subcommand(
      "check", "Print every problem the window or the driver would find; exit 1 when any");
  check->add_option("FILE", path, "Configuration file (.rt3, .rt2, .rtu, .json, - for stdin)")
      ->required();
  check->add_flag("--strict", strict, "Exit 1 for warnings too");
  check->callback([&] { action = [&] { return Check(path, strict); }; });

  auto* diff = app.add_subcommand(
      "diff", "Print the change-log lines the window logs when NEW replaces OLD");
  diff->add_option("OLD", path, "Configuration on disk")->required();
  diff->add_option("NEW", other_path, "Configuration about to be saved")->required();
  diff->add_option("--as", as, "Path the lines name (NEW's path by default)");
  diff->add_flag("--partial", partial,
                 "For a legacy file whose import stops: compare what was read, with the message");
  diff->callback([&] { action = [&] { return Diff(path, other_path, as, partial); }; });

  auto* map = app.add_subcommand("map", "Show or write the virtual COM map (RTU over TCP)");
  map->require_subcommand(1);
  auto* map_show = map->add_subcommand(
      "show", "Print the map the registry points to as JSON: entries of com, port, address");
  map_show->callback([&] { action = [&] { return MapShow(); }; });
  auto* map_write = map->add_subcommand(
      "write",
      "Write the map from the JSON entries read from standard input and point the registry at "
      "it");
  map_write->add_option("CONFIG_PATH", path,
                        "Ombrisk configuration path to set in the registry; the map is this "
                        "path up to its first dot plus .vct (default: the registry's value)");
  map_write->callback([&] { action = [&] { return MapWrite(path); }; });

  int com_number = 0;
  auto* port = app.add_subcommand(
      "port", "Show or set which serial device each COM port number opens (dosdevices links)");
  port->require_subcommand(1);
  auto* port_show = port->add_subcommand(
      "show",
      "Print each linked COM port, its device path and whether a character device is there");
  port_show->add_flag("--json", json_output,
                      "Print a JSON array of {\"com\", \"path\", \"exists\", "
                      "\"character_device\"}");
  port_show->callback([&] { action = [&] { return PortShow(json_output); }; });
  auto* port_link = port->add_subcommand(
      "link", "Link COM port NUMBER to the device PATH, kept as given (not resolved)");
  port_link->add_option("NUMBER", com_number, "COM port number, 1 up")->required();
  port_link
      ->add_option("PATH", other_path,
                   "Serial device, best a /dev/serial/by-id/ name, which stays the same "
                   "when the adapter is plugged in again")
      ->required();
  port_link->callback([&] { action = [&] { return PortLink(com_number, other_path); }; });
  auto* port_unlink = port->add_subcommand("unlink", "Remove COM port NUMBER's link");
  port_unlink->add_option("NUMBER", com_number, "COM port number")->required();
  port_unlink->callback([&] { action = [&] { return PortUnlink(com_number); }; });

  int row = 0;
  auto* test = app.add_subcommand(
      "test",
      "Read what one row's command reads, as the window's TEST button does with the file open "
      "and the row clicked, and print the values as the Read Result dialog shows them; exit 1 "
      "with the window's message when the read fails");
  test->add_option("FILE", path, "Configuration file (.rt3, .rt2, .rtu, .json, - for stdin)")
      ->required();
  test->add_option("ROW", row,
                   "Row of the file, counted from 0 as `rtconf show` and `rtconf json` number "
                   "rows (the window's grid numbers its lines from 1: a file the window saved "
                   "has grid line N in row N-1)")
      ->required();
  test->add_flag("--json", json_output, "Print a JSON array of {\"register\", \"value\"}");
  test->add_flag("--hex", hex,
                 "Add the registers behind each value in hexadecimal, in wire order (for a "
                 "float the two registers before its byte order is applied)");
  test->callback([&] { action = [&] { return TestRead(path, row, json_output, hex); }; });

  auto* help = app.add_subcommand("help", "Explain a topic: fields");
  help->add_option("TOPIC", topic, "fields: every member of the JSON form")
      ->required()
      ->check(CLI::IsMember({"fields"}));
  help->callback([&] {
    action = [&] {
      std::cout << FieldHelp();
      return 0;
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is done; everything else is wrong usage.
    return app.exit(e) == 0 ? 0 : 2;
  }
  int status = 1;
  try {
    status = action();
  } catch (const UsageFailure& e) {
    std::cerr << "rtconf: " << e.what() << "\n";
    return 2;
  } catch (const Failure& e) {
    std::cerr << "rtconf: " << e.what() << "\n";
    return 1;
  }
  if (!std::cout.flush()) {
    std::cerr << "rtconf: " << path << ": cannot write to standard output\n";
    return 1;
  }
  return status;
}
