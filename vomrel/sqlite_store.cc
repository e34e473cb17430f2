// The embedded database file: SQLite in WAL mode, shared at once by driver hosts, the
// configuration program and operators.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "vomrel/point_writes.h"
#include "vomrel/row_store.h"
#include "vomrel/scan_buffer.h"
#include "vomrel/store.h"

namespace vomrel {
namespace {

// How often a connection that finds the file locked looks again.
constexpr auto kLockLookStep = std::chrono::milliseconds(5);

// The schema this library writes, kept in the file's user_version. Files of version 1 (user
// version 0) have no point owners and no times, files of version 2 no device statistics,
// files of version 3 no delivery results, files of version 4 no claim numbers; they are
// upgraded on open.
constexpr int kSchemaVersion = 5;
constexpr int kFirstVersionWithOwners = 2;
constexpr int kFirstVersionWithDevices = 3;
constexpr int kFirstVersionWithDelivery = 4;
constexpr int kFirstVersionWithClaims = 5;

// The mode a file or folder gets when made: what the umask leaves of 0666 or 0777, with the
// group's read and write (and the folder's set-group-ID and search) always kept.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kFolderGroupBits = 02770;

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

constexpr char kNow[] = "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')";

// SQLITE_BUSY and SQLITE_LOCKED end a transaction that is then tried again as a whole.
class BusyError : public StoreError {
 public:
  using StoreError::StoreError;
};

// How long a connection waits for a lock that another process holds on the file, from the
// start of a transaction (or of the open) on. SQLite's busy handler (KeepWaiting) waits in
// its place, so that a stop deadline set by another thread also ends the wait.
struct LockWait {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point end{};
  void Start() { end = WaitEnd(limit); }
  bool Over() const { return WaitLeft(end, kLockLookStep).count() == 0; }
};

int KeepWaiting(void* wait, int /*tries*/) {
  const auto left = WaitLeft(static_cast<LockWait*>(wait)->end, kLockLookStep);
  if (left.count() == 0) return 0;
  std::this_thread::sleep_for(left);
  return 1;
}

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class SqliteStore;

// The slots' lock file beside the database (PATH-slots). The driver in a slot holds a read
// lock on the byte at the slot's number through an open file description of its own: the
// system drops it when the process ends however it ends (an ended process not yet waited
// for holds none), and every other process sees it, whatever process-id namespace it runs
// in. A process id alone would name a process started again under the same id (the first
// process of a new namespace is always 1) as the driver that held the slot.
class SlotLocks {
 public:
  // A reader opens the file only to look, and a missing file holds no lock.
  SlotLocks(const std::string& database_path, bool for_reading);
  // Holds the lock of `slot` for this store until Release or the end of the process.
  void Hold(int slot);
  void Release(int slot);
  // Whether a driver holds the lock of `slot`: this store or any other open of the file.
  bool Held(int slot) const;
  bool Holds(int slot) const { return held_.contains(slot); }

 private:
  bool Set(int slot, short type) const;
  std::string path_;
  platform::UniqueFd file_;
  // A lock does not stand in the way of its own file description, so a look at the file
  // does not see this store's own.
  std::set<int> held_;
};

SlotLocks::SlotLocks(const std::string& database_path, bool for_reading)
    : path_(database_path + "-slots") {
  // Never through a symbolic link, and never blocking on a FIFO put in its place.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  if (for_reading) {
    fd = ::open(path_.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) return;
  } else {
    // Made as the database file is, for the group that shares it.
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, kFileMode);
    if (fd >= 0) {
      ShareWithGroup(fd);
    } else if (errno == EEXIST) {
      fd = ::open(path_.c_str(), O_RDWR | flags);
    }
  }
  if (fd < 0) {
    throw StoreError("cannot use the slots' lock file " + path_ + ": " + std::strerror(errno));
  }
  file_ = platform::UniqueFd(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    throw StoreError("cannot use the slots' lock file " + path_ + ": it is not a regular file");
  }
}

bool SlotLocks::Set(int slot, short type) const {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  return ::fcntl(file_.get(), F_OFD_SETLK, &lock) == 0;
}

void SlotLocks::Hold(int slot) {
  if (!Set(slot, F_RDLCK)) {
    throw StoreError("cannot lock driver slot " + std::to_string(slot) + " in " + path_ + ": " +
                     std::strerror(errno));
  }
  held_.insert(slot);
}

void SlotLocks::Release(int slot) {
  if (held_.erase(slot)) Set(slot, F_UNLCK);
}

bool SlotLocks::Held(int slot) const {
  if (held_.contains(slot)) return true;
  if (!file_.valid()) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;  // stood in the way of by any read lock
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  // Works on a descriptor opened only to read; a file that cannot be looked at shows no
  // holder, as a missing one does.
  return ::fcntl(file_.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Whether the holders of slots still run, each looked at once in one read: a holder that
// took the slot's lock by its lock, one that could not (a claim made for another process,
// or before slots were locked) by its process.
class HolderLiveness {
 public:
  explicit HolderLiveness(const SlotLocks& locks) : locks_(locks) {}
  bool Alive(int slot, int pid, bool locked) {
    return locked ? locks_.Held(slot) : processes_.Alive(pid);
  }

 private:
  const SlotLocks& locks_;
  ProcessLiveness processes_;
};

// A scan's new values go to the file this many rows to a statement: one statement for many
// rows costs much less per row than a statement for each.
constexpr std::size_t kValueRowsPerStatement = 100;

// Stores kValueRowsPerStatement points' value and time, all with the revision ?1; row i
// binds point, value and time to ?(3i + 2), ?(3i + 3) and ?(3i + 4). The points exist: an
// insert that meets each row's point and updates it costs SQLite much less per row than an
// UPDATE ... FROM a list of values, which copies the list into two temporary tables first.
const char* WriteValuesSql() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO points(point, value, time, rev) VALUES ";
    for (std::size_t i = 0; i < kValueRowsPerStatement; ++i) {
      const std::size_t first = 3 * i + 2;
      text += (i == 0 ? "(?" : ", (?") + std::to_string(first) + ", ?" + std::to_string(first + 1) +
              ", ?" + std::to_string(first + 2) + ", ?1)";
    }
    return text +
           " ON CONFLICT(point) DO UPDATE SET value = excluded.value, time = excluded.time, "
           "rev = excluded.rev";
  }();
  return sql.c_str();
}

