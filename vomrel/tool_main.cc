// vomrel: the operators' tool over the point database.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "trevalo_version.h"
#include "vomrel/store.h"

namespace {

using nlohmann::json;
using vomrel::DriverSlot;
using vomrel::LogLine;
using vomrel::PointState;
using vomrel::PointTextField;

// Descriptor, tag and units are read into buffers of kPointTextBufferSize bytes.
constexpr size_t kPointTextMaxLength = kPointTextBufferSize - 1;

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) {
  interrupted = 1;
}

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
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

void PrintPoints(const std::vector<PointState>& points, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const PointState& p : points) {
      array.push_back({{"point", p.point},
                       {"value", p.value},
                       {"status", p.status},
                       {"text", p.text},
                       {"descriptor", p.descriptor},
                       {"tag", p.tag},
                       {"units", p.units},
                       {"alarm", p.alarm}});
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const PointState& p : points) {
    rows.push_back({std::to_string(p.point), FormatValue(p.value), Hex(p.status), p.text,
                    p.descriptor, p.tag, p.units, Hex(p.alarm)});
  }
  PrintTable({"POINT", "VALUE", "STATUS", "TEXT", "DESCRIPTOR", "TAG", "UNITS", "ALARM"}, rows);
}

void PrintSlots(const std::vector<DriverSlot>& slots, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const DriverSlot& s : slots) {
      array.push_back({{"slot", s.slot},
                       {"name", s.name},
                       {"configuration", s.configuration},
                       {"pid", s.pid},
                       {"terminate", s.terminate}});
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const DriverSlot& s : slots) {
    if (s.name.empty()) continue;
    rows.push_back({std::to_string(s.slot), s.name, s.configuration, std::to_string(s.pid),
                    s.terminate ? "yes" : "no"});
  }
  PrintTable({"SLOT", "NAME", "CONFIGURATION", "PID", "TERMINATE"}, rows);
}

void PrintLines(const std::vector<LogLine>& lines, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const LogLine& l : lines) {
      array.push_back({{"time", l.time}, {"origin", l.origin}, {"text", l.text}});
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  for (const LogLine& l : lines) std::cout << l.time << "  " << l.origin << "  " << l.text << '\n';
}

