// The embedded database file's store, shared by its files: the schema and its upgrades
// (sqlite_schema.cc), the statements and transactions (sqlite_store.cc), the writes that
// commits and operators make (sqlite_commit.cc), the reads (sqlite_queries.cc) and the
// driver slots (sqlite_slots.cc).
#ifndef VOMREL_SQLITE_STORE_H_
#define VOMREL_SQLITE_STORE_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "vomrel/point_writes.h"
#include "vomrel/row_store.h"
#include "vomrel/store.h"

namespace vomrel::sqlite {

// How often a connection that finds the file locked looks again.
constexpr auto kLockLookStep = std::chrono::milliseconds(5);

// The mode a file or folder gets when made: what the umask leaves of 0666 or 0777, with the
// group's read and write (and the folder's set-group-ID and search) always kept.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kFolderGroupBits = 02770;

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

// Gives a file just made the group's access; SQLite's -wal and -shm files copy its mode.
void ShareWithGroup(int fd);
// The one number the statement `sql` reads; a failure names the file.
int64_t QueryInt(sqlite3* db, const std::string& path, const char* sql);
// The statement of write_values_, which stores many points' values at once.
const char* WriteValuesSql();
// A point row as the store's point statements read it.
PointState ReadPointRow(Statement& statement, HolderLiveness& liveness);
// The table that keeps lines of `kind`.
const char* LogTable(LogKind kind);
// Stores a device row of `slot` with `statement`, the store's write_device_.
void WriteDevice(Statement& statement, int slot, const DeviceRecord& d);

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

}  // namespace vomrel::sqlite

#endif  // VOMREL_SQLITE_STORE_H_