// A prepared statement kept for the life of the connection, prepared at its first use (a
// file opened for reading never prepares the writes); reset after each use.
class Statement {
 public:
  Statement(SqliteStore& store, const char* sql);
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, const std::string& value);
  Statement& Bind(int index, const std::optional<int64_t>& value);
  Statement& BindBlob(int index, const void* data, int size);
  bool Step();  // true while a row is ready
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int column) { return sqlite3_column_int64(handle_.get(), column); }
  std::optional<int64_t> OptionalInt(int column) {
    if (sqlite3_column_type(handle_.get(), column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }
  double Real(int column) { return sqlite3_column_double(handle_.get(), column); }
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(handle_.get(), column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }
  const void* Blob(int column) { return sqlite3_column_blob(handle_.get(), column); }
  int Bytes(int column) { return sqlite3_column_bytes(handle_.get(), column); }
  void Reset() {
    if (handle_) sqlite3_reset(handle_.get());
  }

 private:
  sqlite3_stmt* Prepared();
  void Check(int rc);
  SqliteStore& store_;
  const char* sql_;
  StatementHandle handle_;
};

// Resets a statement however the scope is left, so no read stays open.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  ~Use() { statement_.Reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

class SqliteStore final : public RowStore {
 public:
  SqliteStore(const std::string& path, bool for_reading, std::chrono::milliseconds time_limit);

  void BindSlot(int slot) override { slot_ = slot; }
  std::optional<PointState> FindPoint(int point) override;
  std::vector<PointState> ListPoints(int from, int to) override;
  void SetOutputValue(int point, double value) override;
  void SetPointText(int point, PointTextField field, const std::string& text) override;
  void SetAlarm(int point, int flags) override;
  std::vector<int> TakeWriteRequests() override;
  void ReturnWriteRequests(const std::vector<int>& points) override;
  void RecordWriteResult(int point, bool delivered) override;
  int EventQueueHead() override;
  EventRecord ReadEvent(int position) override;
  int64_t ScanCount() override;
  int SchemaVersion() override;
  void AppendLine(LogKind kind, const std::string& origin, const std::string& text) override;
  std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) override;
  int64_t LastLineId(LogKind kind) override;
  std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration, int pid,
                               const SlotInTheWay& in_the_way, DriverSlot* blocking) override;
  void ReleaseSlot(int slot, int pid) override;
  void FreeGoneSlots(const std::string& origin) override;
  std::vector<DriverSlot> ListSlots() override;
  std::vector<DriverSlot> ListEveryHostsSlots() override;
  void SetTerminate(int slot) override;
  void PublishDevices(const std::vector<DeviceRecord>& devices) override;
  std::vector<DeviceRecord> ListDevices() override;
  DatabaseContents Export() override;
  void Import(const DatabaseContents& contents, bool replace) override;
  FeedMark ReadMark() override;
  FeedChanges ReadChanges(const FeedMark& since) override;
  bool AwaitCommit(std::chrono::milliseconds most) override;

  [[noreturn]] void Fail(int rc, const char* what) const;
  sqlite3* db() const { return db_.get(); }

 private:
  // Runs body in one transaction, again as a whole while another process holds the file,
  // within the time limit. Writers begin IMMEDIATE so that a read never has to be upgraded
  // to a write; a writer that gave up makes the next writers fail at once for a while.
  template <typename Body>
  void Transaction(Body body) {
    Transaction(body, begin_write_);
  }
  template <typename Body>
  void Read(Body body) {
    Transaction(body, begin_read_);
  }
  template <typename Body>
  void Transaction(Body body, Statement& begin);
  int64_t Counter(const char* name);
  void SetCounter(const char* name, int64_t value);
  int64_t NextPointRevision();

  // The commit's part that is this storage's.
  void RunCommit(const std::function<void()>& body) override { Transaction(body); }
  int CommitSlot() override {
    CheckHolder();
    return slot_;
  }
  int64_t StoredRevision() override { return Counter("point_rev"); }
  void ReadChangedRows(
      int64_t revision,
      const std::function<void(int, const CachedPoint&, std::string)>& visit) override;
  // A whole statement's rows at once, the rest a row at a time.
  void WriteValues(std::span<const NewValue> values, int64_t revision) override;
  void WriteRows(std::span<const NewRow> rows, int64_t revision) override;
  void StoreRevision(int64_t revision) override { SetCounter("point_rev", revision); }
  void CountScan() override { SetCounter("scan_count", Counter("scan_count") + 1); }
  // Frees the slot and takes the owned bit from its points; those of a driver that is gone
  // are marked failed too. Returns how many points it owned.
  int64_t FreeSlot(int slot, bool gone);
  // Inside ClaimSlot's transaction: frees the slots of drivers that are gone, and finds the
  // slot to claim (none while `in_the_way` refuses), emptied of device rows.
  void ClaimFreeSlot(const std::string& name, const SlotInTheWay& in_the_way, DriverSlot* blocking,
                     std::optional<int>& claimed);
  // Inside a transaction: throws FencedError unless the bound slot is still held under this
  // store's claim.
  void CheckHolder();
  // Every slot, held ones as they are held, in slot order; inside a transaction.
  std::vector<DriverSlot> Slots();
  // Frees the slots of drivers that are gone; the system messages that say so. Inside a
  // transaction that writes.
  std::vector<std::string> FreeGone();
  // Adds a line inside a transaction that writes.
  void InsertLine(LogKind kind, const std::string& origin, const std::string& text);
  // Inside a transaction: the lines after `after_id`, and every device row.
  std::vector<LogLine> SelectLines(LogKind kind, int64_t after_id);
  std::vector<DeviceRecord> SelectDevices();
  // Inside Import's transaction: refuses a file that holds anything a copy brings.
  void CheckEmpty();
  // Inside a transaction.
  FeedMark SelectMark();

  std::string path_;
  LockWait lock_wait_;
  Database db_;
  HoldOff write_hold_off_;
  SlotLocks locks_;
  int slot_ = kNoSlot;
  // The claims this store acts under, by slot: made by it, or found holding a slot bound
  // without one.
  std::map<int, int64_t> claims_;
  const int64_t history_lines_ = HistoryLines();
  // The file's data_version when AwaitCommit last looked: it changes with every commit of
  // another connection. This store's own commits it learns of from its own transactions.
  int64_t data_version_ = -1;
  bool own_commit_ = false;

  // A point with the name and process of its owner's slot, which tell whether the owner
  // is gone.
  Statement read_point_{*this,
                        "SELECT p.point, p.value, p.status, p.text, p.descriptor, p.tag, p.units, "
                        "p.alarm, p.pending, p.owner, p.time, p.delivery, s.name, s.pid, "
                        "s.locked FROM points p LEFT JOIN slots s ON s.slot = p.owner "
                        "WHERE p.point = ?1"};
  Statement list_points_{*this,
                         "SELECT p.point, p.value, p.status, p.text, p.descriptor, p.tag, "
                         "p.units, p.alarm, p.pending, p.owner, p.time, p.delivery, s.name, "
                         "s.pid, s.locked FROM points p LEFT JOIN slots s ON s.slot = p.owner "
                         "WHERE p.point BETWEEN ?1 AND ?2 ORDER BY p.point"};
  Statement changed_since_{*this,
                           "SELECT p.point, p.value, p.status, p.text, p.descriptor, p.tag, "
                           "p.units, p.alarm, p.pending, p.owner, p.time, p.delivery, s.name, "
                           "s.pid, s.locked FROM points p LEFT JOIN slots s ON s.slot = p.owner "
                           "WHERE p.rev > ?1 ORDER BY p.point"};
  Statement read_mark_{*this,
                       "SELECT coalesce((SELECT value FROM counters WHERE name = 'point_rev'), 0), "
                       "(SELECT coalesce(max(id), 0) FROM messages), "
                       "(SELECT coalesce(max(id), 0) FROM changes), "
                       "coalesce((SELECT value FROM counters WHERE name = 'scan_count'), 0)"};
  Statement data_version_statement_{*this, "PRAGMA data_version"};
  Statement read_holder_{*this, "SELECT name, epoch FROM slots WHERE slot = ?1"};
  Statement changed_points_{
      *this, "SELECT point, value, status, text, owner, time FROM points WHERE rev > ?1"};
  Statement write_point_{*this,
                         "INSERT INTO points(point, value, status, text, owner, time, rev) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(point) DO UPDATE SET "
                         "value = excluded.value, status = excluded.status, "
                         "text = excluded.text, owner = excluded.owner, time = excluded.time, "
                         "rev = excluded.rev"};
  Statement write_value_{*this,
                         "UPDATE points SET value = ?2, time = ?3, rev = ?4 WHERE point = ?1"};
  Statement write_device_{
      *this,
      "INSERT OR REPLACE INTO devices(slot, device, unit, requests, good, timeouts, exceptions, "
      "errors, last_error, last_error_time, last_good_time, rtt_ms_last, rtt_ms_mean, rtt_ms_max) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"};
  Statement write_values_{*this, WriteValuesSql()};
  Statement read_counter_{*this, "SELECT value FROM counters WHERE name = ?1"};
  // Prepared once: a scan runs a few transactions, and parsing their BEGIN and COMMIT again
  // each time costs as much as some of the work they hold.
  Statement begin_write_{*this, "BEGIN IMMEDIATE"};
  Statement begin_read_{*this, "BEGIN"};
  Statement commit_{*this, "COMMIT"};
  Statement write_counter_{*this, "UPDATE counters SET value = ?2 WHERE name = ?1"};
};

