// Which storage a database name selects, and the settings every storage shares.
#include "vomrel/store.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vomrel/scan_buffer.h"

namespace vomrel {
namespace {

constexpr char kDefaultDatabasePath[] = "/var/lib/trevalo/vomrel.db";

}  // namespace

bool IsServerDatabase(const std::string& path) {
  return path.starts_with("postgresql://") || path.starts_with("postgres://");
}

std::unique_ptr<Store> OpenStore(const std::string& path) {
  return IsServerDatabase(path) ? OpenPostgresStore(path, false) : OpenSqliteStore(path, false);
}

std::unique_ptr<Store> OpenStoreForReading(const std::string& path) {
  return IsServerDatabase(path) ? OpenPostgresStore(path, true) : OpenSqliteStore(path, true);
}

void PresentOwnerGone(PointState& point) {
  point.status = (point.status | kPointStatusFailed) & ~kPointStatusOwned;
  point.owner = kNoSlot;
  point.owner_host.clear();
  point.owner_gone = true;
}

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
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  // A process that has ended but not yet been waited for (a zombie) still answers kill;
  // its state, after the name in parentheses, says it is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

std::vector<int> Store::CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan) {
  ScanBuffer buffer;
  for (const PointWrite& write : writes) buffer.At(write.point) = write;
  return CommitPointWrites(buffer, end_of_scan);
}

int64_t HistoryLines() {
  const char* setting = std::getenv("VOMREL_HISTORY");
  if (!setting || !*setting) return kDefaultHistoryLines;
  char* end = nullptr;
  errno = 0;
  long long lines = std::strtoll(setting, &end, 10);
  if (*end == '\0' && errno == 0 && lines > 0) return lines;
  std::fprintf(stderr, "vomrel: VOMREL_HISTORY=%s is not a positive number; keeping %lld lines\n",
               setting, static_cast<long long>(kDefaultHistoryLines));
  return kDefaultHistoryLines;
}

std::string DefaultDatabasePath() {
  const char* path = std::getenv("VOMREL_DB");
  return path && *path ? path : kDefaultDatabasePath;
}

}  // namespace vomrel