// Numbers as operators write them: decimal, or hexadecimal with 0x.
int ParseFlags(const std::string& text, long limit, const char* what) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > limit) {
    throw UsageError(std::string(what) + " must be a number from 0 to " + std::to_string(limit) +
                     ", not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

void CheckPointText(const char* what, const std::string& text) {
  if (text.size() > kPointTextMaxLength) {
    throw UsageError(std::string(what) + " is longer than " + std::to_string(kPointTextMaxLength) +
                     " characters");
  }
}

void WaitForInterruptOr(std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + interval;
  while (!interrupted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vomrel: the operators' tool over the point database"};
  app.set_version_flag("--version", "vomrel " TREVALO_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  std::string database;
  bool as_json = false;
  app.add_option("--db", database, "point database file (default: $VOMREL_DB)");
  app.add_flag("--json", as_json, "list as a JSON array of objects");

  int from = 1;
  int to = INT_MAX;
  auto* points = app.add_subcommand("points", "points that exist, from FROM to TO");
  points->add_option("FROM", from)->check(CLI::PositiveNumber);
  points->add_option("TO", to)->check(CLI::PositiveNumber);

  int point = 0;
  auto* get = app.add_subcommand("get", "one point");
  get->add_option("POINT", point)->required()->check(CLI::PositiveNumber);

  double value = 0.0;
  auto* set = app.add_subcommand("set", "output value: stores it and requests its write");
  set->add_option("POINT", point)->required()->check(CLI::PositiveNumber);
  set->add_option("VALUE", value)->required();

  std::string number;
  auto* status = app.add_subcommand("status", "replace a point's status");
  status->add_option("POINT", point)->required()->check(CLI::PositiveNumber);
  status->add_option("STATUS", number)->required();

  std::optional<std::string> descriptor, tag, units;
  auto* describe = app.add_subcommand("describe", "set a point's descriptor, tag or units");
  describe->add_option("POINT", point)->required()->check(CLI::PositiveNumber);
  describe->add_option("--descriptor", descriptor);
  describe->add_option("--tag", tag);
  describe->add_option("--units", units);

  auto* alarm = app.add_subcommand("alarm", "set a point's alarm flags and queue an event");
  alarm->add_option("POINT", point)->required()->check(CLI::PositiveNumber);
  alarm->add_option("FLAGS", number)->required();

  bool follow = false;
  auto* messages = app.add_subcommand("messages", "system messages");
  messages->add_flag("--follow", follow, "keep printing new messages until Ctrl-C");

  auto* changes = app.add_subcommand("changes", "configuration change lines");
  auto* slots = app.add_subcommand("slots", "driver slots in use");

  int slot = 0;
  auto* terminate = app.add_subcommand("terminate", "ask the driver in a slot to stop");
  terminate->add_option("SLOT", slot)->required()->check(CLI::Range(0, kDriverSlotCount - 1));

  int count = 0;
  int interval_ms = 200;
  auto* watch = app.add_subcommand("watch", "live table of points, refreshed as scans end");
  watch->add_option("FROM", from)->check(CLI::PositiveNumber);
  watch->add_option("TO", to)->check(CLI::PositiveNumber);
  watch->add_option("--count", count, "end after this many refreshes")->check(CLI::PositiveNumber);
  watch->add_option("--interval", interval_ms, "milliseconds between looks at the database")
      ->check(CLI::Range(10, 60000));

  CLI11_PARSE(app, argc, argv);

  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  try {
    auto store = vomrel::OpenStore(database.empty() ? vomrel::DefaultDatabasePath() : database);
    if (points->parsed()) {
      PrintPoints(store->ListPoints(from, to), as_json);
    } else if (get->parsed()) {
      PrintPoints({store->ReadPoint(point)}, as_json);
    } else if (set->parsed()) {
      if (!std::isfinite(value)) throw UsageError("VALUE must be a finite number");
      store->SetOutputValue(point, value);
    } else if (status->parsed()) {
      store->CommitPointWrites({{.point = point, .status = ParseFlags(number, INT_MAX, "STATUS")}},
                               false);
    } else if (describe->parsed()) {
      if (!descriptor && !tag && !units) {
        throw UsageError("describe needs --descriptor, --tag or --units");
      }
      // Every text is checked before any is stored, so a refused one changes nothing.
      if (descriptor) CheckPointText("descriptor", *descriptor);
      if (tag) CheckPointText("tag", *tag);
      if (units) CheckPointText("units", *units);
      if (descriptor) store->SetPointText(point, PointTextField::kDescriptor, *descriptor);
      if (tag) store->SetPointText(point, PointTextField::kTag, *tag);
      if (units) store->SetPointText(point, PointTextField::kUnits, *units);
    } else if (alarm->parsed()) {
      store->SetAlarm(point, ParseFlags(number, 255, "FLAGS"));
    } else if (messages->parsed() || changes->parsed()) {
      auto kind = messages->parsed() ? vomrel::LogKind::kSystemMessage : vomrel::LogKind::kChange;
      int64_t last = 0;
      do {
        auto lines = store->ReadLines(kind, last);
        if (!lines.empty() || !follow) PrintLines(lines, as_json);
        std::cout.flush();
        if (!lines.empty()) last = lines.back().id;
        if (follow) WaitForInterruptOr(std::chrono::milliseconds(interval_ms));
      } while (follow && !interrupted);
    } else if (slots->parsed()) {
      PrintSlots(store->ListSlots(), as_json);
    } else if (terminate->parsed()) {
      if (store->ListSlots().at(slot).name.empty()) {
        throw UsageError("slot " + std::to_string(slot) + " runs no driver");
      }
      store->SetTerminate(slot);
    } else if (watch->parsed()) {
      bool terminal = !as_json && isatty(STDOUT_FILENO);
      int64_t shown_scan = -1;
      for (int refreshes = 0; !interrupted && (count == 0 || refreshes < count);) {
        int64_t scan = store->ScanCount();
        if (scan != shown_scan) {
          shown_scan = scan;
          ++refreshes;
          if (terminal) std::cout << "\x1b[H\x1b[2J";
          if (!as_json) std::cout << "scan " << scan << '\n';
          PrintPoints(store->ListPoints(from, to), as_json);
          std::cout.flush();
        }
        if (count == 0 || refreshes < count) {
          WaitForInterruptOr(std::chrono::milliseconds(interval_ms));
        }
      }
    }
  } catch (const UsageError& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
