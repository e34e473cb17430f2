// rtconf: shows a configuration file, prints it as JSON, or writes one from JSON.
//   rtconf show FILE    settings and used rows as a table
//   rtconf json FILE    the whole record as one JSON object
//   rtconf write FILE   reads that JSON object from standard input and saves it
// Exit 0 on success; otherwise one line on standard error naming the file and the cause.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "trevalo_version.h"

namespace {

using Json = nlohmann::ordered_json;

// A problem with the JSON given to write; the message names the member.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the address of the int32 global setting that a JSON member names, or nullptr. The map is
// built on each call because its pointers belong to this conf. IPAddress, Unversioned and Commands
// are not listed, because ConfFromJson handles them before it asks here.
int32_t* GlobalMember(MODBUSConf& conf, const std::string& name) {
  const std::map<std::string, int32_t*> members{
      {"ComPort", &conf.ComPort},
      {"ScanInterval", &conf.ScanInterval},
      {"BaudIndex", &conf.BaudIndex},
      {"FailPoint", &conf.FailPoint},
      {"ConfigVersion", &conf.ConfigVersion},
      {"DataBitsIndex", &conf.DataBitsIndex},
      {"StopBitsIndex", &conf.StopBitsIndex},
      {"ParityIndex", &conf.ParityIndex},
      {"ScanPeriodPoint", &conf.ScanPeriodPoint},
      {"SignalEOS", &conf.SignalEOS},
      {"Protocol", &conf.Protocol},
      {"NetworkPort", &conf.NetworkPort},
      // Save always writes format 2; the member is accepted so json output reads back.
      {"FormatVersion", &conf.FormatVersion},
  };
  const auto found = members.find(name);
  return found == members.end() ? nullptr : found->second;
}

// Returns the address of the int32 command member that a JSON member names, or nullptr. Address
// and Register are text, and CommandFromJson handles them before it asks here.
int32_t* CommandMember(MOD_COMMAND& command, const std::string& name) {
  const std::map<std::string, int32_t*> members{
      {"SlaveID", &command.SlaveID},
      {"Function", &command.Function},
      {"Count", &command.Count},
      {"DatabasePoint", &command.DatabasePoint},
      {"FailPoint", &command.FailPoint},
      {"FloatType", &command.FloatType},
      {"RegisterIsHex", &command.RegisterIsHex},
  };
  const auto found = members.find(name);
  return found == members.end() ? nullptr : found->second;
}

// The member names match CommandMember plus the two text members, so a json dump can be fed back
// through write. ordered_json keeps this order in the output.
Json CommandToJson(const MOD_COMMAND& c) {
  return Json{{"Address", c.Address},
              {"SlaveID", c.SlaveID},
              {"Function", c.Function},
              {"Count", c.Count},
              {"DatabasePoint", c.DatabasePoint},
              {"FailPoint", c.FailPoint},
              {"FloatType", c.FloatType},
              {"RegisterIsHex", c.RegisterIsHex},
              {"Register", c.Register}};
}

// Outputs all 1000 rows, whether in use or not, so write rebuilds every row. Unversioned is output
// only: ConfFromJson checks that it is a boolean and then drops it.
Json ConfToJson(const MODBUSConf& conf) {
  Json out{{"ComPort", conf.ComPort},
           {"ScanInterval", conf.ScanInterval},
           {"BaudIndex", conf.BaudIndex},
           {"FailPoint", conf.FailPoint},
           {"ConfigVersion", conf.ConfigVersion},
           {"DataBitsIndex", conf.DataBitsIndex},
           {"StopBitsIndex", conf.StopBitsIndex},
           {"ParityIndex", conf.ParityIndex},
           {"ScanPeriodPoint", conf.ScanPeriodPoint},
           {"SignalEOS", conf.SignalEOS},
           {"IPAddress", conf.IPAddress},
           {"Protocol", conf.Protocol},
           {"NetworkPort", conf.NetworkPort},
           {"FormatVersion", conf.FormatVersion},
           {"Unversioned", conf.Unversioned}};
  Json commands = Json::array();
  for (const MOD_COMMAND& command : conf.Commands) commands.push_back(CommandToJson(command));
  out["Commands"] = std::move(commands);
  return out;
}

// Rejects floats and booleans, which are not integers to the library. The parser stores a
// non-negative integer as unsigned, so that case is checked as uint64: 3000000000 fails and
// 2147483647 passes.
int32_t Int32From(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) throw InputError(where + ": expected an integer");
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t{std::numeric_limits<int32_t>::max()}) {
      throw InputError(where + ": out of the 32-bit range");
    }
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  // A negative number is read as int64, so -2147483649 fails and -2147483648 passes.
  const auto number = value.get<int64_t>();
  if (number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    throw InputError(where + ": out of the 32-bit range");
  }
  return static_cast<int32_t>(number);
}

