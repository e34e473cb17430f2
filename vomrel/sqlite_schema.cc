// The database file made, upgraded from an earlier schema in place, or opened as it is
// only to be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/atomic_file.h"
#include "vomrel/sqlite_store.h"

namespace vomrel::sqlite {

// The schema this library writes, kept in the file's user_version. Files of version 1 (user
// version 0) have no point owners and no times, files of version 2 no device statistics,
// files of version 3 no delivery results, files of version 4 no claim numbers; they are
// upgraded on open.
constexpr int kSchemaVersion = 5;
constexpr int kFirstVersionWithOwners = 2;
constexpr int kFirstVersionWithDevices = 3;
constexpr int kFirstVersionWithDelivery = 4;
constexpr int kFirstVersionWithClaims = 5;

// Gives a file just made the group's access; SQLite's -wal and -shm files copy its mode.
void ShareWithGroup(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) ::fchmod(fd, platform::SharedFileMode(status.st_mode));
}

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS points(
  point INTEGER PRIMARY KEY,
  value REAL NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL DEFAULT '',
  descriptor TEXT NOT NULL DEFAULT '',
  tag TEXT NOT NULL DEFAULT '',
  units TEXT NOT NULL DEFAULT '',
  alarm INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0,
  rev INTEGER NOT NULL DEFAULT 0,
  owner INTEGER NOT NULL DEFAULT -1,
  time INTEGER,
  delivery INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS points_pending ON points(point) WHERE pending <> 0;
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters VALUES('point_rev', 0), ('event_head', 0), ('scan_count', 0);
CREATE TABLE IF NOT EXISTS events(position INTEGER PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, time TEXT NOT NULL,
                                    origin TEXT NOT NULL, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(id INTEGER PRIMARY KEY, time TEXT NOT NULL,
                                   origin TEXT NOT NULL, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS slots(slot INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
                                 configuration TEXT NOT NULL DEFAULT '',
                                 pid INTEGER NOT NULL DEFAULT 0,
                                 terminate INTEGER NOT NULL DEFAULT 0,
                                 epoch INTEGER NOT NULL DEFAULT 0,
                                 locked INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO counters VALUES('slot_epoch', 0);
WITH RECURSIVE n(slot) AS (SELECT 0 UNION ALL SELECT slot + 1 FROM n WHERE slot < 31)
INSERT OR IGNORE INTO slots(slot) SELECT slot FROM n;
CREATE TABLE IF NOT EXISTS devices(
  slot INTEGER NOT NULL,
  device TEXT NOT NULL,
  unit INTEGER NOT NULL,
  requests INTEGER NOT NULL,
  good INTEGER NOT NULL,
  timeouts INTEGER NOT NULL,
  exceptions INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  last_error_time INTEGER,
  last_good_time INTEGER,
  rtt_ms_last REAL NOT NULL,
  rtt_ms_mean REAL NOT NULL,
  rtt_ms_max REAL NOT NULL,
  PRIMARY KEY(slot, device, unit));
)sql";

// Version 1 to 2: points get their owning slot and the time of their last driver write.
// The owned bits that version 1 never released are cleared when no driver runs.
constexpr char kAddOwnerAndTime[] = R"sql(
ALTER TABLE points ADD COLUMN owner INTEGER NOT NULL DEFAULT -1;
ALTER TABLE points ADD COLUMN time INTEGER;
)sql";

constexpr char kReleaseUnownedBits[] = R"sql(
UPDATE counters SET value = value + 1 WHERE name = 'point_rev';
UPDATE points SET status = status & ~8, rev = (SELECT value FROM counters WHERE name = 'point_rev')
 WHERE status & 8;
)sql";

// Version 3 to 4: points get the owning driver's word on the last output value set.
constexpr char kAddDelivery[] = "ALTER TABLE points ADD COLUMN delivery INTEGER NOT NULL DEFAULT 0";

// Version 4 to 5: a slot gets the number of the claim that holds it, and whether its holder
// holds the slot's lock; a slot claimed before has neither and is known by its process.
constexpr char kAddClaims[] = R"sql(
ALTER TABLE slots ADD COLUMN epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE slots ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;
)sql";

// A file of an earlier version read without being upgraded: its points as this version
// shows them.
constexpr char kVersion1PointsView[] =
    "CREATE TEMP VIEW points AS SELECT point, value, status, text, descriptor, tag, units, "
    "alarm, pending, rev, -1 AS owner, NULL AS time, 0 AS delivery FROM main.points";

