/*
 * Keeps the bridge's store-and-forward queue and its feed mark in an SQLite file guarded by an
 * exclusive flock on a lock file beside it. Append supersedes any older message of the same key,
 * trims the oldest superseded rows to the history bound and saves the mark, all in one
 * transaction; After reads rows by rising seq and Remove deletes those that were published.
 * Statement is a small wrapper over one prepared statement that turns every SQLite error into an
 * exception naming the file.
 */
#include "mqtt/disk_buffer.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mqtt {
namespace {

// Bumped with every change of the tables below; a file of another version is refused
// rather than misread.
constexpr int kBufferSchema = 1;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path) : db_(db), path_(path) {
    // A statement that cannot be prepared throws at once, so a Statement that exists always holds
    // a prepared statement.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) Fail();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or go away once Bind
    // returns.
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is there.
  bool Step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  void Run() {
    // Run steps once and resets, so the same prepared statement can be bound and run again inside
    // a loop, as Append and Remove do.
    Step();
    sqlite3_reset(statement_);
  }
  int64_t Int(int column) { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column) {
    // Read as a blob with its byte count, so payloads containing zero bytes come back whole; a
    // NULL column gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(statement_, column));
    return text ? std::string(text, sqlite3_column_bytes(statement_, column)) : std::string();
  }

 private:
  [[noreturn]] void Fail() {
    throw std::runtime_error("MQTT buffer " + path_ + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  // A reference to the buffer's own path, so a Statement must not outlive the DiskBuffer that made
  // it.
  const std::string& path_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

DiskBuffer::DiskBuffer(const std::string& folder, int64_t history)
    : path_(folder + "/buffer.db"), history_(history) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error("MQTT buffer folder " + folder + ": " + error.message());
  // Two bridges on one buffer would publish each other's messages twice and out of order.
  const std::string lock_path = folder + "/buffer.lock";
  // The lock is held for as long as lock_ keeps the descriptor open; closing it when the buffer is
  // destroyed releases the flock.
  lock_ = platform::UniqueFd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) {
    throw std::runtime_error("MQTT buffer " + lock_path + ": " + std::strerror(errno));
  }
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("MQTT buffer folder " + folder +
                             " is in use by another vomrel mqtt; give each bridge its own buffer");
  }
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even when it fails, which is why it is closed before
    // throwing.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("MQTT buffer " + path_ + ": " + why);
  }
  try {
    // FULL: a transaction that returned is on the disk, whatever happens to the process or
    // the machine next.
    Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Statement version(db_, "PRAGMA user_version", path_);
    version.Step();
    const int64_t found = version.Int(0);
    // A user_version of 0 means the file is new, so the tables are created and the version set in
    // one transaction.
    if (found == 0) {
      Execute(
          "BEGIN;"
          "CREATE TABLE IF NOT EXISTS queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT "
          "NOT NULL, payload BLOB NOT NULL, retained INTEGER NOT NULL, key TEXT NOT NULL, "
          "superseded INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS queue_newest ON queue(key) WHERE superseded = 0;"
          "CREATE INDEX IF NOT EXISTS queue_history ON queue(superseded, seq);"
          "CREATE TABLE IF NOT EXISTS mark(id INTEGER PRIMARY KEY CHECK (id = 1), revision "
          "INTEGER NOT NULL, message INTEGER NOT NULL, change INTEGER NOT NULL, scan INTEGER "
          "NOT NULL);"
          "PRAGMA user_version = 1;"
          "COMMIT;");
    } else if (found != kBufferSchema) {
      throw std::runtime_error("MQTT buffer " + path_ + " has version " + std::to_string(found) +
                               ", this program knows version " + std::to_string(kBufferSchema));
    }
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

DiskBuffer::~DiskBuffer() {
  sqlite3_close(db_);
}

void DiskBuffer::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    // Any transaction left open by the failed statement is rolled back; when none is open the
    // rollback's own error is ignored.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw std::runtime_error("MQTT buffer " + path_ + ": " + why);
  }
}