std::string TextFrom(const Json& value, const std::string& where) {
  if (!value.is_string()) throw InputError(where + ": expected a string");
  return value.get<std::string>();
}

// Members are applied in the order the JSON gives them, onto the row's current values. Members
// that are left out keep the Reset record: Address "0", SlaveID 1, Register "0".
void CommandFromJson(const Json& row, MOD_COMMAND& command, const std::string& where) {
  if (!row.is_object()) throw InputError(where + ": expected an object");
  for (const auto& [name, value] : row.items()) {
    // Errors name the full path of the member, e.g. "Commands[3].Count: expected an integer".
    const std::string member = where + "." + name;
    if (name == "Address") {
      command.Address = TextFrom(value, member);
    } else if (name == "Register") {
      command.Register = TextFrom(value, member);
    } else if (int32_t* field = CommandMember(command, name)) {
      *field = Int32From(value, member);
    } else {
      throw InputError(member + ": unknown member");
    }
  }
}

// Members left out keep the values of a new (Reset) configuration.
MODBUSConf ConfFromJson(const Json& in) {
  // Starts from the Reset state, not NewSettings, so a missing Protocol stays TCP, a missing
  // ComPort stays 0 and a missing NetworkPort stays 502.
  MODBUSConf conf;
  if (!in.is_object()) throw InputError("expected a JSON object");
  for (const auto& [name, value] : in.items()) {
    if (name == "IPAddress") {
      conf.IPAddress = TextFrom(value, name);
    } else if (name == "Unversioned") {
      // Describes the file that was read; a saved file always carries its format number.
      if (!value.is_boolean()) throw InputError(name + ": expected true or false");
    } else if (name == "Commands") {
      if (!value.is_array()) throw InputError(name + ": expected an array");
      // More than 1000 rows is an error. Fewer rows leave the later rows as Reset records, which
      // are not in use.
      if (value.size() > conf.Commands.size()) {
        throw InputError(name + ": more than " + std::to_string(conf.Commands.size()) + " rows");
      }
      for (std::size_t row = 0; row < value.size(); ++row) {
        CommandFromJson(value[row], conf.Commands[row], "Commands[" + std::to_string(row) + "]");
      }
    } else if (int32_t* field = GlobalMember(conf, name)) {
      *field = Int32From(value, name);
    } else {
      throw InputError(name + ": unknown member");
    }
  }
  return conf;
}

// A number with no known kind is printed in brackets, e.g. 99 gives "[99]".
std::string FunctionName(int32_t function) {
  const FunctionKindInfo* kind = FindFunctionKind(function);
  return kind ? std::string(kind->log_name) : "[" + std::to_string(function) + "]";
}

// Only ReadHoldingFloat rows carry a byte order, so every other row shows "N/A". A code outside
// the name table is printed as its number, e.g. 12 gives "12".
std::string FloatTypeName(const MOD_COMMAND& command) {
  if (command.Function != ReadHoldingFloat) return "N/A";
  if (command.FloatType >= 0 && command.FloatType < kFloatTypeCount) {
    return std::string(kFloatTypeNames[static_cast<std::size_t>(command.FloatType)]);
  }
  return std::to_string(command.FloatType);
}

// A value list entry with its index, e.g. "3 (9600)"; "?" for an index outside the list,
// where the lists give 0 or the empty name.
std::string Indexed(int32_t index, std::string_view name) {
  return std::to_string(index) + " (" + (name.empty() ? "?" : std::string(name)) + ")";
}

// Numeric value lists give 0 for an index outside the list. 0 is passed on as the empty name, so
// it prints "?", e.g. "3 (9600)" but "12 (?)".
std::string Indexed(int32_t index, int number) {
  return Indexed(index, number == 0 ? std::string() : std::to_string(number));
}