Statement::Statement(SqliteStore& store, const char* sql) : store_(store), sql_(sql) {}

sqlite3_stmt* Statement::Prepared() {
  if (!handle_) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(store_.db(), sql_, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    handle_.reset(raw);
    Check(rc);
  }
  return handle_.get();
}

void Statement::Check(int rc) {
  if (rc != SQLITE_OK) store_.Fail(rc, "statement");
}

Statement& Statement::Bind(int index, int64_t value) {
  Check(sqlite3_bind_int64(Prepared(), index, value));
  return *this;
}
Statement& Statement::Bind(int index, double value) {
  Check(sqlite3_bind_double(Prepared(), index, value));
  return *this;
}
Statement& Statement::Bind(int index, const std::string& value) {
  Check(sqlite3_bind_text(Prepared(), index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::Bind(int index, const std::optional<int64_t>& value) {
  if (value) return Bind(index, *value);
  Check(sqlite3_bind_null(Prepared(), index));
  return *this;
}
Statement& Statement::BindBlob(int index, const void* data, int size) {
  Check(sqlite3_bind_blob(Prepared(), index, data, size, SQLITE_TRANSIENT));
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(Prepared());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  store_.Fail(rc, "step");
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

[[noreturn]] void SqliteStore::Fail(int rc, const char* what) const {
  std::string message = "point database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get());
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw BusyError(message);
  throw StoreError(message);
}

template <typename Body>
void SqliteStore::Transaction(Body body, Statement& begin) {
  const bool writes = &begin == &begin_write_;
  if (writes && write_hold_off_.Holding()) throw StoreError(write_hold_off_.why());
  lock_wait_.Start();
  for (;;) {
    try {
      Use(begin)->Run();
      try {
        body();
        Use(commit_)->Run();
        if (writes) {
          write_hold_off_.Answered();
          own_commit_ = true;
        }
        return;
      } catch (...) {
        if (!sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", 0, 0, 0);
        throw;
      }
    } catch (const BusyError&) {
      if (!lock_wait_.Over()) {
        std::this_thread::sleep_for(kLockLookStep);
        continue;
      }
      const std::string why = "point database " + path_ + ": gave up waiting for " +
                              (writes ? "its write lock" : "a lock on it") +
                              ", which another process held (time limit " +
                              LimitText(lock_wait_.limit) + ")";
      if (writes) write_hold_off_.RanOut(why);
      throw StoreError(why);
    }
  }
}

int64_t SqliteStore::Counter(const char* name) {
  Use use(read_counter_);
  use->Bind(1, std::string(name));
  return use->Step() ? use->Int(0) : 0;
}

void SqliteStore::SetCounter(const char* name, int64_t value) {
  Use use(write_counter_);
  use->Bind(1, std::string(name)).Bind(2, value).Run();
}

int64_t SqliteStore::NextPointRevision() {
  int64_t revision = Counter("point_rev") + 1;
  SetCounter("point_rev", revision);
  return revision;
}

PointState ReadPointRow(Statement& statement, HolderLiveness& liveness) {
  PointState state;
  state.point = static_cast<int>(statement.Int(0));
  state.value = statement.Real(1);
  state.status = static_cast<int>(statement.Int(2));
  state.text = statement.Text(3);
  state.descriptor = statement.Text(4);
  state.tag = statement.Text(5);
  state.units = statement.Text(6);
  state.alarm = static_cast<int>(statement.Int(7));
  state.pending = statement.Int(8) != 0;
  state.owner = static_cast<int>(statement.Int(9));
  state.time = statement.OptionalInt(10);
  state.delivered = DeliveryWord(statement.Int(11));
  if (state.owner != kNoSlot &&
      (statement.Text(12).empty() ||
       !liveness.Alive(state.owner, static_cast<int>(statement.Int(13)), statement.Int(14) != 0))) {
    PresentOwnerGone(state);
  }
  return state;
}

std::optional<PointState> SqliteStore::FindPoint(int point) {
  std::optional<PointState> state;
  Read([&] {
    Use use(read_point_);
    use->Bind(1, int64_t{point});
    state.reset();
    HolderLiveness liveness(locks_);
    if (use->Step()) state = ReadPointRow(read_point_, liveness);
  });
  return state;
}

std::vector<PointState> SqliteStore::ListPoints(int from, int to) {
  std::vector<PointState> points;
  Read([&] {
    points.clear();
    Use use(list_points_);
    use->Bind(1, int64_t{from}).Bind(2, int64_t{to});
    HolderLiveness liveness(locks_);
    while (use->Step()) points.push_back(ReadPointRow(list_points_, liveness));
  });
  return points;
}

void SqliteStore::ReadChangedRows(
    int64_t revision, const std::function<void(int, const CachedPoint&, std::string)>& visit) {
  Use use(changed_points_);
  use->Bind(1, revision);
  while (use->Step()) {
    visit(static_cast<int>(use->Int(0)),
          CachedPoint{.value = use->Real(1),
                      .time = use->OptionalInt(5),
                      .status = static_cast<int>(use->Int(2)),
                      .owner = static_cast<int>(use->Int(4))},
          use->Text(3));
  }
}

void SqliteStore::WriteValues(std::span<const NewValue> values, int64_t revision) {
  while (values.size() >= kValueRowsPerStatement) {
    Use use(write_values_);
    use->Bind(1, revision);
    for (std::size_t i = 0; i < kValueRowsPerStatement; ++i) {
      const NewValue& row = values[i];
      const int first = static_cast<int>(3 * i + 2);
      use->Bind(first, int64_t{row.point}).Bind(first + 1, row.value).Bind(first + 2, row.time);
    }
    use->Run();
    values = values.subspan(kValueRowsPerStatement);
  }
  for (const NewValue& row : values) {
    Use use(write_value_);
    use->Bind(1, int64_t{row.point}).Bind(2, row.value).Bind(3, row.time);
    use->Bind(4, revision).Run();
  }
}

void SqliteStore::WriteRows(std::span<const NewRow> rows, int64_t revision) {
  for (const NewRow& row : rows) {
    Use use(write_point_);
    use->Bind(1, int64_t{row.point})
        .Bind(2, row.value)
        .Bind(3, int64_t{row.status})
        .Bind(4, row.text)
        .Bind(5, int64_t{row.owner})
        .Bind(6, row.time)
        .Bind(7, revision)
        .Run();
  }
}

void SqliteStore::SetOutputValue(int point, double value) {
  Transaction([&] {
    Statement statement(*this,
                        "INSERT INTO points(point, value, pending, rev) VALUES(?1, ?2, 1, ?3) "
                        "ON CONFLICT(point) DO UPDATE SET value = excluded.value, pending = 1, "
                        "delivery = 0, rev = excluded.rev");
    statement.Bind(1, int64_t{point}).Bind(2, value).Bind(3, NextPointRevision()).Run();
  });
}

void SqliteStore::SetPointText(int point, PointTextField field, const std::string& text) {
  const char* sql = nullptr;
  switch (field) {
    case PointTextField::kDescriptor:
      sql =
          "INSERT INTO points(point, descriptor, rev) VALUES(?1, ?2, ?3) ON CONFLICT(point) "
          "DO UPDATE SET descriptor = excluded.descriptor, rev = excluded.rev";
      break;
    case PointTextField::kTag:
      sql =
          "INSERT INTO points(point, tag, rev) VALUES(?1, ?2, ?3) ON CONFLICT(point) "
          "DO UPDATE SET tag = excluded.tag, rev = excluded.rev";
      break;
    case PointTextField::kUnits:
      sql =
          "INSERT INTO points(point, units, rev) VALUES(?1, ?2, ?3) ON CONFLICT(point) "
          "DO UPDATE SET units = excluded.units, rev = excluded.rev";
      break;
  }
  Transaction([&] {
    Statement statement(*this, sql);
    statement.Bind(1, int64_t{point}).Bind(2, text).Bind(3, NextPointRevision()).Run();
  });
}

void SqliteStore::SetAlarm(int point, int flags) {
  Transaction([&] {
    Statement alarm(*this,
                    "INSERT INTO points(point, alarm, rev) VALUES(?1, ?2, ?3) ON CONFLICT(point) "
                    "DO UPDATE SET alarm = excluded.alarm, rev = excluded.rev");
    alarm.Bind(1, int64_t{point}).Bind(2, int64_t{flags}).Bind(3, NextPointRevision()).Run();
    int64_t head = Counter("event_head");
    EventRecord record = MakeEventRecord(point, flags);
    Statement event(*this, "INSERT OR REPLACE INTO events(position, record) VALUES(?1, ?2)");
    event.Bind(1, head).BindBlob(2, record.data(), static_cast<int>(record.size())).Run();
    SetCounter("event_head", (head + 1) % kEventQueueLength);
  });
}

std::vector<int> SqliteStore::TakeWriteRequests() {
  std::vector<int> points;
  if (slot_ == kNoSlot) return points;
  Transaction([&] {
    points.clear();
    CheckHolder();
    Statement pending(*this,
                      "SELECT point FROM points WHERE pending <> 0 AND owner = ?1 ORDER BY point");
    pending.Bind(1, int64_t{slot_});
    while (pending.Step()) points.push_back(static_cast<int>(pending.Int(0)));
    if (points.empty()) return;
    Statement taken(*this, "UPDATE points SET pending = 0 WHERE pending <> 0 AND owner = ?1");
    taken.Bind(1, int64_t{slot_}).Run();
  });
  return points;
}

void SqliteStore::ReturnWriteRequests(const std::vector<int>& points) {
  if (slot_ == kNoSlot || points.empty()) return;
  Transaction([&] {
    CheckHolder();
    Statement pending(*this, "UPDATE points SET pending = 1 WHERE point = ?1 AND owner = ?2");
    for (int point : points) {
      Use use(pending);
      use->Bind(1, int64_t{point}).Bind(2, int64_t{slot_}).Run();
    }
  });
}

void SqliteStore::RecordWriteResult(int point, bool delivered) {
  if (slot_ == kNoSlot) return;
  Transaction([&] {
    CheckHolder();
    Statement word(
        *this, "UPDATE points SET delivery = ?3 WHERE point = ?1 AND owner = ?2 AND pending = 0");
    word.Bind(1, int64_t{point})
        .Bind(2, int64_t{slot_})
        .Bind(3, int64_t{delivered ? kDelivered : kNotDelivered})
        .Run();
    if (sqlite3_changes(db()) == 0) return;
    Statement revision(*this, "UPDATE points SET rev = ?2 WHERE point = ?1");
    revision.Bind(1, int64_t{point}).Bind(2, NextPointRevision()).Run();
  });
}

int SqliteStore::EventQueueHead() {
  int64_t head = 0;
  Read([&] { head = Counter("event_head"); });
  return static_cast<int>(head);
}

EventRecord SqliteStore::ReadEvent(int position) {
  EventRecord record{};
  Read([&] {
    record.fill(0);
    Statement event(*this, "SELECT record FROM events WHERE position = ?1");
    event.Bind(1, int64_t{position});
    if (event.Step()) {
      std::memcpy(record.data(), event.Blob(0),
                  std::min<size_t>(record.size(), static_cast<size_t>(event.Bytes(0))));
    }
  });
  return record;
}

int SqliteStore::SchemaVersion() {
  int version = 0;
  Read([&] { version = ReadSchemaState(db(), path_).version; });
  return version;
}

int64_t SqliteStore::ScanCount() {
  int64_t count = 0;
  Read([&] { count = Counter("scan_count"); });
  return count;
}

const char* LogTable(LogKind kind) {
  return kind == LogKind::kSystemMessage ? "messages" : "changes";
}

void SqliteStore::AppendLine(LogKind kind, const std::string& origin, const std::string& text) {
  Transaction([&] { InsertLine(kind, origin, text); });
}

void SqliteStore::InsertLine(LogKind kind, const std::string& origin, const std::string& text) {
  std::string table = LogTable(kind);
  std::string insert = "INSERT INTO " + table + "(time, origin, text) VALUES(" + kNow + ", ?1, ?2)";
  // The oldest lines beyond the history limit go, so that a driver posting in a loop
  // cannot fill the disk.
  std::string trim = "DELETE FROM " + table + " WHERE id <= last_insert_rowid() - ?1";
  Statement statement(*this, insert.c_str());
  statement.Bind(1, origin).Bind(2, text).Run();
  Statement old(*this, trim.c_str());
  old.Bind(1, history_lines_).Run();
}

std::vector<LogLine> SqliteStore::ReadLines(LogKind kind, int64_t after_id) {
  std::vector<LogLine> lines;
  Read([&] { lines = SelectLines(kind, after_id); });
  return lines;
}

std::vector<LogLine> SqliteStore::SelectLines(LogKind kind, int64_t after_id) {
  std::string sql = std::string("SELECT id, time, origin, text FROM ") + LogTable(kind) +
                    " WHERE id > ?1 ORDER BY id";
  std::vector<LogLine> lines;
  Statement statement(*this, sql.c_str());
  statement.Bind(1, after_id);
  while (statement.Step()) {
    lines.push_back({statement.Int(0), statement.Text(1), statement.Text(2), statement.Text(3)});
  }
  return lines;
}

int64_t SqliteStore::LastLineId(LogKind kind) {
  std::string sql = std::string("SELECT coalesce(max(id), 0) FROM ") + LogTable(kind);
  int64_t id = 0;
  Read([&] {
    Statement statement(*this, sql.c_str());
    id = statement.Step() ? statement.Int(0) : 0;
  });
  return id;
}

std::vector<DriverSlot> SqliteStore::Slots() {
  std::vector<DriverSlot> slots;
  Statement statement(*this,
                      "SELECT slot, name, configuration, pid, terminate, epoch, locked FROM slots "
                      "ORDER BY slot");
  HolderLiveness liveness(locks_);
  while (statement.Step()) {
    slots.push_back({.slot = static_cast<int>(statement.Int(0)),
                     .name = statement.Text(1),
                     .configuration = statement.Text(2),
                     .pid = static_cast<int>(statement.Int(3)),
                     .terminate = statement.Int(4) != 0,
                     .epoch = statement.Int(5)});
    DriverSlot& slot = slots.back();
    slot.gone = !slot.name.empty() && !liveness.Alive(slot.slot, slot.pid, statement.Int(6) != 0);
  }
  return slots;
}

std::vector<std::string> SqliteStore::FreeGone() {
  std::vector<std::string> messages;
  for (const DriverSlot& slot : Slots()) {
    if (slot.gone) messages.push_back(GoneSlotMessage(slot, false, FreeSlot(slot.slot, true)));
  }
  return messages;
}

void SqliteStore::FreeGoneSlots(const std::string& origin) {
  // Looked at first without the write lock, which the drivers' scans need: nearly always
  // no driver is gone.
  bool any_gone = false;
  Read([&] {
    const std::vector<DriverSlot> slots = Slots();
    any_gone = std::any_of(slots.begin(), slots.end(), [](const DriverSlot& s) { return s.gone; });
  });
  if (!any_gone) return;
  Transaction([&] {
    for (const std::string& message : FreeGone()) {
      InsertLine(LogKind::kSystemMessage, origin, message);
    }
  });
}

std::optional<int> SqliteStore::ClaimSlot(const std::string& name, const std::string& configuration,
                                          int pid, const SlotInTheWay& in_the_way,
                                          DriverSlot* blocking) {
  std::optional<int> claimed;
  int64_t epoch = 0;
  // A driver claims for itself and holds the slot's lock; a claim made for another process
  // is known by that process alone.
  const bool locked = pid == ::getpid();
  std::optional<int> locked_here;
  try {
    Transaction([&] {
      claimed.reset();
      if (locked_here) locks_.Release(*locked_here);  // taken in a try that was rolled back
      locked_here.reset();
      ClaimFreeSlot(name, in_the_way, blocking, claimed);
      if (!claimed) return;
      epoch = Counter("slot_epoch") + 1;
      SetCounter("slot_epoch", epoch);
      // Locked before the claim is committed: no one may see the claim and not the lock.
      if (locked && !locks_.Holds(*claimed)) {
        locks_.Hold(*claimed);
        locked_here = claimed;
      }
      Statement claim(*this,
                      "UPDATE slots SET name = ?2, configuration = ?3, pid = ?4, terminate = 0, "
                      "epoch = ?5, locked = ?6 WHERE slot = ?1");
      claim.Bind(1, int64_t{*claimed}).Bind(2, name).Bind(3, configuration).Bind(4, int64_t{pid});
      claim.Bind(5, epoch).Bind(6, int64_t{locked}).Run();
    });
  } catch (...) {
    if (locked_here) locks_.Release(*locked_here);
    throw;
  }
  if (claimed) claims_[*claimed] = epoch;
  return claimed;
}

void SqliteStore::ClaimFreeSlot(const std::string& name, const SlotInTheWay& in_the_way,
                                DriverSlot* blocking, std::optional<int>& claimed) {
  const std::vector<std::string> messages = FreeGone();
  bool refused = false;
  if (in_the_way) {
    Statement running(*this,
                      "SELECT slot, name, configuration, pid FROM slots WHERE name <> '' "
                      "ORDER BY slot");
    while (!refused && running.Step()) {
      const DriverSlot slot{.slot = static_cast<int>(running.Int(0)),
                            .name = running.Text(1),
                            .configuration = running.Text(2),
                            .pid = static_cast<int>(running.Int(3))};
      refused = in_the_way(slot);
      if (refused && blocking) *blocking = slot;
    }
    running.Reset();
  }
  Statement free(*this, "SELECT slot FROM slots WHERE name = '' ORDER BY slot LIMIT 1");
  if (!refused && free.Step()) claimed = static_cast<int>(free.Int(0));
  free.Reset();
  const std::string origin =
      claimed ? name + " slot " + std::to_string(*claimed) : program_invocation_short_name;
  for (const std::string& message : messages) {
    InsertLine(LogKind::kSystemMessage, origin, message);
  }
  if (!claimed) return;
  Statement devices(*this, "DELETE FROM devices WHERE slot = ?1");
  devices.Bind(1, int64_t{*claimed}).Run();
}

int64_t SqliteStore::FreeSlot(int slot, bool gone) {
  Statement points(*this, gone ? "UPDATE points SET status = (status | 16) & ~8, owner = -1, "
                                 "rev = ?2 WHERE owner = ?1"
                               : "UPDATE points SET status = status & ~8, owner = -1, rev = ?2 "
                                 "WHERE owner = ?1");
  points.Bind(1, int64_t{slot}).Bind(2, NextPointRevision()).Run();
  const int64_t owned = sqlite3_changes(db());
  Statement free(*this,
                 "UPDATE slots SET name = '', configuration = '', pid = 0, terminate = 0, "
                 "locked = 0 WHERE slot = ?1");
  free.Bind(1, int64_t{slot}).Run();
  return owned;
}

void SqliteStore::ReleaseSlot(int slot, int pid) {
  bool released = false;
  Transaction([&] {
    Statement holder(*this, "SELECT pid, epoch FROM slots WHERE slot = ?1 AND name <> ''");
    holder.Bind(1, int64_t{slot});
    const auto claim = claims_.find(slot);
    released = holder.Step() && holder.Int(0) == pid &&
               (claim == claims_.end() || claim->second == holder.Int(1));
    holder.Reset();
    if (released) FreeSlot(slot, false);
  });
  // A claim that was over stays known as such: the slot's next holder is not this store's.
  if (released) claims_.erase(slot);
  locks_.Release(slot);
}

void SqliteStore::CheckHolder() {
  if (slot_ == kNoSlot) return;
  Use use(read_holder_);
  use->Bind(1, int64_t{slot_});
  const bool held = use->Step() && !use->Text(0).empty();
  const int64_t epoch = held ? use->Int(1) : 0;
  // A slot bound without a claim of this store's is acted for under the claim found first.
  const auto claim = claims_.try_emplace(slot_, epoch).first;
  if (held && claim->second == epoch) return;
  const std::string why = held ? "another driver has claimed it since"
                               : "it was freed, its driver having been taken for gone";
  // The claim is kept, so that the store is refused again however often it asks.
  locks_.Release(slot_);
  throw FencedError("driver slot " + std::to_string(slot_) + " is no longer this driver's: " + why);
}

std::vector<DriverSlot> SqliteStore::ListSlots() {
  std::vector<DriverSlot> slots = ListEveryHostsSlots();
  for (DriverSlot& slot : slots) {
    if (slot.gone) slot = DriverSlot{.slot = slot.slot};
  }
  return slots;
}

std::vector<DriverSlot> SqliteStore::ListEveryHostsSlots() {
  std::vector<DriverSlot> slots;
  Read([&] { slots = Slots(); });
  return slots;
}

void SqliteStore::SetTerminate(int slot) {
  Transaction([&] {
    Statement statement(*this, "UPDATE slots SET terminate = 1 WHERE slot = ?1");
    statement.Bind(1, int64_t{slot}).Run();
  });
}

// Stores a device row of `slot` with `statement`, the store's write_device_.
void WriteDevice(Statement& statement, int slot, const DeviceRecord& d) {
  Use use(statement);
  use->Bind(1, int64_t{slot})
      .Bind(2, d.device)
      .Bind(3, int64_t{d.unit})
      .Bind(4, d.requests)
      .Bind(5, d.good)
      .Bind(6, d.timeouts)
      .Bind(7, d.exceptions)
      .Bind(8, d.errors)
      .Bind(9, d.last_error)
      .Bind(10, d.last_error_time)
      .Bind(11, d.last_good_time)
      .Bind(12, d.rtt_ms_last)
      .Bind(13, d.rtt_ms_mean)
      .Bind(14, d.rtt_ms_max)
      .Run();
}

void SqliteStore::PublishDevices(const std::vector<DeviceRecord>& devices) {
  if (slot_ == kNoSlot || devices.empty()) return;
  Transaction([&] {
    CheckHolder();
    for (const DeviceRecord& d : devices) {
      WriteDevice(write_device_, slot_, d);
    }
  });
}

std::vector<DeviceRecord> SqliteStore::ListDevices() {
  std::vector<DeviceRecord> devices;
  Read([&] { devices = SelectDevices(); });
  return devices;
}

std::vector<DeviceRecord> SqliteStore::SelectDevices() {
  std::vector<DeviceRecord> devices;
  Statement statement(*this,
                      "SELECT slot, device, unit, requests, good, timeouts, exceptions, errors, "
                      "last_error, last_error_time, last_good_time, rtt_ms_last, rtt_ms_mean, "
                      "rtt_ms_max FROM devices ORDER BY slot, device, unit");
  while (statement.Step()) {
    devices.push_back({.slot = static_cast<int>(statement.Int(0)),
                       .device = statement.Text(1),
                       .unit = static_cast<int>(statement.Int(2)),
                       .requests = statement.Int(3),
                       .good = statement.Int(4),
                       .timeouts = statement.Int(5),
                       .exceptions = statement.Int(6),
                       .errors = statement.Int(7),
                       .last_error = statement.Text(8),
                       .last_error_time = statement.OptionalInt(9),
                       .last_good_time = statement.OptionalInt(10),
                       .rtt_ms_last = statement.Real(11),
                       .rtt_ms_mean = statement.Real(12),
                       .rtt_ms_max = statement.Real(13)});
  }
  return devices;
}

DatabaseContents SqliteStore::Export() {
  DatabaseContents contents;
  // One read transaction: every table as of one commit.
  Read([&] {
    contents = {};
    Use use(list_points_);
    use->Bind(1, int64_t{INT32_MIN}).Bind(2, int64_t{INT32_MAX});
    HolderLiveness liveness(locks_);
    while (use->Step()) contents.points.push_back(ReadPointRow(list_points_, liveness));
    contents.messages = SelectLines(LogKind::kSystemMessage, 0);
    contents.changes = SelectLines(LogKind::kChange, 0);
    contents.devices = SelectDevices();
  });
  return contents;
}

void SqliteStore::CheckEmpty() {
  const int64_t held =
      QueryInt(db(), path_,
               "SELECT (SELECT count(*) FROM points) + (SELECT count(*) FROM messages) + "
               "(SELECT count(*) FROM changes) + (SELECT count(*) FROM devices)");
  if (held == 0) return;
  throw NotEmptyError("the point database " + path_ +
                      " holds points, system messages, change lines or device statistics "
                      "already; nothing was copied into it");
}

void SqliteStore::Import(const DatabaseContents& contents, bool replace) {
  // A file has no machines: two rows of one slot, device and unit (from several machines
  // of a server) cannot both be kept.
  std::set<std::tuple<int, std::string, int>> rows;
  for (const DeviceRecord& d : contents.devices) {
    if (!rows.emplace(d.slot, d.device, d.unit).second) {
      throw StoreError("cannot copy into the point database " + path_ + ": slot " +
                       std::to_string(d.slot) + " has statistics of " + d.device + " unit " +
                       std::to_string(d.unit) +
                       " from several machines, and a file keeps one row of each");
    }
  }
  Transaction([&] {
    if (replace) {
      if (sqlite3_exec(db(),
                       "DELETE FROM points; DELETE FROM messages; DELETE FROM changes; "
                       "DELETE FROM devices; DELETE FROM events",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(sqlite3_errcode(db()), "emptying");
      }
      SetCounter("event_head", 0);
    } else {
      CheckEmpty();
    }
    const int64_t revision = NextPointRevision();
    Statement point(*this,
                    "INSERT INTO points(point, value, status, text, descriptor, tag, units, alarm, "
                    "pending, owner, time, delivery, rev) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, -1, ?10, ?11, ?12)");
    for (const PointState& p : contents.points) {
      Use use(point);
      const int delivery = !p.delivered   ? kNoWordOfDelivery
                           : *p.delivered ? kDelivered
                                          : kNotDelivered;
      use->Bind(1, int64_t{p.point})
          .Bind(2, p.value)
          .Bind(3, int64_t{CopiedStatus(p)})
          .Bind(4, p.text)
          .Bind(5, p.descriptor)
          .Bind(6, p.tag)
          .Bind(7, p.units)
          .Bind(8, int64_t{p.alarm})
          .Bind(9, int64_t{p.pending})
          .Bind(10, p.time)
          .Bind(11, int64_t{delivery})
          .Bind(12, revision)
          .Run();
    }
    for (LogKind kind : {LogKind::kSystemMessage, LogKind::kChange}) {
      const std::string sql = std::string("INSERT INTO ") + LogTable(kind) +
                              "(id, time, origin, text) VALUES(?1, ?2, ?3, ?4)";
      Statement line(*this, sql.c_str());
      for (const LogLine& l :
           kind == LogKind::kSystemMessage ? contents.messages : contents.changes) {
        Use use(line);
        use->Bind(1, l.id).Bind(2, l.time).Bind(3, l.origin).Bind(4, l.text).Run();
      }
    }
    for (const DeviceRecord& d : contents.devices) {
      WriteDevice(write_device_, d.slot, d);
    }
  });
  // Rows the cache holds may be gone.
  ForgetCache();
}

FeedMark SqliteStore::SelectMark() {
  Use use(read_mark_);
  if (!use->Step()) return {};
  return {
      .revision = use->Int(0), .message = use->Int(1), .change = use->Int(2), .scan = use->Int(3)};
}

FeedMark SqliteStore::ReadMark() {
  FeedMark mark;
  Read([&] { mark = SelectMark(); });
  return mark;
}

FeedChanges SqliteStore::ReadChanges(const FeedMark& since) {
  FeedChanges changes;
  Read([&] {
    changes = {.mark = SelectMark()};
    Use use(changed_since_);
    use->Bind(1, since.revision);
    HolderLiveness liveness(locks_);
    while (use->Step()) changes.points.push_back(ReadPointRow(changed_since_, liveness));
    changes.messages = SelectLines(LogKind::kSystemMessage, since.message);
    changes.changes = SelectLines(LogKind::kChange, since.change);
  });
  return changes;
}

// Another connection's commit changes the file's data_version, which is read without a
// transaction and without touching the tables: a waiter looks at it often and cheaply.
bool SqliteStore::AwaitCommit(std::chrono::milliseconds most) {
  constexpr auto kDataVersionLook = std::chrono::milliseconds(10);
  const auto end = WaitEnd(most);
  for (;;) {
    if (std::exchange(own_commit_, false)) return true;
    int64_t version = 0;
    {
      Use use(data_version_statement_);
      version = use->Step() ? use->Int(0) : 0;
    }
    if (std::exchange(data_version_, version) != version) return true;
    const auto left = WaitLeft(end, kDataVersionLook);
    if (left.count() == 0) return false;
    std::this_thread::sleep_for(left);
  }
}

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, bool for_reading,
                                       std::chrono::milliseconds time_limit) {
  return std::make_unique<SqliteStore>(path, for_reading, time_limit);
}

}  // namespace vomrel
