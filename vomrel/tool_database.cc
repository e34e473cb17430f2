// The tool's commands on the rest of the database: messages, change lines, slots, devices,
// terminate, watch, db-info and copy.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "vomrel/change_feed.h"
#include "vomrel/tool.h"

namespace vomrel::tool {

volatile sig_atomic_t interrupted = 0;

namespace {

void WaitForInterruptOr(std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + interval;
  while (!interrupted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// A database on a server says when `what` happens, and is waited for at most `server_ms`;
// the file is looked at again after `file_ms`.
void WaitForChange(Store& store, Change what, int server_ms, int file_ms) {
  if (!store.WaitForChange(what, server_ms)) {
    WaitForInterruptOr(std::chrono::milliseconds(file_ms));
  }
}

namespace {

// The drivers that run on the database `store`, by name, for a refusal.
std::string RunningDrivers(Store& store) {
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
void Copy(Store& source, const std::string& source_path, const std::string& target, bool replace,
          bool while_running, std::chrono::milliseconds time_limit) {
  const std::string shown_source = ShownDatabaseName(source_path);
  const std::string shown_target = ShownDatabaseName(target);
  if (IsServerDatabase(source_path) ? source_path == target : SameFile(source_path, target)) {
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
  const DatabaseContents contents = source.Export();
  const bool new_file = !IsServerDatabase(target) && !std::filesystem::exists(target);
  try {
    auto store = OpenStore(target, time_limit);
    if (const std::string running = RunningDrivers(*store); !running.empty()) {
      throw Refusal("drivers run on the copy's target " + shown_target + " (" + running +
                    "); nothing copied");
    }
    try {
      store->Import(contents, replace);
    } catch (const NotEmptyError& error) {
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

namespace {

// messages and changes: the lines of `kind`, and with --follow the new ones as they come.
int Lines(Store& store, const ToolArguments& a, LogKind kind) {
  int64_t last = 0;
  do {
    auto lines = store.ReadLines(kind, last);
    if (!lines.empty() || !a.follow) PrintLines(lines, a.as_json);
    std::cout.flush();
    if (!lines.empty()) last = lines.back().id;
    if (a.follow) WaitForChange(store, Change::kLine, a.interval_ms, a.interval_ms);
  } while (a.follow && !interrupted);
  return kDone;
}

}  // namespace

int MessagesCommand(Store& store, const ToolArguments& a) {
  return Lines(store, a, LogKind::kSystemMessage);
}

int ChangesCommand(Store& store, const ToolArguments& a) {
  return Lines(store, a, LogKind::kChange);
}

int SlotsCommand(Store& store, const ToolArguments& a) {
  PrintSlots(store.ListEveryHostsSlots(), a.as_json);
  return kDone;
}

int DevicesCommand(Store& store, const ToolArguments& a) {
  PrintDevices(store.ListDevices(), a.as_json);
  return kDone;
}

int TerminateCommand(Store& store, const ToolArguments& a) {
  if (store.ListSlots().at(a.slot).name.empty()) {
    throw Refusal("slot " + std::to_string(a.slot) + " runs no driver");
  }
  store.SetTerminate(a.slot);
  return kDone;
}

int WatchCommand(Store& store, const ToolArguments& a) {
  bool terminal = !a.as_json && isatty(STDOUT_FILENO);
  ChangeFeed feed(store, store.ReadMark());
  feed.StopWhen([] { return interrupted != 0; });
  int64_t shown_scan = -1;
  for (int refreshes = 0; !interrupted && (a.count == 0 || refreshes < a.count);) {
    const int64_t scan = feed.mark().scan;
    if (scan != shown_scan) {
      shown_scan = scan;
      ++refreshes;
      if (terminal) std::cout << "\x1b[H\x1b[2J";
      if (!a.as_json) std::cout << "scan " << scan << '\n';
      // The whole range, read afresh: a point whose driver is gone reads so at once.
      PrintPoints(store.ListPoints(a.from, a.to), a.as_json);
      std::cout.flush();
    }
    if ((a.count == 0 || refreshes < a.count) &&
        feed.Wait(std::chrono::milliseconds(a.interval_ms), ChangeFeed::Wake::kScanEnd)) {
      feed.Next();
    }
  }
  return kDone;
}

int DbInfoCommand(Store& store, const ToolArguments& /*arguments*/) {
  std::cout << "schema version: " << store.SchemaVersion() << '\n';
  return kDone;
}

int CopyCommand(Store& store, const ToolArguments& a) {
  Copy(store, a.path, a.copy_target, a.replace, a.while_running, a.time_limit);
  return kDone;
}

}  // namespace vomrel::tool
