// The embedded database file: SQLite in WAL mode, shared at once by driver hosts, the
// configuration program and operators.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "vomrel/store.h"

namespace vomrel {
namespace {

constexpr char kDefaultDatabasePath[] = "/var/lib/trevalo/vomrel.db";
// A writer waits this long for another process's transaction before SQLite gives up...
constexpr int kBusyTimeoutMs = 5000;
// ...and a whole transaction is tried again until this much time has passed.
constexpr auto kBusyRetryLimit = std::chrono::seconds(30);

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
  rev INTEGER NOT NULL DEFAULT 0);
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
                                 terminate INTEGER NOT NULL DEFAULT 0);
WITH RECURSIVE n(slot) AS (SELECT 0 UNION ALL SELECT slot + 1 FROM n WHERE slot < 31)
INSERT OR IGNORE INTO slots(slot) SELECT slot FROM n;
)sql";

constexpr char kNow[] = "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')";

// SQLITE_BUSY and SQLITE_LOCKED end a transaction that is then tried again as a whole.
class BusyError : public StoreError {
 public:
  using StoreError::StoreError;
};

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

bool ProcessIsAlive(int pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

class SqliteStore;

// A prepared statement kept for the life of the connection; reset after each use.
class Statement {
 public:
  Statement(SqliteStore& store, const char* sql);
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, const std::string& value);
  Statement& BindBlob(int index, const void* data, int size);
  bool Step();  // true while a row is ready
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int column) { return sqlite3_column_int64(handle_.get(), column); }
  double Real(int column) { return sqlite3_column_double(handle_.get(), column); }
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(handle_.get(), column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }
  const void* Blob(int column) { return sqlite3_column_blob(handle_.get(), column); }
  int Bytes(int column) { return sqlite3_column_bytes(handle_.get(), column); }
  void Reset() { sqlite3_reset(handle_.get()); }

 private:
  void Check(int rc);
  SqliteStore& store_;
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

struct CachedPoint {
  double value = 0.0;
  int status = 0;
  std::string text;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path);

  PointState ReadPoint(int point) override;
  std::vector<PointState> ListPoints(int from, int to) override;
  void CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan) override;
  void SetOutputValue(int point, double value) override;
  void SetPointText(int point, PointTextField field, const std::string& text) override;
  void SetAlarm(int point, int flags) override;
  std::vector<int> TakeWriteRequests() override;
  int EventQueueHead() override;
  EventRecord ReadEvent(int position) override;
  int64_t ScanCount() override;
  void AppendLine(LogKind kind, const std::string& origin, const std::string& text) override;
  std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) override;
  std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration,
                               int pid) override;
  void ReleaseSlot(int slot, int pid) override;
  std::vector<DriverSlot> ListSlots() override;
  void SetTerminate(int slot) override;

  [[noreturn]] void Fail(int rc, const char* what) const;
  sqlite3* db() const { return db_.get(); }

 private:
  // Runs body in one transaction, again as a whole while another process holds the file.
  // Writers begin IMMEDIATE so that a read never has to be upgraded to a write.
  template <typename Body>
  void Transaction(Body body, const char* begin = "BEGIN IMMEDIATE");
  template <typename Body>
  void Read(Body body) {
    Transaction(body, "BEGIN");
  }
  void Execute(const char* sql);
  int64_t Counter(const char* name);
  void SetCounter(const char* name, int64_t value);
  int64_t NextPointRevision();
  void RefreshCache(int64_t stored_revision);

  std::string path_;
  Database db_;
  std::unordered_map<int, CachedPoint> cache_;
  // The point revision the cache reflects; -1 until the first commit loads it.
  int64_t cached_revision_ = -1;

  Statement read_point_{*this,
                        "SELECT point, value, status, text, descriptor, tag, units, alarm "
                        "FROM points WHERE point = ?1"};
  Statement list_points_{*this,
                         "SELECT point, value, status, text, descriptor, tag, units, alarm "
                         "FROM points WHERE point BETWEEN ?1 AND ?2 ORDER BY point"};
  Statement changed_points_{*this, "SELECT point, value, status, text FROM points WHERE rev > ?1"};
  Statement write_point_{*this,
                         "INSERT INTO points(point, value, status, text, rev) "
                         "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(point) DO UPDATE SET "
                         "value = iif(?6, excluded.value, value), "
                         "status = iif(?7, excluded.status, status), "
                         "text = iif(?8, excluded.text, text), rev = excluded.rev"};
  Statement write_value_{*this, "UPDATE points SET value = ?2, rev = ?3 WHERE point = ?1"};
  Statement read_counter_{*this, "SELECT value FROM counters WHERE name = ?1"};
  Statement write_counter_{*this, "UPDATE counters SET value = ?2 WHERE name = ?1"};
};

