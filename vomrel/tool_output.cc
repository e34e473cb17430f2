// What the operators' tool prints: tables for a terminal, JSON for scripts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "vomrel/point_json.h"
#include "vomrel/terminal_text.h"
#include "vomrel/tool.h"

namespace vomrel::tool {

using nlohmann::json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long ago: 2.1s, 14m, 3h, 5d; "-" when never.
std::string Age(const std::optional<int64_t>& time, int64_t now) {
  if (!time) return "-";
  double seconds = static_cast<double>(std::max<int64_t>(0, now - *time)) / 1000.0;
  char text[32];
  if (seconds < 100) {
    std::snprintf(text, sizeof text, "%.1fs", seconds);
  } else if (seconds < 6000) {
    std::snprintf(text, sizeof text, "%.0fm", seconds / 60);
  } else if (seconds < 48 * 3600) {
    std::snprintf(text, sizeof text, "%.0fh", seconds / 3600);
  } else {
    std::snprintf(text, sizeof text, "%.0fd", seconds / 86400);
  }
  return text;
}

// Texts from devices need not be UTF-8; JSON output replaces what is not.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FormatValue(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

// Every cell is made safe for the terminal: texts come from devices.
void PrintTable(const std::vector<std::string>& header,
                std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows) {
    for (std::string& cell : row) cell = TerminalSafe(cell);
  }
  std::vector<size_t> widths(header.size());
  for (size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto print_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    std::cout << line << '\n';
  };
  print_row(header);
  for (const auto& row : rows) print_row(row);
}

// The status in hexadecimal, followed by what an operator must not miss.
std::string StatusText(const PointState& p) {
  std::string text = Hex(p.status);
  if (p.status & kPointStatusFailed) text += " FAILED";
  if (p.owner_gone) text += " driver gone";
  if (p.pending) text += " pending";
  return text;
}

// Owners are shown only while their driver runs: the storage shows the points of a driver
// that is gone as failed and no one's.
void PrintPoints(const std::vector<PointState>& points, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const PointState& p : points) array.push_back(PointJson(p));
    std::cout << Dump(array) << '\n';
    return;
  }
  const int64_t now = NowMs();
  std::vector<std::vector<std::string>> rows;
  for (const PointState& p : points) {
    rows.push_back({std::to_string(p.point), FormatValue(p.value), StatusText(p), Age(p.time, now),
                    p.owner == kNoSlot     ? "-"
                    : p.owner_host.empty() ? std::to_string(p.owner)
                                           : p.owner_host + "/" + std::to_string(p.owner),
                    p.text, p.descriptor, p.tag, p.units, Hex(p.alarm)});
  }
  PrintTable(
      {"POINT", "VALUE", "STATUS", "AGE", "OWNER", "TEXT", "DESCRIPTOR", "TAG", "UNITS", "ALARM"},
      rows);
}

// The slots of every machine; the machine's name only in a database that machines share.
// A slot whose driver is gone is listed until a writer frees it.
void PrintSlots(const std::vector<DriverSlot>& slots, bool as_json) {
  const bool hosts =
      std::any_of(slots.begin(), slots.end(), [](const DriverSlot& s) { return !s.host.empty(); });
  if (as_json) {
    json array = json::array();
    for (const DriverSlot& s : slots) {
      array.push_back(SlotJson(s));
      if (hosts) array.back()["host"] = s.host;
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const DriverSlot& s : slots) {
    if (s.name.empty()) continue;
    rows.push_back({std::to_string(s.slot), s.name, s.configuration, std::to_string(s.pid),
                    SlotState(s), s.terminate ? "yes" : "no"});
    if (hosts) rows.back().insert(rows.back().begin(), s.host);
  }
  std::vector<std::string> headings = {"SLOT", "NAME",  "CONFIGURATION",
                                       "PID",  "STATE", "TERMINATE"};
  if (hosts) headings.insert(headings.begin(), "HOST");
  PrintTable(headings, rows);
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// What the drivers published about their devices; the machine's name only in a database
// that machines share.
void PrintDevices(const std::vector<DeviceRecord>& devices, bool as_json) {
  const bool hosts = std::any_of(devices.begin(), devices.end(),
                                 [](const DeviceRecord& d) { return !d.host.empty(); });
  if (as_json) {
    json array = json::array();
    for (const DeviceRecord& d : devices) {
      array.push_back(DeviceJson(d));
      // Every row says its machine once one does, so that scripts need not guess.
      if (hosts) array.back()["host"] = d.host;
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  const int64_t now = NowMs();
  std::vector<std::vector<std::string>> rows;
  for (const DeviceRecord& d : devices) {
    rows.push_back({std::to_string(d.slot), d.device, std::to_string(d.unit),
                    std::to_string(d.requests), std::to_string(d.good), std::to_string(d.timeouts),
                    std::to_string(d.exceptions), std::to_string(d.errors),
                    Milliseconds(d.rtt_ms_last) + "/" + Milliseconds(d.rtt_ms_mean) + "/" +
                        Milliseconds(d.rtt_ms_max),
                    Age(d.last_good_time, now), Age(d.last_error_time, now), d.last_error});
    if (hosts) rows.back().insert(rows.back().begin(), d.host);
  }
  std::vector<std::string> headings = {"SLOT",       "DEVICE",    "UNIT",
                                       "REQUESTS",   "GOOD",      "TIMEOUTS",
                                       "EXCEPTIONS", "ERRORS",    "RTT MS LAST/MEAN/MAX",
                                       "GOOD AGO",   "ERROR AGO", "LAST ERROR"};
  if (hosts) headings.insert(headings.begin(), "HOST");
  PrintTable(headings, rows);
}

void PrintLines(const std::vector<LogLine>& lines, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const LogLine& l : lines) array.push_back(LineJson(l));
    std::cout << Dump(array) << '\n';
    return;
  }
  for (const LogLine& l : lines) {
    std::cout << l.time << "  " << TerminalSafe(l.origin) << "  " << TerminalSafe(l.text) << '\n';
  }
}

}  // namespace vomrel::tool
