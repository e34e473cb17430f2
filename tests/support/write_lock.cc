/*
 * Holds a points database's write lock from a connection of the test's own until Release runs. A
 * database that vomrel::IsServerDatabase calls a server gets a transaction holding the advisory
 * lock, and a file gets a BEGIN IMMEDIATE transaction with an uncommitted write; Release rolls
 * back whichever handle is set.
 */
#include "tests/support/write_lock.h"

#include <stdexcept>

#include "vomrel/store.h"

namespace test_support {
namespace {

// The advisory lock key of the point database's writing transactions (vomrel/pg_store.cc).
constexpr char kServerWriteLock[] = "SELECT pg_advisory_xact_lock(x'766f6d72656c01'::bigint)";

void RunOnServer(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  const bool done =
      PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
  PQclear(result);
  if (!done) throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(connection));
}

void RunOnFile(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
  }
}

}  // namespace

HeldWriteLock::HeldWriteLock(const std::string& database) {
  if (vomrel::IsServerDatabase(database)) {
    server_.reset(PQconnectdb(database.c_str()));
    if (PQstatus(server_.get()) != CONNECTION_OK) {
      throw std::runtime_error("cannot connect to " + database + ": " +
                               PQerrorMessage(server_.get()));
    }
    RunOnServer(server_.get(), "BEGIN");
    // pg_advisory_xact_lock waits until the key is free and keeps it until the transaction ends,
    // hence the BEGIN before it.
    RunOnServer(server_.get(), kServerWriteLock);
    return;
  }
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(database.c_str(), &db);
  // Owned before the check, so a handle that sqlite3_open returns on failure is still closed.
  file_.reset(db);
  if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + database);
  // IMMEDIATE takes the file's write lock at once rather than at the first write.
  RunOnFile(db, "BEGIN IMMEDIATE");
  // A write not yet committed: readers must still see the committed state.
  RunOnFile(db, "UPDATE counters SET value = value + 1000 WHERE name = 'scan_count'");
}

void HeldWriteLock::Release() {
  // ROLLBACK discards the +1000 and frees the lock; after the resets a second call finds both
  // handles null and does nothing.
  if (server_) RunOnServer(server_.get(), "ROLLBACK");
  if (file_) RunOnFile(file_.get(), "ROLLBACK");
  server_.reset();
  file_.reset();
}

}  // namespace test_support