Statement::Statement(SqliteStore& store, const char* sql) : store_(store) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(store.db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  handle_.reset(raw);
  Check(rc);
}

void Statement::Check(int rc) {
  if (rc != SQLITE_OK) store_.Fail(rc, "statement");
}

Statement& Statement::Bind(int index, int64_t value) {
  Check(sqlite3_bind_int64(handle_.get(), index, value));
  return *this;
}
Statement& Statement::Bind(int index, double value) {
  Check(sqlite3_bind_double(handle_.get(), index, value));
  return *this;
}
Statement& Statement::Bind(int index, const std::string& value) {
  Check(sqlite3_bind_text(handle_.get(), index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::BindBlob(int index, const void* data, int size) {
  Check(sqlite3_bind_blob(handle_.get(), index, data, size, SQLITE_TRANSIENT));
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(handle_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  store_.Fail(rc, "step");
}

// Runs set-up statements, waiting out other processes that create or convert the file at
// the same moment.
void SetUp(sqlite3* db, const std::string& path) {
  auto give_up = std::chrono::steady_clock::now() + kBusyRetryLimit;
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kSchema}) {
    for (;;) {
      int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      int primary = rc & 0xff;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() > give_up) {
        throw StoreError("cannot use the point database " + path + ": " + sqlite3_errmsg(db));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Database OpenDatabase(const std::string& path) {
  std::error_code ignored;
  auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    throw StoreError("cannot open the point database " + path + ": " +
                     (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  SetUp(raw, path);
  return db;
}

SqliteStore::SqliteStore(const std::string& path) : path_(path), db_(OpenDatabase(path)) {}

[[noreturn]] void SqliteStore::Fail(int rc, const char* what) const {
  std::string message = "point database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get());
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw BusyError(message);
  throw StoreError(message);
}

void SqliteStore::Execute(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    sqlite3_free(error);
    Fail(rc, "execute");
  }
}

template <typename Body>
void SqliteStore::Transaction(Body body, const char* begin) {
  auto give_up = std::chrono::steady_clock::now() + kBusyRetryLimit;
  for (;;) {
    try {
      Execute(begin);
      try {
        body();
        Execute("COMMIT");
        return;
      } catch (...) {
        if (!sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", 0, 0, 0);
        throw;
      }
    } catch (const BusyError&) {
      if (std::chrono::steady_clock::now() > give_up) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

PointState ReadPointRow(Statement& statement) {
  PointState state;
  state.point = static_cast<int>(statement.Int(0));
  state.value = statement.Real(1);
  state.status = static_cast<int>(statement.Int(2));
  state.text = statement.Text(3);
  state.descriptor = statement.Text(4);
  state.tag = statement.Text(5);
  state.units = statement.Text(6);
  state.alarm = static_cast<int>(statement.Int(7));
  return state;
}

PointState SqliteStore::ReadPoint(int point) {
  PointState state;
  Read([&] {
    Use use(read_point_);
    use->Bind(1, int64_t{point});
    state = use->Step() ? ReadPointRow(read_point_) : PointState{.point = point};
  });
  return state;
}

std::vector<PointState> SqliteStore::ListPoints(int from, int to) {
  std::vector<PointState> points;
  Read([&] {
    points.clear();
    Use use(list_points_);
    use->Bind(1, int64_t{from}).Bind(2, int64_t{to});
    while (use->Step()) points.push_back(ReadPointRow(list_points_));
  });
  return points;
}

// Brings the cache up to what other processes committed since it was last in step.
void SqliteStore::RefreshCache(int64_t stored_revision) {
  if (stored_revision == cached_revision_) return;
  if (stored_revision < cached_revision_) cache_.clear();  // another file took this one's place
  Use use(changed_points_);
  use->Bind(1, stored_revision < cached_revision_ ? int64_t{-1} : cached_revision_);
  while (use->Step()) {
    auto& entry = cache_[static_cast<int>(use->Int(0))];
    entry.value = use->Real(1);
    entry.status = static_cast<int>(use->Int(2));
    entry.text = use->Text(3);
  }
  cached_revision_ = stored_revision;
}

void SqliteStore::CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan) {
  if (writes.empty() && !end_of_scan) return;
  try {
    Transaction([&] {
      int64_t stored_revision = Counter("point_rev");
      RefreshCache(stored_revision);
      int64_t revision = stored_revision + 1;
      bool wrote = false;
      for (const PointWrite& write : writes) {
        auto cached = cache_.find(write.point);
        bool known = cached != cache_.end();
        bool value = write.value && (!known || cached->second.value != *write.value);
        bool status = write.status && (!known || cached->second.status != *write.status);
        bool text = write.text && (!known || cached->second.text != *write.text);
        if (!value && !status && !text) continue;
        if (known && value && !status && !text) {
          // The usual case in a scan: a new value for a point that exists.
          Use use(write_value_);
          use->Bind(1, int64_t{write.point}).Bind(2, *write.value).Bind(3, revision).Run();
          cached->second.value = *write.value;
          wrote = true;
          continue;
        }
        Use use(write_point_);
        use->Bind(1, int64_t{write.point})
            .Bind(2, write.value.value_or(0.0))
            .Bind(3, int64_t{write.status.value_or(0)})
            .Bind(4, write.text.value_or(std::string()))
            .Bind(5, revision)
            .Bind(6, int64_t{value})
            .Bind(7, int64_t{status})
            .Bind(8, int64_t{text})
            .Run();
        auto& entry = cache_[write.point];
        if (value) entry.value = *write.value;
        if (status) entry.status = *write.status;
        if (text) entry.text = *write.text;
        wrote = true;
      }
      if (wrote) {
        SetCounter("point_rev", revision);
        cached_revision_ = revision;
      }
      if (end_of_scan) SetCounter("scan_count", Counter("scan_count") + 1);
    });
  } catch (...) {
    // The cache may hold values of the rolled-back transaction.
    cache_.clear();
    cached_revision_ = -1;
    throw;
  }
}

void SqliteStore::SetOutputValue(int point, double value) {
  Transaction([&] {
    Statement statement(*this,
                        "INSERT INTO points(point, value, pending, rev) VALUES(?1, ?2, 1, ?3) "
                        "ON CONFLICT(point) DO UPDATE SET value = excluded.value, pending = 1, "
                        "rev = excluded.rev");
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

// An event record: bytes 0-3 the point (int32, host order), byte 4 the new alarm flags,
// bytes 8-15 the time of the change (int64 milliseconds since 1970), the rest zero.
EventRecord MakeEventRecord(int point, int flags) {
  EventRecord record{};
  int32_t point32 = point;
  std::memcpy(record.data(), &point32, sizeof point32);
  record[4] = static_cast<unsigned char>(flags);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::memcpy(record.data() + 8, &ms, sizeof ms);
  return record;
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
  Transaction([&] {
    points.clear();
    Statement pending(*this, "SELECT point FROM points WHERE pending <> 0 ORDER BY point");
    while (pending.Step()) points.push_back(static_cast<int>(pending.Int(0)));
    if (!points.empty()) Execute("UPDATE points SET pending = 0 WHERE pending <> 0");
  });
  return points;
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

int64_t SqliteStore::ScanCount() {
  int64_t count = 0;
  Read([&] { count = Counter("scan_count"); });
  return count;
}

const char* LogTable(LogKind kind) {
  return kind == LogKind::kSystemMessage ? "messages" : "changes";
}

void SqliteStore::AppendLine(LogKind kind, const std::string& origin, const std::string& text) {
  std::string sql = std::string("INSERT INTO ") + LogTable(kind) + "(time, origin, text) VALUES(" +
                    kNow + ", ?1, ?2)";
  Transaction([&] {
    Statement statement(*this, sql.c_str());
    statement.Bind(1, origin).Bind(2, text).Run();
  });
}

std::vector<LogLine> SqliteStore::ReadLines(LogKind kind, int64_t after_id) {
  std::string sql = std::string("SELECT id, time, origin, text FROM ") + LogTable(kind) +
                    " WHERE id > ?1 ORDER BY id";
  std::vector<LogLine> lines;
  Read([&] {
    lines.clear();
    Statement statement(*this, sql.c_str());
    statement.Bind(1, after_id);
    while (statement.Step()) {
      lines.push_back({statement.Int(0), statement.Text(1), statement.Text(2), statement.Text(3)});
    }
  });
  return lines;
}

std::optional<int> SqliteStore::ClaimSlot(const std::string& name, const std::string& configuration,
                                          int pid) {
  std::optional<int> claimed;
  Transaction([&] {
    claimed.reset();
    Statement slots(*this, "SELECT slot, name, pid FROM slots ORDER BY slot");
    while (!claimed && slots.Step()) {
      if (slots.Text(1).empty() || !ProcessIsAlive(static_cast<int>(slots.Int(2)))) {
        claimed = static_cast<int>(slots.Int(0));
      }
    }
    slots.Reset();
    if (!claimed) return;
    Statement claim(*this,
                    "UPDATE slots SET name = ?2, configuration = ?3, pid = ?4, terminate = 0 "
                    "WHERE slot = ?1");
    claim.Bind(1, int64_t{*claimed}).Bind(2, name).Bind(3, configuration).Bind(4, int64_t{pid});
    claim.Run();
  });
  return claimed;
}

void SqliteStore::ReleaseSlot(int slot, int pid) {
  Transaction([&] {
    Statement release(*this,
                      "UPDATE slots SET name = '', configuration = '', pid = 0, terminate = 0 "
                      "WHERE slot = ?1 AND pid = ?2");
    release.Bind(1, int64_t{slot}).Bind(2, int64_t{pid}).Run();
  });
}

std::vector<DriverSlot> SqliteStore::ListSlots() {
  std::vector<DriverSlot> slots;
  Read([&] {
    slots.clear();
    Statement statement(*this,
                        "SELECT slot, name, configuration, pid, terminate FROM slots "
                        "ORDER BY slot");
    while (statement.Step()) {
      DriverSlot slot{static_cast<int>(statement.Int(0)), statement.Text(1), statement.Text(2),
                      static_cast<int>(statement.Int(3)), statement.Int(4) != 0};
      if (!slot.name.empty() && !ProcessIsAlive(slot.pid)) slot = DriverSlot{.slot = slot.slot};
      slots.push_back(slot);
    }
  });
  return slots;
}

void SqliteStore::SetTerminate(int slot) {
  Transaction([&] {
    Statement statement(*this, "UPDATE slots SET terminate = 1 WHERE slot = ?1");
    statement.Bind(1, int64_t{slot}).Run();
  });
}

}  // namespace

std::unique_ptr<Store> OpenStore(const std::string& path) {
  auto store = std::make_unique<SqliteStore>(path);
  return store;
}

std::string DefaultDatabasePath() {
  const char* path = std::getenv("VOMREL_DB");
  return path && *path ? path : kDefaultDatabasePath;
}

}  // namespace vomrel