void DiskBuffer::Append(const std::vector<Message>& messages, const vomrel::FeedMark& mark) {
  // IMMEDIATE takes the write lock at the start, before any read inside the transaction.
  Execute("BEGIN IMMEDIATE");
  try {
    Statement supersede(db_, "UPDATE queue SET superseded = 1 WHERE key = ?1 AND superseded = 0",
                        path_);
    Statement insert(db_,
                     "INSERT INTO queue(topic, payload, retained, key, superseded) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     path_);
    for (const Message& message : messages) {
      // A keyed message first marks the newest earlier row of its key superseded, then goes in as
      // the new newest; two messages of one key in the same call leave only the second
      // unsuperseded.
      if (!message.key.empty()) supersede.Bind(1, message.key).Run();
      insert.Bind(1, message.topic)
          .Bind(2, message.payload)
          .Bind(3, message.retained ? 1 : 0)
          .Bind(4, message.key)
          .Bind(5, message.key.empty() ? 1 : 0)
          .Run();
    }
    Statement count(db_, "SELECT count(*) FROM queue WHERE superseded = 1", path_);
    count.Step();
    // With a bound of 100000 and 100003 superseded rows, excess is 3 and the three oldest
    // superseded rows by seq are deleted; rows still unsuperseded are never removed here.
    const int64_t excess = count.Int(0) - history_;
    if (excess > 0) {
      Statement drop(db_,
                     "DELETE FROM queue WHERE seq IN (SELECT seq FROM queue WHERE superseded = 1 "
                     "ORDER BY seq LIMIT ?1)",
                     path_);
      drop.Bind(1, excess).Run();
      dropped_ += excess;
    }
    // The mark is written in the same transaction, so messages and the mark they were read up to
    // commit or roll back together.
    Statement save(db_, "INSERT OR REPLACE INTO mark VALUES (1, ?1, ?2, ?3, ?4)", path_);
    save.Bind(1, mark.revision).Bind(2, mark.message).Bind(3, mark.change).Bind(4, mark.scan).Run();
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  Execute("COMMIT");
}

void DiskBuffer::SaveMark(const vomrel::FeedMark& mark) {
  // Not synced: a mark lost with the machine's power makes a restart publish some values
  // again, and a sync would cost the drivers committing on the same disk. A process that
  // dies still leaves it in the file.
  Execute("PRAGMA synchronous=NORMAL");
  Statement save(db_, "INSERT OR REPLACE INTO mark VALUES (1, ?1, ?2, ?3, ?4)", path_);
  save.Bind(1, mark.revision).Bind(2, mark.message).Bind(3, mark.change).Bind(4, mark.scan).Run();
  Execute("PRAGMA synchronous=FULL");
}

std::optional<vomrel::FeedMark> DiskBuffer::Mark() {
  Statement read(db_, "SELECT revision, message, change, scan FROM mark WHERE id = 1", path_);
  // No row means no mark was ever saved.
  if (!read.Step()) return std::nullopt;
  return vomrel::FeedMark{
      .revision = read.Int(0), .message = read.Int(1), .change = read.Int(2), .scan = read.Int(3)};
}

std::vector<BufferedMessage> DiskBuffer::After(int64_t after_seq, int count) {
  Statement read(db_,
                 "SELECT seq, topic, payload, retained, key FROM queue WHERE seq > ?1 ORDER BY "
                 "seq LIMIT ?2",
                 path_);
  read.Bind(1, after_seq).Bind(2, count);
  std::vector<BufferedMessage> messages;
  while (read.Step()) {
    messages.push_back({.seq = read.Int(0),
                        .message = {.topic = read.Text(1),
                                    .payload = read.Text(2),
                                    .retained = read.Int(3) != 0,
                                    .key = read.Text(4)}});
  }
  return messages;
}

void DiskBuffer::Remove(const std::vector<int64_t>& seqs) {
  // An empty list returns before starting a transaction; otherwise every deletion commits
  // together.
  if (seqs.empty()) return;
  Execute("BEGIN IMMEDIATE");
  try {
    Statement remove(db_, "DELETE FROM queue WHERE seq = ?1", path_);
    for (int64_t seq : seqs) remove.Bind(1, seq).Run();
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  Execute("COMMIT");
}

int64_t DiskBuffer::Size() {
  // Counts every queued row, superseded ones included.
  Statement count(db_, "SELECT count(*) FROM queue", path_);
  count.Step();
  return count.Int(0);
}

}  // namespace mqtt