constexpr char kNoDeliveryPointsView[] =
    "CREATE TEMP VIEW points AS SELECT *, 0 AS delivery FROM main.points";

// A file of version 4 or earlier read without being upgraded: its slots as this version
// shows them.
constexpr char kNoClaimsSlotsView[] =
    "CREATE TEMP VIEW slots AS SELECT *, 0 AS epoch, 0 AS locked FROM main.slots";

// A file of version 1 or 2 read without being upgraded: no device has been published.
constexpr char kNoDevicesView[] =
    "CREATE TEMP VIEW devices(slot, device, unit, requests, good, timeouts, exceptions, errors, "
    "last_error, last_error_time, last_good_time, rtt_ms_last, rtt_ms_mean, rtt_ms_max) AS "
    "SELECT 0, '', 0, 0, 0, 0, 0, 0, '', NULL, NULL, 0.0, 0.0, 0.0 WHERE 0";

int KeepWaiting(void* wait, int /*tries*/) {
  const auto left = WaitLeft(static_cast<LockWait*>(wait)->end, kLockLookStep);
  if (left.count() == 0) return 0;
  std::this_thread::sleep_for(left);
  return 1;
}

[[noreturn]] void CannotUse(sqlite3* db, const std::string& path) {
  throw StoreError("cannot use the point database " + path + ": " + sqlite3_errmsg(db));
}

// Runs `sql`, waiting out other processes that create or convert the file at the same
// moment, within the open's time limit.
void ExecuteWaiting(sqlite3* db, const std::string& path, const char* sql, const LockWait& wait) {
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    int primary = rc & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) CannotUse(db, path);
    if (wait.Over()) {
      throw StoreError("cannot use the point database " + path +
                       ": gave up waiting for a lock that another process held on it (time "
                       "limit " +
                       LimitText(wait.limit) + ")");
    }
    std::this_thread::sleep_for(kLockLookStep);
  }
}

int64_t QueryInt(sqlite3* db, const std::string& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) CannotUse(db, path);
  StatementHandle statement(raw);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(raw, 0);
  if (rc != SQLITE_DONE) CannotUse(db, path);
  return 0;
}

struct SchemaState {
  int version = 0;
  bool has_points = false;
};

SchemaState ReadSchemaState(sqlite3* db, const std::string& path) {
  SchemaState state;
  state.version = static_cast<int>(QueryInt(db, path, "PRAGMA user_version"));
  state.has_points =
      QueryInt(db, path,
               "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'points'") > 0;
  if (state.version > kSchemaVersion) {
    throw StoreError("cannot use the point database " + path + ": its schema version " +
                     std::to_string(state.version) + " is newer than this program's (" +
                     std::to_string(kSchemaVersion) + ")");
  }
  return state;
}

bool AnyDriverRuns(sqlite3* db, const std::string& path) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT pid FROM slots WHERE name <> ''", -1, &raw, nullptr) !=
      SQLITE_OK) {
    CannotUse(db, path);
  }
  StatementHandle statement(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (ProcessIsAlive(static_cast<int>(sqlite3_column_int64(raw, 0)))) return true;
  }
  return false;
}

// Creates the schema in a new file, or upgrades a file of an earlier version in place, in
// one transaction; a file already at this version is only read.
void SetUp(sqlite3* db, const std::string& path, const LockWait& wait) {
  ExecuteWaiting(db, path, "PRAGMA journal_mode = WAL", wait);
  ExecuteWaiting(db, path, "PRAGMA synchronous = NORMAL", wait);
  if (ReadSchemaState(db, path).version == kSchemaVersion) return;
  ExecuteWaiting(db, path, "BEGIN IMMEDIATE", wait);
  try {
    SchemaState state = ReadSchemaState(db, path);  // another process may have been first
    if (state.version < kSchemaVersion) {
      if (state.has_points && state.version < kFirstVersionWithOwners) {
        if (sqlite3_exec(db, kAddOwnerAndTime, nullptr, nullptr, nullptr) != SQLITE_OK) {
          CannotUse(db, path);
        }
      }
      if (state.has_points && state.version < kFirstVersionWithDelivery) {
        if (sqlite3_exec(db, kAddDelivery, nullptr, nullptr, nullptr) != SQLITE_OK) {
          CannotUse(db, path);
        }
      }
      if (state.has_points && state.version < kFirstVersionWithClaims) {
        if (sqlite3_exec(db, kAddClaims, nullptr, nullptr, nullptr) != SQLITE_OK) {
          CannotUse(db, path);
        }
      }
      if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) CannotUse(db, path);
      if (state.has_points && state.version < kFirstVersionWithOwners && !AnyDriverRuns(db, path) &&
          sqlite3_exec(db, kReleaseUnownedBits, nullptr, nullptr, nullptr) != SQLITE_OK) {
        CannotUse(db, path);
      }
      std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      if (sqlite3_exec(db, version.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        CannotUse(db, path);
      }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) CannotUse(db, path);
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Creates the missing folders of `folder`, set-group-ID so that files made in them belong
// to the folder's group.
void CreateFolders(const std::filesystem::path& folder) {
  if (folder.empty() || std::filesystem::exists(folder)) return;
  CreateFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), kFolderMode) != 0) return;
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) {
    ::chmod(folder.c_str(), (status.st_mode & 0777) | kFolderGroupBits);
  }
}