void Show(const std::string& path, const MODBUSConf& conf, std::ostream& out) {
  // The path is tested first because Load also sets Unversioned for an RT2 path, and an RT2 file
  // has no format number.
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

  // Each %-Ns is only a minimum width, so a long Address or Register pushes the later columns
  // right. snprintf cuts a line at 511 characters.
  char line[512];
  std::snprintf(line, sizeof line, "%-4s %-15s %-5s %-42s %-8s %-3s %-6s %-8s %-9s %s\n", "Row",
                "Address", "Slave", "Function", "Register", "Hex", "Count", "Point", "FailPoint",
                "Float");
  out << line;
  int used = 0;
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    const MOD_COMMAND& c = conf.Commands[row];
    // Only rows with DatabasePoint above 0 are listed, but the row number is still the index into
    // all 1000.
    if (!c.InUse()) continue;
    ++used;
    std::snprintf(line, sizeof line, "%-4zu %-15s %-5d %-42s %-8s %-3d %-6d %-8d %-9d %s\n", row,
                  c.Address.c_str(), c.SlaveID, FunctionName(c.Function).c_str(),
                  c.Register.c_str(), c.RegisterIsHex, c.Count, c.DatabasePoint, c.FailPoint,
                  FloatTypeName(c).c_str());
    out << line;
  }
  out << used << " of " << conf.Commands.size() << " rows in use\n";
}

// Load throws ConfigFileError when the file cannot be read or ends early. main reports that error,
// so the partly filled record is never shown.
MODBUSConf LoadFile(const std::string& path) {
  MODBUSConf conf;
  conf.Load(path);
  return conf;
}

// Reads all of standard input before parsing. A parse or conversion error becomes InputError and
// is thrown before Save, so the file on disk stays as it was.
void WriteFromStdin(const std::string& path) {
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  Json in;
  try {
    in = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw InputError(std::string("standard input is not valid JSON: ") + e.what());
  }
  MODBUSConf conf = ConfFromJson(in);
  // An RT2 path saves less than the JSON holds: FailPoint, FloatType and SlaveID of each row are
  // dropped, as are IPAddress, Protocol and NetworkPort, and Address is written as a number.
  conf.Save(path);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows, exports and writes Modbus configuration files (.RT3, .RT2)", "rtconf"};
  app.set_version_flag("--version", "rtconf " TREVALO_VERSION);
  // Exactly one subcommand is allowed. --version and help end parsing by throwing, so when parse
  // returns normally, action has been set.
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "rtconf: " + std::string(e.what()) + "\n";
  });

  // One path serves all three subcommands, since only one of them is parsed.
  std::string path;
  std::function<void()> action;
  auto* show = app.add_subcommand("show", "Print the settings and the used rows as a table");
  show->add_option("FILE", path, "Configuration file")->required();
  // The callback only stores the action and runs nothing during parsing. Both lambdas capture path
  // by reference, and path is filled by the time action runs.
  show->callback([&] { action = [&] { Show(path, LoadFile(path), std::cout); }; });
  auto* json = app.add_subcommand("json", "Print the whole configuration as one JSON object");
  json->add_option("FILE", path, "Configuration file")->required();
  json->callback([&] {
    action = [&] {
      // Texts are bytes of the file; bytes that are not UTF-8 are printed as U+FFFD.
      std::cout << ConfToJson(LoadFile(path)).dump(2, ' ', false, Json::error_handler_t::replace)
                << "\n";
    };
  });
  auto* write = app.add_subcommand(
      "write", "Save the JSON object read from standard input (.rt2 in the path writes RT2)");
  write->add_option("FILE", path, "Configuration file")->required();
  write->callback([&] { action = [&] { WriteFromStdin(path); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or parse error and returns its exit code.
    return app.exit(e);
  }
  try {
    action();
  } catch (const ConfigFileError& e) {
    // File errors already name the file and the cause.
    std::cerr << "rtconf: " << e.what() << "\n";
    return 1;
  } catch (const InputError& e) {
    // Input errors name only the member, so the path is put in front.
    std::cerr << "rtconf: " << path << ": " << e.what() << "\n";
    return 1;
  }
  // A failed write to standard output, such as a closed pipe, would otherwise still exit 0.
  if (!std::cout.flush()) {
    std::cerr << "rtconf: " << path << ": cannot write to standard output\n";
    return 1;
  }
  return 0;
}
