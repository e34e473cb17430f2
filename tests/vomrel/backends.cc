#include "tests/vomrel/backends.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

#include "tests/support/postgres_server.h"

namespace vomrel {

BackendDatabase::BackendDatabase(Backend backend) : backend_(backend) {
  if (backend == Backend::kSqliteFile) {
    path_ = folder_.Path("points.db");
    return;
  }
  if (auto* server = test_support::PostgresServer::Shared(&why_)) {
    path_ = server->Uri(server->NewDatabase());
  }
}

std::optional<StoredPoint> BackendDatabase::Stored(int point) const {
  std::optional<StoredPoint> stored;
  const std::string number = std::to_string(point);
  if (backend_ == Backend::kPostgres) {
    // The row's owner is the key of a slot row, of a machine's slot.
    const std::string sql =
        "SELECT p.status, coalesce(s.slot, -1) FROM points p LEFT JOIN slots s ON s.id = p.owner "
        "WHERE p.point = " +
        number;
    PGconn* connection = PQconnectdb(path_.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    if (PQntuples(result) == 1) {
      stored =
          StoredPoint{std::atoi(PQgetvalue(result, 0, 0)), std::atoi(PQgetvalue(result, 0, 1))};
    }
    PQclear(result);
    PQfinish(connection);
    return stored;
  }
  const std::string sql = "SELECT status, owner FROM points WHERE point = " + number;
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    stored = StoredPoint{sqlite3_column_int(statement, 0), sqlite3_column_int(statement, 1)};
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return stored;
}

std::vector<std::pair<int, int64_t>> BackendDatabase::Revisions() const {
  std::vector<std::pair<int, int64_t>> revisions;
  const char* sql = "SELECT point, rev FROM points ORDER BY point";
  if (backend_ == Backend::kPostgres) {
    PGconn* connection = PQconnectdb(path_.c_str());
    PGresult* result = PQexec(connection, sql);
    for (int i = 0; i < PQntuples(result); ++i) {
      revisions.emplace_back(std::atoi(PQgetvalue(result, i, 0)),
                             std::atoll(PQgetvalue(result, i, 1)));
    }
    PQclear(result);
    PQfinish(connection);
    return revisions;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    revisions.emplace_back(sqlite3_column_int(statement, 0), sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return revisions;
}

std::string BackendDatabase::Execute(const std::string& sqlite_sql,
                                     const std::string& postgres_sql) const {
  std::string error;
  if (backend_ == Backend::kPostgres) {
    PGconn* connection = PQconnectdb(path_.c_str());
    PGresult* result = PQexec(connection, postgres_sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(result);
    }
    PQclear(result);
    PQfinish(connection);
    return error;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  char* message = nullptr;
  if (sqlite3_exec(db, sqlite_sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : "failed";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return error;
}

}  // namespace vomrel
