/*
 * Builds both the change lines between two configurations and the export text from one walk over
 * the global settings and command rows, so both list the items in the same order.
 * ConfigurationWalk holds references to the path, both configurations and an output callback. Run
 * visits each setting and row. In Compare mode it emits a line only for a difference, and in
 * Export mode it writes the new values as separated items and skips rows without a positive
 * database point. ChangeLines collects the lines into a vector, while ExportItems passes one
 * configuration as both old and new.
 */
#include "config/change_log.h"

#include <cstdint>
#include <string>

#include "config/command_columns.h"
#include "config/function_kind.h"

namespace {

enum class WalkMode { Compare, Export };

// The log name of a function kind code, or an empty text for a code FindFunctionKind does not
// know.
std::string LogName(int32_t kind) {
  const FunctionKindInfo* info = FindFunctionKind(kind);
  return info ? std::string(info->log_name) : std::string();
}

// One walk serves both purposes, so that the export lists the configuration in exactly
// the order in which the change lines report it.
class ConfigurationWalk {
 public:
  // Only references are stored, so the walk must not outlive its arguments; ChangeLines and
  // ExportItems run it within one statement.
  ConfigurationWalk(WalkMode mode, const std::string& path, const MODBUSConf& old_conf,
                    const MODBUSConf& new_conf, const std::function<void(std::string_view)>& out)
      : mode_(mode), path_(path), old_(old_conf), new_(new_conf), out_(out) {}

  void Run() {
    // Protocol 0 selects the network layout and any other value the serial layout. The layout
    // decides which settings are exported, whether the row address is named "Address" or "IP
    // Address", and whether Slave ID is compared.
    const bool serial = new_.Protocol != 0;
    if (exporting()) {
      out_("Global Settings \n");
      out_(serial ? "Com Port, Baud, DataBits, StopBits, Parity, Scan Interval, FailPoint, Scan "
                    "Period Pt, Signal EOS, Protocol\n"
                  : "Scan Interval, FailPoint, Scan Period Pt, Signal EOS, Protocol, Network "
                    "Port\n");
    }
    // For a network configuration the serial settings write no export cells, yet change lines
    // still compare them, because Setting checks exported only when exporting.
    Setting(old_.ComPort, new_.ComPort, "Com Port", serial, [](int32_t v) { return v; });
    Setting(old_.BaudIndex, new_.BaudIndex, "BaudRate", serial, BaudRateAt);
    Setting(old_.DataBitsIndex, new_.DataBitsIndex, "DataBits", serial, DataBitsAt);
    // The stop bits print as index + 1, also for an index outside the list.
    Setting(old_.StopBitsIndex, new_.StopBitsIndex, "StopBits", serial,
            [](int32_t v) { return int64_t{v} + 1; });
    // Parity and Protocol are handled here rather than through Setting because they print as
    // names, and Setting prints numbers through std::to_string.
    if (old_.ParityIndex != new_.ParityIndex && !exporting()) {
      Line(path_ + " Parity changed from " + std::string(ParityNameAt(old_.ParityIndex)) + " to " +
           std::string(ParityNameAt(new_.ParityIndex)));
    }
    if (exporting() && serial) out_(std::string(ParityNameAt(new_.ParityIndex)) + ",");
    Setting(old_.ScanInterval, new_.ScanInterval, "ScanInterval", true, Same);
    Setting(old_.FailPoint, new_.FailPoint, "FailPoint", true, Same);
    Setting(old_.ScanPeriodPoint, new_.ScanPeriodPoint, "ScanPeriod", true, Same);
    Setting(old_.SignalEOS, new_.SignalEOS, "EOS", true, Same);
    if (old_.Protocol != new_.Protocol && !exporting()) {
      Line(path_ + " Protocol changed from " + std::string(ProtocolNameAt(old_.Protocol)) + " to " +
           std::string(ProtocolNameAt(new_.Protocol)));
    }
    // The Protocol cell ends the serial settings line; for a network configuration a comma follows
    // instead, and NetworkPort ends the line.
    if (exporting()) out_(std::string(ProtocolNameAt(new_.Protocol)) + (serial ? "\n" : ","));
    if (!serial) {
      if (old_.NetworkPort != new_.NetworkPort && !exporting()) {
        Line(path_ + " NetworkPort changed from " + std::to_string(old_.NetworkPort) + " to " +
             std::to_string(new_.NetworkPort));
      }
      if (exporting()) out_(std::to_string(new_.NetworkPort) + "\n");
    }

    if (exporting()) out_(ExportColumnHeadings(serial));
    for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
      const MOD_COMMAND& o = old_.Commands[static_cast<std::size_t>(i)];
      const MOD_COMMAND& n = new_.Commands[static_cast<std::size_t>(i)];
      // Comparison visits all rows, so a row taken out of use still reports its changes; the
      // export writes only rows with a positive point.
      if (exporting() && n.DatabasePoint <= 0) continue;
      Row(i, o, n, serial);
    }
  }

