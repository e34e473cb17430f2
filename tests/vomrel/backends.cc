/*
 * Gives a vomrel test one points database on a chosen backend, either an SQLite file in the
 * object's folder or a new database on the shared PostgreSQL server, and reads it back with SQL
 * sent directly through libpq or sqlite3. PostgresRows and SqliteRows hand each result row as text
 * fields to a callback and return the error text, so Stored, Revisions and Execute differ only in
 * the SQL they send.
 */
#include "tests/vomrel/backends.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>

#include "tests/support/postgres_server.h"

namespace vomrel {
namespace {

// A row's fields in text form.
using Row = std::function<void(const std::vector<std::string>& fields)>;

// Runs `sql` (on a file, its first statement) on the database at `path`, handing each row
// to `row`; the error message when it fails, else empty.
std::string PostgresRows(const std::string& uri, const std::string& sql, const Row& row) {
  PGconn* connection = PQconnectdb(uri.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  std::string error;
  if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(result);
  }
  // A failed result has no rows, so nothing then reaches `row`.
  for (int i = 0; i < PQntuples(result); ++i) {
    std::vector<std::string> fields;
    for (int j = 0; j < PQnfields(result); ++j) fields.emplace_back(PQgetvalue(result, i, j));
    row(fields);
  }
  PQclear(result);
  PQfinish(connection);
  return error;
}

std::string SqliteRows(const std::string& path, const std::string& sql, const Row& row) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  std::string error;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  int rc = SQLITE_DONE;
  // A failed prepare leaves statement null, so no step runs and rc stays SQLITE_DONE, which keeps
  // the prepare's message.
  while (statement && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> fields;
    for (int j = 0; j < sqlite3_column_count(statement); ++j) {
      const auto* text = sqlite3_column_text(statement, j);
      fields.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    row(fields);
  }
  // Stepping stopped on something other than SQLITE_DONE, so the message is taken from the handle.
  if (error.empty() && rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return error;
}

}  // namespace

BackendDatabase::BackendDatabase(Backend backend) : backend_(backend) {
  if (backend == Backend::kSqliteFile) {
    path_ = folder_.Path("points.db");
    return;
  }
  // With no server, path_ stays empty and why_ holds the reason that Shared gave.
  if (auto* server = test_support::PostgresServer::Shared(&why_)) {
    path_ = server->Uri(server->NewDatabase());
  }
}

std::optional<StoredPoint> BackendDatabase::Stored(int point) const {
  std::optional<StoredPoint> stored;
  const std::string number = std::to_string(point);
  // Each row overwrites `stored`, so a missing point gives nullopt, and fields "2" and "5" give
  // {2, 5}.
  const Row take = [&](const std::vector<std::string>& fields) {
    stored = StoredPoint{std::atoi(fields[0].c_str()), std::atoi(fields[1].c_str())};
  };
  if (backend_ == Backend::kPostgres) {
    // The row's owner is the key of a slot row, of a machine's slot.
    PostgresRows(path_,
                 "SELECT p.status, coalesce(s.slot, -1) FROM points p LEFT JOIN slots s ON "
                 "s.id = p.owner WHERE p.point = " +
                     number,
                 take);
  } else {
    // Here owner fills the field that the server query fills from slots.slot, or with -1 through
    // coalesce when no slot row matches.
    SqliteRows(path_, "SELECT status, owner FROM points WHERE point = " + number, take);
  }
  return stored;
}

std::vector<std::pair<int, int64_t>> BackendDatabase::Revisions() const {
  std::vector<std::pair<int, int64_t>> revisions;
  const char* sql = "SELECT point, rev FROM points ORDER BY point";
  const Row take = [&](const std::vector<std::string>& fields) {
    // atoll because rev is 64-bit; the rows arrive sorted by point.
    revisions.emplace_back(std::atoi(fields[0].c_str()), std::atoll(fields[1].c_str()));
  };
  if (backend_ == Backend::kPostgres) {
    PostgresRows(path_, sql, take);
  } else {
    SqliteRows(path_, sql, take);
  }
  return revisions;
}

std::string BackendDatabase::Execute(const std::string& sqlite_sql,
                                     const std::string& postgres_sql) const {
  if (backend_ == Backend::kPostgres) {
    // The callback ignores rows, because only the error text is returned.
    return PostgresRows(path_, postgres_sql, [](const std::vector<std::string>&) {});
  }
  // Several statements: sqlite3_exec runs them all.
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  char* message = nullptr;
  std::string error;
  if (sqlite3_exec(db, sqlite_sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // A failure that set no message still returns the non-empty "failed", since an empty string
    // means success.
    error = message ? message : "failed";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return error;
}

}  // namespace vomrel
