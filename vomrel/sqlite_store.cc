// The embedded database file: SQLite in WAL mode, shared at once by driver hosts, the
// configuration program and operators. Its statements, transactions and counters.

#include "vomrel/sqlite_store.h"

namespace vomrel::sqlite {

Statement::Statement(SqliteStore& store, const char* sql) : store_(store), sql_(sql) {}

// Prepared once, on first use; the handle is stored before the result is checked, so whatever
// SQLite made is finalized by StatementHandle even when Check throws.
sqlite3_stmt* Statement::Prepared() {
  if (!handle_) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(store_.db(), sql_, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    handle_.reset(raw);
    Check(rc);
  }
  return handle_.get();
}

// Any result but SQLITE_OK goes to Fail, which always throws, so no Bind or prepare returns after
// an error.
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

// SQLITE_TRANSIENT has SQLite copy the bytes, so `value` may die before the step; the explicit
// size keeps any zero bytes inside it.
Statement& Statement::Bind(int index, const std::string& value) {
  Check(sqlite3_bind_text(Prepared(), index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

// An empty optional binds SQL NULL.
Statement& Statement::Bind(int index, const std::optional<int64_t>& value) {
  if (value) return Bind(index, *value);
  Check(sqlite3_bind_null(Prepared(), index));
  return *this;
}

Statement& Statement::BindBlob(int index, const void* data, int size) {
  Check(sqlite3_bind_blob(Prepared(), index, data, size, SQLITE_TRANSIENT));
  return *this;
}

// Any other result goes to Fail, which never returns.
bool Statement::Step() {
  int rc = sqlite3_step(Prepared());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  store_.Fail(rc, "step");
}

// Only the low byte, the primary code, is compared, so extended busy and locked codes also become
// BusyError, which Transaction retries as a whole.
[[noreturn]] void SqliteStore::Fail(int rc, const char* what) const {
  std::string message = "point database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get());
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw BusyError(message);
  throw StoreError(message);
}

// A counter without a row reads as 0.
int64_t SqliteStore::Counter(const char* name) {
  Use use(read_counter_);
  use->Bind(1, std::string(name));
  return use->Step() ? use->Int(0) : 0;
}

void SqliteStore::SetCounter(const char* name, int64_t value) {
  Use use(write_counter_);
  use->Bind(1, std::string(name)).Bind(2, value).Run();
}

// Reads and writes in the caller's transaction: a stored 41 becomes 42, and 42 is returned.
int64_t SqliteStore::NextPointRevision() {
  int64_t revision = Counter("point_rev") + 1;
  SetCounter("point_rev", revision);
  return revision;
}

// Only kSystemMessage lines go to messages; every other kind goes to changes.
const char* LogTable(LogKind kind) {
  return kind == LogKind::kSystemMessage ? "messages" : "changes";
}

}  // namespace vomrel::sqlite
