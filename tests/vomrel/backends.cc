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

}  // namespace vomrel