 private:
  static int32_t Same(int32_t v) { return v; }
  bool exporting() const { return mode_ == WalkMode::Export; }
  void Line(const std::string& line) { out_(line); }

  // A numeric global setting: the change line prints the values through `shown`, the
  // export writes the new value followed by a comma.
  template <typename Shown>
  void Setting(int32_t old_value, int32_t new_value, const char* name, bool exported, Shown shown) {
    // With exported false nothing is written, so the cells line up with the heading that Run chose
    // for the layout.
    if (exporting()) {
      if (exported) out_(std::to_string(shown(new_value)) + ",");
      return;
    }
    if (old_value != new_value) {
      Line(path_ + " " + name + " changed from " + std::to_string(shown(old_value)) + " to " +
           std::to_string(shown(new_value)));
    }
  }

  void Row(int i, const MOD_COMMAND& o, const MOD_COMMAND& n, bool serial) {
    const std::string prefix = path_ + " [" + std::to_string(i) + "] ";
    if (exporting()) {
      const std::vector<const CommandColumn*> columns = ExportColumns(serial);
      for (const CommandColumn* c : columns) {
        // The last column gets the line end instead of a comma.
        out_(c->Cell(n, ColumnReader::kExport) + (c == columns.back() ? "\n" : ","));
      }
      return;
    }
    if (o.Address != n.Address) {
      Line(prefix + (serial ? "Address" : "IP Address") + " changed from " + o.Address + " to " +
           n.Address);
    }
    if (o.Function != n.Function) {
      // Function -1 marks an unused row; a code that FindFunctionKind does not know prints as
      // empty.
      const std::string from = o.Function == -1 ? "[Unused]" : LogName(o.Function);
      const std::string to = n.Function == -1 ? "[Unused]" : LogName(n.Function);
      Line(prefix + "Function changed from " + from + " to " + to);
    }
    if (o.Register != n.Register) {
      // A text of a row not in use says nothing, so the line names it as unused.
      const std::string unused = "[Unused]";
      Line(prefix + "Register changed from " + (o.DatabasePoint == 0 ? unused : o.Register) +
           " to " + (n.DatabasePoint == 0 ? unused : n.Register));
    }
    Number(prefix, "Count", o.Count, n.Count);
    Number(prefix, "Point", o.DatabasePoint, n.DatabasePoint);
    Number(prefix, "IP Float Type", o.FloatType, n.FloatType);
    Number(prefix, "IP Fail Point", o.FailPoint, n.FailPoint);
    // Slave ID is compared only for network configurations; which export columns are written is
    // decided by ExportColumns.
    if (!serial) Number(prefix, "IP Slave ID", o.SlaveID, n.SlaveID);
  }

  void Number(const std::string& prefix, const char* name, int32_t old_value, int32_t new_value) {
    if (old_value != new_value) {
      Line(prefix + name + " changed from " + std::to_string(old_value) + " to " +
           std::to_string(new_value));
    }
  }

  WalkMode mode_;
  const std::string& path_;
  const MODBUSConf& old_;
  const MODBUSConf& new_;
  const std::function<void(std::string_view)>& out_;
};

}  // namespace

std::vector<std::string> ChangeLines(const std::string& path, const MODBUSConf& old_conf,
                                     const MODBUSConf& new_conf) {
  std::vector<std::string> lines;
  // collect lives in this frame while the walk holds a reference to it, so it must outlive Run.
  const std::function<void(std::string_view)> collect = [&lines](std::string_view line) {
    lines.emplace_back(line);
  };
  ConfigurationWalk(WalkMode::Compare, path, old_conf, new_conf, collect).Run();
  return lines;
}

void ExportItems(const MODBUSConf& conf, const std::function<void(std::string_view)>& sink) {
  // Export lines carry no path, and old and new are the same configuration, so every comparison in
  // the walk is skipped anyway.
  const std::string no_path;
  ConfigurationWalk(WalkMode::Export, no_path, conf, conf, sink).Run();
}

std::string CutChangeLine(std::string_view line) {
  if (line.size() <= kMaxChangeLine) return std::string(line);
  // Starts at byte 255, the first one past the limit. If that byte is a continuation byte, the cut
  // moves back to the lead byte of its sequence and drops the whole character; a two-byte
  // character at bytes 254 and 255 makes the cut at 254.
  std::size_t end = kMaxChangeLine;
  // Step back over UTF-8 continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  // The bytes before end are whole characters; end reaches 0 only when every byte up to the limit
  // is a continuation byte.
  return std::string(line.substr(0, end));
}
