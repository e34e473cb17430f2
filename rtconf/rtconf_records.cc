// The commands over configuration files: show, json, write, check, diff and help.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "config/change_log.h"
#include "config/command_columns.h"
#include "config/conf_json.h"
#include "config/function_kind.h"
#include "config/virtual_com_lookup.h"
#include "platform/serial_port.h"
#include "rtconf/rtconf.h"

namespace rtconf {
namespace {

// A value list entry with its index, e.g. "3 (9600)"; "?" for an index outside the list,
// where the lists give 0 or the empty name.
std::string Indexed(int32_t index, std::string_view name) {
  // Joins the index and its name with the name in parentheses; an empty name becomes "?", so
  // Indexed(3, "9600") gives "3 (9600)" and Indexed(9, "") gives "9 (?)".
  return std::to_string(index) + " (" + (name.empty() ? "?" : std::string(name)) + ")";
}

// For lists of numbers, 0 stands for "no entry", so Indexed(7, 0) prints "7 (?)" rather than "7
// (0)".
std::string Indexed(int32_t index, int number) {
  return Indexed(index, number == 0 ? std::string() : std::to_string(number));
}

// The file kind comes from the path first: a path that selects RT2 is labelled RT2 whatever the
// record holds. Only otherwise is the record's Unversioned flag or FormatVersion shown.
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
    // Copying through c_str() drops everything from the first NUL byte on. Padding only widens, so
    // a longer text runs past its column: cell("12", 4) gives "12  ", while cell("12345", 4) stays
    // "12345".
    std::string shown = text.c_str();
    shown.resize(std::max(shown.size(), static_cast<std::size_t>(width)), ' ');
    return shown;
  };
  // The "Row" heading uses width 4, the same width as the row-number cells printed below it.
  std::string headings = cell("Row", 4);
  for (const CommandColumn& c : CommandColumns()) {
    headings += " " + cell(c.listing_heading, c.listing_width);
  }
  out << headings << "\n";
  int used = 0;
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    const MOD_COMMAND& command = conf.Commands[row];
    // Rows not in use are skipped, but each printed row keeps its index in Commands. If only rows
    // 0 and 2 are in use, the table shows 0 and 2 and the footer reads "2 of N".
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

// Whether COM port `number` is a virtual COM port, as the engine's serial open asks the
// virtual COM map; the map's failures are printed.
bool IsVirtualCom(int32_t number) {
  // The lookup's address and port outputs are discarded; only its boolean answer is used.
  char address[20] = {};
  int tcp_port = 0;
  // The lookup is built around a printer for the map's messages and is called at once for the
  // port's name.
  return VirtualComLookupFor([](const std::string& text) {
    std::cerr << "rtconf: " << text << "\n";
  })(platform::ComPortName(number), address, tcp_port);
}

// Problems, then warnings; warnings fail the check only when `strict`.
int Check(const std::string& path, bool strict) {
  std::vector<ConfProblem> problems;
  const MODBUSConf conf = LoadAny(path, problems);
  // Load problems and configuration problems go into one list, so they are reported together
  // before any warnings.
  for (ConfProblem& p : CheckConfiguration(conf)) problems.push_back(std::move(p));
  const bool sound = Report(path, problems, std::cout, "");
  const bool clean = Report(path, CheckWarnings(conf, IsVirtualCom), std::cout, "", "warning: ");
  // Problems always fail the check; warnings fail it only with strict. For example, no problems
  // and one warning gives 1 with strict and 0 without.
  return sound && (clean || !strict) ? 0 : 1;
}

int Write(const std::string& path, bool force) {
  MODBUSConf conf = JsonRecord("-", path);
  // Both reports run before the decision, so every problem and every loss is printed even when the
  // first report already fails.
  const bool sound = Report(path, CheckConfiguration(conf), std::cerr, "rtconf: ");
  const bool lossless = Report(path, FormatLosses(conf, path), std::cerr, "rtconf: ");
  if (!(sound && lossless) && !force) {
    std::cerr << "rtconf: " << path << ": not written"
              << (lossless ? "" : ", the file's format cannot hold every value")
              << " (--force writes it as it is)\n";
    return 1;
  }
  // Packing happens after the force decision, so a forced write is packed too. Each moved row is
  // reported so the numbers in the saved file can be matched back to the input.
  for (const auto& [from, to] : PackUsedRows(conf)) {
    std::cerr << "rtconf: " << path << ": row " << from << " is written as row " << to
              << " (the window keeps the used rows together from row 0)\n";
  }
  try {
    conf.Save(path);
  } catch (const ConfigFileError& e) {
    // A save error becomes a Failure with the same message, for the command's usual error path.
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
  // Both sides are loaded with the same partial setting, so a stopped legacy import is compared on
  // equal terms.
  const MODBUSConf old_conf = LoadWhole(old_path, partial);
  MODBUSConf new_conf = LoadWhole(new_path, partial);
  // What the window would save: its command table from row 0, filler records after it.
  PackUsedRows(new_conf);
  // The lines name `as` when it is given, and otherwise NEW's path.
  for (const std::string& line : ChangeLines(as.empty() ? new_path : as, old_conf, new_conf)) {
    std::cout << CutChangeLine(line) << "\n";
  }
  return 0;
}

}  // namespace

void AddShowCommand(CLI::App& app, Arguments& args) {
  auto* show = app.add_subcommand("show", "Print the settings and the used rows as a table");
  show->add_option("FILE", args.path, "Configuration file (.rt3, .rt2)")->required();
  // The callback only stores the action; it runs after parsing. It reads args by reference, so
  // args must outlive the action.
  show->callback([&args] {
    args.action = [&args] {
      // Show loads through LoadBinary, so it takes only the binary formats, while json and diff go
      // through LoadWhole.
      Show(args.path, LoadBinary(args.path), std::cout);
      return 0;
    };
  });
}

void AddJsonCommand(CLI::App& app, Arguments& args) {
  auto* json = app.add_subcommand("json", "Print the configuration as one JSON object");
  json->add_option("FILE", args.path, "Configuration file (.rt3, .rt2, .json)")->required();
  json->add_flag("--compact", args.compact,
                 "Only the rows in use, each with its Row, one per line");
  json->add_flag("--names", args.names, "List fields as the window's lists show them");
  json->add_flag("--partial", args.partial,
                 "For a legacy file whose import stops: what was read, with the message");
  json->callback([&args] {
    args.action = [&args] {
      // The compact and names flags are passed, in that order, as the text options.
      std::cout << ConfToJsonText(LoadWhole(args.path, args.partial), {args.compact, args.names});
      return 0;
    };
  });
}

void AddWriteCommand(CLI::App& app, Arguments& args) {
  auto* write = app.add_subcommand(
      "write",
      "Check the JSON object read from standard input and save it (.rt2 in the path writes RT2)");
  write->add_option("FILE", args.path, "Configuration file")->required();
  write->add_flag("--force", args.force, "Write even when checks fail or the format loses values");
  write->callback([&args] { args.action = [&args] { return Write(args.path, args.force); }; });
}

void AddCheckCommand(CLI::App& app, Arguments& args) {
  auto* check = app.add_subcommand(
      "check", "Print every problem the window or the driver would find; exit 1 when any");
  check->add_option("FILE", args.path, "Configuration file (.rt3, .rt2, .rtu, .json, - for stdin)")
      ->required();
  check->add_flag("--strict", args.strict, "Exit 1 for warnings too");
  check->callback([&args] { args.action = [&args] { return Check(args.path, args.strict); }; });
}

void AddDiffCommand(CLI::App& app, Arguments& args) {
  auto* diff = app.add_subcommand(
      "diff", "Print the change-log lines the window logs when NEW replaces OLD");
  // OLD is parsed into args.path and NEW into args.other_path; Diff receives them in that order.
  diff->add_option("OLD", args.path, "Configuration on disk")->required();
  diff->add_option("NEW", args.other_path, "Configuration about to be saved")->required();
  diff->add_option("--as", args.as, "Path the lines name (NEW's path by default)");
  diff->add_flag("--partial", args.partial,
                 "For a legacy file whose import stops: compare what was read, with the message");
  diff->callback([&args] {
    args.action = [&args] { return Diff(args.path, args.other_path, args.as, args.partial); };
  });
}

void AddHelpCommand(CLI::App& app, Arguments& args) {
  auto* help = app.add_subcommand("help", "Explain a topic: fields");
  // IsMember rejects any topic other than "fields" at parse time. Because of that, the action
  // ignores args.topic.
  help->add_option("TOPIC", args.topic, "fields: every member of the JSON form")
      ->required()
      ->check(CLI::IsMember({"fields"}));
  help->callback([&args] {
    // This action captures nothing, since FieldHelp needs no argument.
    args.action = [] {
      std::cout << FieldHelp();
      return 0;
    };
  });
}

}  // namespace rtconf
