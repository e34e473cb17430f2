// Which storage a database name selects, and the settings every storage shares.
#include "vomrel/store.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/settings.h"
#include "vomrel/scan_buffer.h"

namespace vomrel {
namespace {

// The stop deadline in steady-clock ticks; the largest value while the process runs on.
std::atomic<std::chrono::steady_clock::rep> stop_deadline{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

}  // namespace

// Only ever lowers the deadline: compare_exchange_weak reloads `earlier` when it fails, so the
// loop ends once this deadline is stored or another thread has stored one no later, and a spurious
// failure just tries again.
void SetStopDeadline(std::chrono::steady_clock::time_point deadline) {
  // A second stop request leaves the first one's deadline.
  auto earlier = stop_deadline.load();
  while (deadline.time_since_epoch().count() < earlier &&
         !stop_deadline.compare_exchange_weak(earlier, deadline.time_since_epoch().count())) {
  }
}

// The stop deadline is rebuilt from its stored ticks; while none is set it is time_point::max, so
// the result is now + limit. With a limit of 800 ms and a deadline 300 ms away, the wait ends in
// 300 ms.
std::chrono::steady_clock::time_point WaitEnd(std::chrono::milliseconds limit) {
  const std::chrono::steady_clock::time_point stop{
      std::chrono::steady_clock::duration(stop_deadline.load())};
  return std::min(std::chrono::steady_clock::now() + limit, stop);
}

std::chrono::milliseconds WaitLeft(std::chrono::steady_clock::time_point end,
                                   std::chrono::milliseconds step) {
  // Rounding up means a remainder of 0.2 ms gives 1 ms, not 0. With `end` 5 s away and a step of
  // 100 ms, it returns 100 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(end, WaitEnd(step)) -
                                                                 std::chrono::steady_clock::now());
  // Past `end` the difference is negative, and it is clamped to zero.
  return std::max(left, std::chrono::milliseconds(0));
}

std::string LimitText(std::chrono::milliseconds limit) {
  char text[32];
  // Whole seconds print without a decimal (10000 ms gives "10 s"); anything else prints one
  // decimal (800 ms gives "0.8 s", 1500 ms gives "1.5 s").
  if (limit.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(limit.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(limit.count()) / 1000.0);
  }
  return text;
}

// The hold lasts the current pause, and the next pause doubles up to kLongest: 500, 1000, 2000,
// 4000, 8000, then 8000 again, until Answered resets it.
void HoldOff::RanOut(const std::string& why) {
  why_ = why;
  until_ = std::chrono::steady_clock::now() + pause_;
  pause_ = std::min(pause_ * 2, kLongest);
}

namespace {

std::string FilePathShown(const std::string& path) {
  return path;
}

// Every kind of storage, by the start of the names it takes; the last takes any name.
const StoreKind kStoreKinds[] = {
    {"postgresql://", true, OpenPostgresStore, PostgresDisplayName},
    {"postgres://", true, OpenPostgresStore, PostgresDisplayName},
    {"", false, OpenSqliteStore, FilePathShown},
};

}  // namespace

// Kinds are tried in table order. The last kind's prefix is empty and every name starts with it,
// so any name not taken earlier goes to the file storage.
const StoreKind& StoreKindOf(const std::string& name) {
  for (const StoreKind& kind : kStoreKinds) {
    if (name.starts_with(kind.prefix)) return kind;
  }
  return kStoreKinds[std::size(kStoreKinds) - 1];
}

bool IsServerDatabase(const std::string& path) {
  return StoreKindOf(path).server;
}

std::string ShownDatabaseName(const std::string& path) {
  return StoreKindOf(path).shown(path);
}

std::unique_ptr<Store> OpenStore(const std::string& path, std::chrono::milliseconds time_limit) {
  return StoreKindOf(path).open(path, false, time_limit);
}

std::unique_ptr<Store> OpenStoreForReading(const std::string& path,
                                           std::chrono::milliseconds time_limit) {
  return StoreKindOf(path).open(path, true, time_limit);
}

void PresentOwnerGone(PointState& point) {
  // Sets the failed bit and clears the owned bit in one step; every other status bit is kept.
  point.status = (point.status | kPointStatusFailed) & ~kPointStatusOwned;
  point.owner = kNoSlot;
  point.owner_host.clear();
  point.owner_gone = true;
}

int CopiedStatus(const PointState& point) {
  // A point with no owner keeps its status as is; an owned one loses only the owned bit.
  return point.owner == kNoSlot ? point.status : point.status & ~kPointStatusOwned;
}

// For example: "Point database: logger in slot 3 (cfg, process 1234) ended without returning its
// slot; its 1 point is marked failed". The host part appears only when the slot has one.
std::string GoneSlotMessage(const DriverSlot& slot, bool lease_ran_out, int64_t points) {
  std::string text = "Point database: " + slot.name + " in slot " + std::to_string(slot.slot);
  if (!slot.host.empty()) text += " on " + slot.host;
  text += " (" + slot.configuration + ", process " + std::to_string(slot.pid) + ") ";
  text += lease_ran_out ? "stopped renewing its lease" : "ended without returning its slot";
  text += "; its " + std::to_string(points) + (points == 1 ? " point is" : " points are") +
          " marked failed";
  return text;
}

bool ProcessIsAlive(int pid) {
  // Signal 0 only tests for the process. EPERM means it exists but belongs to another user. A pid
  // of 0 or below is rejected, because kill would address a process group.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  // A process that has ended but not yet been waited for (a zombie) still answers kill;
  // its state, after the name in parentheses, says it is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // If the stat file cannot be read, the answer from kill stands.
  if (!std::getline(stat, line)) return true;
  // The last ')' is used because the command name in parentheses may itself contain ')' or spaces;
  // the state letter comes after the following space.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

std::vector<int> Store::CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan) {
  ScanBuffer buffer;
  // Each write is assigned into the buffer's entry for its point, and the buffer overload then
  // commits them.
  for (const PointWrite& write : writes) buffer.At(write.point) = write;
  return CommitPointWrites(buffer, end_of_scan);
}

int64_t HistoryLines() {
  const platform::SettingChoice choice = platform::ChooseSetting("VOMREL_HISTORY", "history");
  if (!choice.value) return kDefaultHistoryLines;
  const char* setting = choice.value->c_str();
  char* end = nullptr;
  errno = 0;
  long long lines = std::strtoll(setting, &end, 10);
  // The whole text must be a number with no range error, and it must be above zero. "12abc", "0",
  // "-5" and an empty value all fall through to the warning.
  if (*end == '\0' && errno == 0 && lines > 0) return lines;
  std::fprintf(stderr, "vomrel: VOMREL_HISTORY=%s is not a positive number; keeping %lld lines\n",
               setting, static_cast<long long>(kDefaultHistoryLines));
  return kDefaultHistoryLines;
}

DatabaseChoice ChooseDatabase(const std::string& option) {
  // A non-empty --db wins outright, and no settings are read.
  if (!option.empty()) return {option, "the --db option", std::nullopt, ""};
  const platform::SettingChoice choice = platform::ChooseSetting("VOMREL_DB", "database");
  if (!choice.value) return {kDefaultDatabasePath, "the built-in default", std::nullopt, ""};
  DatabaseChoice chosen{*choice.value, choice.source, std::nullopt, ""};
  // A set-aside value is recorded only when the environment variable chose and the settings file
  // names a different database.
  if (choice.source == "VOMREL_DB") {
    std::optional<std::string> in_file = platform::MachineSettings().Find("database");
    if (in_file && *in_file != chosen.path) {
      chosen.set_aside = in_file;
      chosen.settings_file = platform::MachineSettings().path;
    }
  }
  return chosen;
}

std::string DefaultDatabasePath() {
  // The option is left empty, so the choice starts at VOMREL_DB.
  return ChooseDatabase().path;
}

std::optional<double> SettingsDbTimeout() {
  std::optional<std::string> seconds = platform::MachineSettings().Find("db_timeout");
  if (!seconds) return std::nullopt;
  return std::strtod(seconds->c_str(), nullptr);  // checked by the reader
}

}  // namespace vomrel
