// vomrel: the operators' tool over the point database. Exit status 0 done, 1 failed, 2 wrong
// usage.
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "trevalo_version.h"
#include "vomrel/change_feed.h"
#include "vomrel/store.h"
#include "vomrel/terminal_text.h"
#include "web/serve.h"

namespace {

using nlohmann::json;
using vomrel::DriverSlot;
using vomrel::LogLine;
using vomrel::PointState;
using vomrel::PointTextField;

// Descriptor, tag and units are read into buffers of kPointTextBufferSize bytes.
constexpr size_t kPointTextMaxLength = kPointTextBufferSize - 1;

// A driver claims an output point with status 13 and an input point with 25: this bit
// tells them apart.
constexpr int kOutputBit = 0x04;

// How long a command waits for the database by default, in seconds: long enough for the
// busiest driver's commit, short enough that an operator is told rather than left waiting.
constexpr double kDefaultDbTimeoutS = 10.0;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

constexpr char kHelpFooter[] = R"footer(
Point status bits:
  0x01  in use by a driver (set when it claims the point)
  0x04  an output: the driver sends the point's value to its device
  0x08  owned by a running driver (OWNER shows its slot); lost when that driver ends
  0x10  failed value: the device did not answer, the point was not read since its
        driver claimed it, or that driver is gone (STATUS says "driver gone": it ended
        without returning its slot, or on a server its lease ran out). AGE grows from the
        last value the driver stored.
A driver claims inputs with 0x19 and outputs with 0x0D; a good read shows 0x09.

JSON keys (--json): points: point, value, status, failed (0x10 set), time (last value or
text stored by a driver, ISO 8601 UTC with milliseconds, null when never), owner (slot or
null), owner_host (its machine, in a database on a server), pending (an output value waits
for its driver), delivered (the owning driver's word on the last value set: true sent to
the device, false not sent, null no word since it was set), text, descriptor, tag, units,
alarm. slots: slot, name, configuration, pid, terminate, state (running; gone: its driver
ended without returning it, or its lease ran out, and no writer has freed it yet; free),
and host in a database on a server. messages, changes: time, origin, text.
devices: slot, device (address:port, or the serial port's name), unit (unit identifier or
slave address), requests, good, timeouts, exceptions (exception replies), errors (connection
lost or refused, no channel, bad replies), last_error (the last failure's text),
last_error_time and last_good_time (ISO 8601 UTC with milliseconds, null when never),
rtt_ms_last, rtt_ms_mean, rtt_ms_max (round trips of good requests), and host in a
database on a server. A driver publishes them at the end of a scan in which they changed;
they start afresh when a driver starts in the slot and stay after it ends.

The database is --db, else $VOMREL_DB, else the settings file's database, else
/var/lib/trevalo/vomrel.db: a file, or a PostgreSQL database as a postgresql:// URI (the
password from ~/.pgpass or $PGPASSFILE). The settings file is /etc/trevalo/trevalo.conf
($TREVALO_CONF names another): "key = value" lines with the keys database, history,
db_timeout, trace and trace_size; '#' starts a comment line. db-info says which database is
used, what chose it and its schema version. When $VOMREL_DB names another database than the
settings file, every command says so on standard error. On a server
each machine has its own slots 0 to 31 under its host name ($VOMREL_HOST overrides it);
slots lists those of every machine, terminate acts on this machine's. get, points, messages,
changes, slots, devices, watch and copy only read it and never create it. The commands that
write free the slots of drivers that are gone, marking their points failed in the database,
with a system message for each. A new database folder gets mode 2775 and the file 0664, for a
group of operators. VOMREL_HISTORY sets how many lines the messages and the changes each
keep (default the settings file's history, else 100000).

set --wait prints one line once the owning driver has answered: "point 310 = 600:
delivered by Modbus in slot 0 (plant.rt3)", or "point 310 = 600: not delivered: " and the
driver's newest message on the point since the request (exit 1). Without an answer it says
on standard error where the request is, and exits 1.

No command waits longer than --db-timeout (default $VOMREL_DB_TIMEOUT, else the settings
file's db_timeout, else 10) seconds for
the database: for a lock that another process or session holds (a driver commits its scan
under the write lock, briefly), for a server's answer or a connection. It then gives up with
a message naming the database and what it waited for, and exits 1. Reads of a database file
wait for no writer.

copy --to DB copies the whole database in use to DB (a file, created when missing, or a
postgresql:// URI), either way, in one transaction on DB: a copy that fails leaves DB as it
was (a file it created is removed). Copied: every point with its value, status, text,
descriptor, tag, units, alarm flags, pending request, time and the driver's word on its
last request; the system messages and change lines with their ids and times, in their
order; the device rows of every slot (from a file, under this machine's name on a server;
to a file, one machine's row per slot, device and unit). Not copied: the driver slots,
their claims and leases, and point owners (a point owned by a running driver loses the
owned bit), the alarm event queue and the scan counter: drivers claim slots and points
afresh. The source is read as of one moment and not changed. A target that holds points,
lines or device rows is refused unless --replace empties it first, in the same
transaction; a source on which drivers run is refused unless --while-running. It prints
"copied 10000 points, 1000 system messages, 1000 change lines, 12 device rows from ... to
...".

Exit status: 0 done, 1 failed, 2 wrong usage.)footer";

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) {
  interrupted = 1;
}

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that cannot be done as asked: exit 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since 1970 as ISO 8601 UTC with milliseconds.
std::string IsoTime(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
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
    for (std::string& cell : row) cell = vomrel::TerminalSafe(cell);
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

json Delivered(const std::optional<bool>& delivered) {
  return delivered ? json(*delivered) : json(nullptr);
}

// Owners are shown only while their driver runs: the storage shows the points of a driver
// that is gone as failed and no one's.
void PrintPoints(const std::vector<PointState>& points, bool as_json) {
  if (as_json) {
    json array = json::array();
    for (const PointState& p : points) {
      array.push_back({{"point", p.point},
                       {"value", p.value},
                       {"status", p.status},
                       {"failed", (p.status & kPointStatusFailed) != 0},
                       {"time", p.time ? json(IsoTime(*p.time)) : json(nullptr)},
                       {"owner", p.owner != vomrel::kNoSlot ? json(p.owner) : json(nullptr)},
                       {"pending", p.pending},
                       {"delivered", Delivered(p.delivered)},
                       {"text", p.text},
                       {"descriptor", p.descriptor},
                       {"tag", p.tag},
                       {"units", p.units},
                       {"alarm", p.alarm}});
    }
    for (size_t i = 0; i < points.size(); ++i) {
      if (!points[i].owner_host.empty()) array[i]["owner_host"] = points[i].owner_host;
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  const int64_t now = NowMs();
  std::vector<std::vector<std::string>> rows;
  for (const PointState& p : points) {
    rows.push_back({std::to_string(p.point), FormatValue(p.value), StatusText(p), Age(p.time, now),
                    p.owner == vomrel::kNoSlot ? "-"
                    : p.owner_host.empty()     ? std::to_string(p.owner)
                                               : p.owner_host + "/" + std::to_string(p.owner),
                    p.text, p.descriptor, p.tag, p.units, Hex(p.alarm)});
  }
  PrintTable(
      {"POINT", "VALUE", "STATUS", "AGE", "OWNER", "TEXT", "DESCRIPTOR", "TAG", "UNITS", "ALARM"},
      rows);
}

const char* SlotState(const DriverSlot& slot) {
  if (slot.name.empty()) return "free";
  return slot.gone ? "gone" : "running";
}

// The slots of every machine; the machine's name only in a database that machines share.
// A slot whose driver is gone is listed until a writer frees it.
void PrintSlots(const std::vector<DriverSlot>& slots, bool as_json) {
  const bool hosts =
      std::any_of(slots.begin(), slots.end(), [](const DriverSlot& s) { return !s.host.empty(); });
  if (as_json) {
    json array = json::array();
    for (const DriverSlot& s : slots) {
      array.push_back({{"slot", s.slot},
                       {"name", s.name},
                       {"configuration", s.configuration},
                       {"pid", s.pid},
                       {"terminate", s.terminate},
                       {"state", SlotState(s)}});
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
void PrintDevices(const std::vector<vomrel::DeviceRecord>& devices, bool as_json) {
  const bool hosts = std::any_of(devices.begin(), devices.end(),
                                 [](const vomrel::DeviceRecord& d) { return !d.host.empty(); });
  auto time = [](const std::optional<int64_t>& ms) {
    return ms ? json(IsoTime(*ms)) : json(nullptr);
  };
  if (as_json) {
    json array = json::array();
    for (const vomrel::DeviceRecord& d : devices) {
      array.push_back({{"slot", d.slot},
                       {"device", d.device},
                       {"unit", d.unit},
                       {"requests", d.requests},
                       {"good", d.good},
                       {"timeouts", d.timeouts},
                       {"exceptions", d.exceptions},
                       {"errors", d.errors},
                       {"last_error", d.last_error},
                       {"last_error_time", time(d.last_error_time)},
                       {"last_good_time", time(d.last_good_time)},
                       {"rtt_ms_last", d.rtt_ms_last},
                       {"rtt_ms_mean", d.rtt_ms_mean},
                       {"rtt_ms_max", d.rtt_ms_max}});
      if (hosts) array.back()["host"] = d.host;
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  const int64_t now = NowMs();
  std::vector<std::vector<std::string>> rows;
  for (const vomrel::DeviceRecord& d : devices) {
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
    for (const LogLine& l : lines) {
      array.push_back({{"time", l.time}, {"origin", l.origin}, {"text", l.text}});
    }
    std::cout << Dump(array) << '\n';
    return;
  }
  for (const LogLine& l : lines) {
    std::cout << l.time << "  " << vomrel::TerminalSafe(l.origin) << "  "
              << vomrel::TerminalSafe(l.text) << '\n';
  }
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

// A database on a server says when `what` happens, and is waited for at most `server_ms`;
// the file is looked at again after `file_ms`.
void WaitForChange(vomrel::Store& store, vomrel::Change what, int server_ms, int file_ms) {
  if (!store.WaitForChange(what, server_ms)) {
    WaitForInterruptOr(std::chrono::milliseconds(file_ms));
  }
}

// How often set --wait looks at a file again; on a server it wakes on the server's word, and
// looks again after a second at most in case the word came before it listened.
constexpr int kLookAgainMs = 100;
constexpr int kLongestServerWaitMs = 1000;
// A driver may post why a write failed just after its word that it did: this long is
// waited for that message.
constexpr auto kReasonGrace = std::chrono::seconds(1);

int MillisecondsUntil(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// The text of the newest system message after `after_id` that names the point ("Point 310:
// ...", "... point 310 ..."), the number as a whole.
std::optional<std::string> NewestMessageNaming(vomrel::Store& store, int point, int64_t after_id) {
  const std::regex naming("point\\s+" + std::to_string(point) + "(?![0-9])",
                          std::regex::ECMAScript | std::regex::icase);
  const std::vector<LogLine> lines = store.ReadLines(vomrel::LogKind::kSystemMessage, after_id);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (std::regex_search(line->text, naming)) return line->text;
  }
  return std::nullopt;
}

std::string DriverName(const DriverSlot& driver) {
  return driver.name + " in slot " + std::to_string(driver.slot) + " (" + driver.configuration +
         ")";
}

// Where a request the tool stopped waiting for is.
std::string RequestLeft(const PointState& point, const DriverSlot& owner) {
  if (point.pending)
    return "the request for point " + std::to_string(point.point) + " stays pending";
  return DriverName(owner) + " took the request for point " + std::to_string(point.point) +
         " and gave no word of its delivery";
}

// set --wait: waits for the owner's word on the request just stored, until `timeout_s`
// passes, Ctrl-C, or the owner ends; prints the word and returns the exit status.
int WaitForWriteResult(vomrel::Store& store, const std::string& request, int point,
                       const DriverSlot& owner, int64_t messages_before, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  for (;;) {
    const PointState state = store.ReadPoint(point);
    if (state.delivered && *state.delivered) {
      std::cout << request << ": delivered by " << DriverName(owner) << '\n';
      return kDone;
    }
    if (state.delivered) {
      std::optional<std::string> reason = NewestMessageNaming(store, point, messages_before);
      const auto give_up = std::chrono::steady_clock::now() + kReasonGrace;
      while (!reason && !interrupted && std::chrono::steady_clock::now() < give_up) {
        const int left = MillisecondsUntil(give_up);
        WaitForChange(store, vomrel::Change::kLine, left, std::min(left, kLookAgainMs));
        reason = NewestMessageNaming(store, point, messages_before);
      }
      std::cout << request << ": not delivered"
                << (reason ? ": " + vomrel::TerminalSafe(*reason) : "") << '\n';
      return kFailed;
    }
    if (state.owner == vomrel::kNoSlot) {
      std::cerr << "vomrel: " << DriverName(owner) << " no longer runs; "
                << RequestLeft(state, owner) << '\n';
      return kFailed;
    }
    if (interrupted) {
      std::cerr << "vomrel: interrupted before a driver answered; " << RequestLeft(state, owner)
                << '\n';
      return kFailed;
    }
    const int left = MillisecondsUntil(deadline);
    if (left == 0) {
      std::cerr << "vomrel: no driver answered within " << FormatValue(timeout_s) << " s; "
                << RequestLeft(state, owner) << '\n';
      return kFailed;
    }
    WaitForChange(store, vomrel::Change::kWriteResult, std::min(left, kLongestServerWaitMs),
                  std::min(left, kLookAgainMs));
  }
}

// The drivers that run on the database `store`, by name, for a refusal.
std::string RunningDrivers(vomrel::Store& store) {
  std::string running;
  for (const DriverSlot& slot : store.ListEveryHostsSlots()) {
    if (slot.name.empty() || slot.gone) continue;
    if (!running.empty()) running += ", ";
    running += DriverName(slot);
    if (!slot.host.empty()) running += " on " + slot.host;
  }
  return running;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return a == b || std::filesystem::equivalent(a, b, error);
}

// copy: the whole of `source` (opened at `source_path`) into the database `target`, in one
// transaction on the target. A database file that the copy made and could not fill is
// removed again.
void Copy(vomrel::Store& source, const std::string& source_path, const std::string& target,
          bool replace, bool while_running, std::chrono::milliseconds time_limit) {
  const std::string shown_source = vomrel::ShownDatabaseName(source_path);
  const std::string shown_target = vomrel::ShownDatabaseName(target);
  if (vomrel::IsServerDatabase(source_path) ? source_path == target
                                            : SameFile(source_path, target)) {
    throw Refusal("the copy's target " + shown_target + " is the database it copies");
  }
  // The copy is read in one transaction, as of one moment; drivers that run on go on
  // storing values, taking requests and posting lines that the copy then lacks, and their
  // points arrive owned by no one.
  if (const std::string running = RunningDrivers(source); !running.empty() && !while_running) {
    throw Refusal("drivers run on " + shown_source + " (" + running +
                  "): what they store after the copy is read would be missing from it; stop "
                  "them first, or give --while-running for a copy of this moment. Nothing "
                  "copied");
  }
  const vomrel::DatabaseContents contents = source.Export();
  const bool new_file = !vomrel::IsServerDatabase(target) && !std::filesystem::exists(target);
  try {
    auto store = vomrel::OpenStore(target, time_limit);
    if (const std::string running = RunningDrivers(*store); !running.empty()) {
      throw Refusal("drivers run on the copy's target " + shown_target + " (" + running +
                    "); nothing copied");
    }
    try {
      store->Import(contents, replace);
    } catch (const vomrel::NotEmptyError& error) {
      throw Refusal(std::string(error.what()) + " (--replace empties it first)");
    }
  } catch (...) {
    if (new_file) {
      for (const char* suffix : {"", "-wal", "-shm", "-slots"}) {
        std::error_code ignored;
        std::filesystem::remove(target + suffix, ignored);
      }
    }
    throw;
  }
  std::cout << "copied " << contents.points.size() << " points, " << contents.messages.size()
            << " system messages, " << contents.changes.size() << " change lines, "
            << contents.devices.size() << " device rows from " << shown_source << " to "
            << shown_target << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vomrel: the operators' tool over the point database"};
  app.set_version_flag("--version", "vomrel " TREVALO_VERSION);
  app.footer(kHelpFooter);
  app.require_subcommand(1);
  app.fallthrough();
  std::string database;
  bool as_json = false;
  app.add_option("--db", database,
                 "point database (default: $VOMREL_DB, else the settings file's database)");
  app.add_flag("--json", as_json, "list as a JSON array of objects");
  double db_timeout_s = kDefaultDbTimeoutS;
  auto* db_timeout = app.add_option(
      "--db-timeout", db_timeout_s,
      "seconds to wait for the database before giving up (default $VOMREL_DB_TIMEOUT, else the "
      "settings file's db_timeout, else 10)");
  db_timeout->envname("VOMREL_DB_TIMEOUT")->check(CLI::Range(0.1, 3600.0));

  int from = 1;
  int to = INT_MAX;
  auto* points = app.add_subcommand("points", "points that exist, from FROM to TO");
  points->add_option("FROM", from)->check(CLI::PositiveNumber);
  points->add_option("TO", to)->check(CLI::PositiveNumber);

  int point = 0;
  auto* get = app.add_subcommand("get", "one point");
  get->add_option("POINT", point)->required()->check(CLI::PositiveNumber);

  double value = 0.0;
  auto* set = app.add_subcommand(
      "set",
      "output value: stores it and requests its write by the driver that owns the point "
      "(refused for a point a driver reads from its device)");
  set->add_option("POINT", point)->required()->check(CLI::PositiveNumber);
  set->add_option("VALUE", value)->required();
  bool wait = false;
  double timeout_s = 30.0;
  auto* wait_flag = set->add_flag(
      "--wait", wait,
      "wait for the owning driver's word: exit 0 once the device took the value; 1 when it was "
      "not sent (with the driver's message on why), when no driver answers within --timeout, "
      "or when no running driver owns the point");
  set->add_option("--timeout", timeout_s, "with --wait: seconds to wait (default 30)")
      ->check(CLI::Range(0.1, 86400.0))
      ->needs(wait_flag);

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
  int interval_ms = 200;
  auto* messages = app.add_subcommand("messages", "system messages");
  messages->add_flag("--follow", follow, "keep printing new messages until Ctrl-C");
  messages
      ->add_option("--interval", interval_ms,
                   "with --follow: milliseconds between looks at a database file (on a server: "
                   "the longest wait)")
      ->check(CLI::Range(10, 60000));

  auto* changes = app.add_subcommand("changes", "configuration change lines");
  auto* slots = app.add_subcommand("slots", "driver slots in use");
  auto* db_info = app.add_subcommand(
      "db-info",
      "the database in use (a server without its password), what chose it (--db, VOMREL_DB, "
      "the settings file, or the built-in default) and its schema version");
  auto* devices = app.add_subcommand(
      "devices",
      "the devices each driver talks to: requests, good replies, failures by kind, the last "
      "failure and round-trip times, counted since the driver started");

  int slot = 0;
  auto* terminate = app.add_subcommand("terminate", "ask the driver in a slot to stop");
  terminate->add_option("SLOT", slot)->required()->check(CLI::Range(0, kDriverSlotCount - 1));

  int count = 0;
  auto* watch = app.add_subcommand("watch", "live table of points, refreshed as scans end");
  watch->add_option("FROM", from)->check(CLI::PositiveNumber);
  watch->add_option("TO", to)->check(CLI::PositiveNumber);
  watch->add_option("--count", count, "end after this many refreshes")->check(CLI::PositiveNumber);
  watch
      ->add_option("--interval", interval_ms,
                   "milliseconds between looks at a database file (on a server: the longest wait)")
      ->check(CLI::Range(10, 60000));

  std::string copy_target;
  bool replace = false;
  bool while_running = false;
  auto* copy = app.add_subcommand(
      "copy",
      "copy the whole point database (points with every field, system messages, change lines, "
      "device rows; not the driver slots) to the database --to names, a file or a server, in "
      "one transaction; described below");
  copy->add_option("--to", copy_target, "the target database; a file is created")->required();
  copy->add_flag("--replace", replace,
                 "empty a target that holds points, lines or device rows first, in the same "
                 "transaction (without it such a target is refused)");
  copy->add_flag("--while-running", while_running,
                 "copy even while drivers run on the database: the copy holds the moment it was "
                 "read (a backup); what the drivers store afterwards is not in it");

  web::AddServeCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kDone : kWrongUsage;
  }

  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  try {
    const vomrel::DatabaseChoice choice = vomrel::ChooseDatabase(database);
    const std::string& path = choice.path;
    if (choice.set_aside) {
      std::cerr << "vomrel: warning: using the database " << vomrel::ShownDatabaseName(path)
                << " that VOMREL_DB names, not " << vomrel::ShownDatabaseName(*choice.set_aside)
                << " that the settings file " << choice.settings_file << " names\n";
    }
    if (db_timeout->count() == 0) {
      if (std::optional<double> seconds = vomrel::SettingsDbTimeout()) db_timeout_s = *seconds;
    }
    if (db_info->parsed()) {
      std::cout << "database: " << vomrel::ShownDatabaseName(path) << '\n'
                << "chosen by: " << choice.source << '\n';
      std::cout.flush();
    }
    const bool only_reads = points->parsed() || get->parsed() || messages->parsed() ||
                            changes->parsed() || slots->parsed() || devices->parsed() ||
                            watch->parsed() || copy->parsed() || db_info->parsed();
    if (set->parsed() && !std::isfinite(value)) throw UsageError("VALUE must be a finite number");
    const auto time_limit = std::chrono::milliseconds(std::lround(db_timeout_s * 1000.0));
    auto store = only_reads ? vomrel::OpenStoreForReading(path, time_limit)
                            : vomrel::OpenStore(path, time_limit);
    if (!only_reads) store->FreeGoneSlots(program_invocation_short_name);
    if (db_info->parsed()) {
      std::cout << "schema version: " << store->SchemaVersion() << '\n';
    } else if (copy->parsed()) {
      Copy(*store, path, copy_target, replace, while_running, time_limit);
    } else if (points->parsed()) {
      PrintPoints(store->ListPoints(from, to), as_json);
    } else if (get->parsed()) {
      std::optional<PointState> found = store->FindPoint(point);
      if (!found) throw Refusal("point " + std::to_string(point) + " does not exist");
      PrintPoints({*found}, as_json);
    } else if (set->parsed()) {
      std::optional<PointState> found = store->FindPoint(point);
      const std::vector<DriverSlot> drivers = store->ListEveryHostsSlots();
      const DriverSlot* owner = nullptr;
      for (const DriverSlot& driver : drivers) {
        if (found && driver.slot == found->owner && driver.host == found->owner_host &&
            !driver.name.empty() && !driver.gone) {
          owner = &driver;
        }
      }
      std::string point_name = "point " + std::to_string(point);
      if (owner && (found->status & kOutputBit) == 0) {
        throw Refusal(point_name + " is an input of " + owner->name + " in slot " +
                      std::to_string(owner->slot) + " (" + owner->configuration +
                      "): its value comes from the device; nothing set");
      }
      // The driver's message on a failed write comes after the request.
      const int64_t messages_before = wait ? store->LastLineId(vomrel::LogKind::kSystemMessage) : 0;
      store->SetOutputValue(point, value);
      const std::string request = point_name + " = " + FormatValue(value);
      if (owner && wait) {
        return WaitForWriteResult(*store, request, point, *owner, messages_before, timeout_s);
      }
      if (owner) {
        std::cout << request << ": write requested of " << DriverName(*owner) << "\n";
      } else {
        std::cout << request << ": write requested; it waits for a driver\n";
        std::cerr << "vomrel: warning: no running driver owns " << point_name
                  << "; the request stays pending until a driver claims it\n";
        if (wait) return kFailed;
      }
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
        if (follow) WaitForChange(*store, vomrel::Change::kLine, interval_ms, interval_ms);
      } while (follow && !interrupted);
    } else if (slots->parsed()) {
      PrintSlots(store->ListEveryHostsSlots(), as_json);
    } else if (devices->parsed()) {
      PrintDevices(store->ListDevices(), as_json);
    } else if (terminate->parsed()) {
      if (store->ListSlots().at(slot).name.empty()) {
        throw Refusal("slot " + std::to_string(slot) + " runs no driver");
      }
      store->SetTerminate(slot);
    } else if (watch->parsed()) {
      bool terminal = !as_json && isatty(STDOUT_FILENO);
      vomrel::ChangeFeed feed(*store, store->ReadMark());
      feed.StopWhen([] { return interrupted != 0; });
      int64_t shown_scan = -1;
      for (int refreshes = 0; !interrupted && (count == 0 || refreshes < count);) {
        const int64_t scan = feed.mark().scan;
        if (scan != shown_scan) {
          shown_scan = scan;
          ++refreshes;
          if (terminal) std::cout << "\x1b[H\x1b[2J";
          if (!as_json) std::cout << "scan " << scan << '\n';
          // The whole range, read afresh: a point whose driver is gone reads so at once.
          PrintPoints(store->ListPoints(from, to), as_json);
          std::cout.flush();
        }
        if ((count == 0 || refreshes < count) &&
            feed.Wait(std::chrono::milliseconds(interval_ms), vomrel::ChangeFeed::Wake::kScanEnd)) {
          feed.Next();
        }
      }
    }
  } catch (const UsageError& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return kWrongUsage;
  } catch (const std::exception& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return kFailed;
  }
  return kDone;
}