// Makes an empty file shared with the group, which SQLite takes as a new database.
void CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return;  // there already, or not possible: SQLite's open says why
  ShareWithGroup(fd);
  ::close(fd);
}

// The path as an SQLite URI that opens the file as one that nothing changes.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c >= 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

Database OpenDatabase(const std::string& path, bool for_reading, LockWait& wait) {
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (for_reading && !exists) {
    throw StoreError("no point database " + path + ": " + std::strerror(errno));
  }
  if (exists && S_ISDIR(status.st_mode)) {
    throw StoreError("no point database " + path + ": it is a folder");
  }
  // A FIFO or a device would hold the open, or the first read, until something wrote to it.
  if (exists && !S_ISREG(status.st_mode)) {
    throw StoreError("no point database " + path + ": it is not a regular file");
  }
  if (!for_reading) {
    CreateFolders(std::filesystem::path(path).parent_path());
    CreateFile(path);
  }
  sqlite3* raw = nullptr;
  int flags = (for_reading ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    throw StoreError("cannot open the point database " + path + ": " +
                     (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  wait.Start();
  sqlite3_busy_handler(raw, KeepWaiting, &wait);
  if (for_reading) {
    SchemaState state;
    try {
      state = ReadSchemaState(raw, path);
    } catch (const StoreError&) {
      // A reader that may not write the folder cannot make the -shm file that WAL mode
      // reads through. Without a -wal file every committed change is in the file itself,
      // which can then be read directly.
      if (std::filesystem::exists(path + "-wal")) throw;
      db.reset();
      raw = nullptr;
      rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
      db.reset(raw);
      if (rc != SQLITE_OK) CannotUse(raw, path);
      sqlite3_busy_handler(raw, KeepWaiting, &wait);
      state = ReadSchemaState(raw, path);
    }
    if (!state.has_points) {
      throw StoreError("cannot use the point database " + path + ": it holds no points table");
    }
    if (state.version < kFirstVersionWithOwners) {
      ExecuteWaiting(raw, path, kVersion1PointsView, wait);
    } else if (state.version < kFirstVersionWithDelivery) {
      ExecuteWaiting(raw, path, kNoDeliveryPointsView, wait);
    }
    if (state.version < kFirstVersionWithDevices) {
      ExecuteWaiting(raw, path, kNoDevicesView, wait);
    }
    if (state.version < kFirstVersionWithClaims) {
      ExecuteWaiting(raw, path, kNoClaimsSlotsView, wait);
    }
    return db;
  }
  // The -wal and -shm files stay when the last writer closes, so that a user who may only
  // read the database can still open it.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  SetUp(raw, path, wait);
  return db;
}

SqliteStore::SqliteStore(const std::string& path, bool for_reading,
                         std::chrono::milliseconds time_limit)
    : path_(path),
      lock_wait_{.limit = time_limit},
      db_(OpenDatabase(path, for_reading, lock_wait_)),
      locks_(path, for_reading) {}

int SqliteStore::SchemaVersion() {
  int version = 0;
  Read([&] { version = ReadSchemaState(db(), path_).version; });
  return version;
}

}  // namespace vomrel::sqlite

namespace vomrel {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, bool for_reading,
                                       std::chrono::milliseconds time_limit) {
  return std::make_unique<sqlite::SqliteStore>(path, for_reading, time_limit);
}

}  // namespace vomrel
