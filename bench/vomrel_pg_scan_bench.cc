// Scan cost of the point database on a PostgreSQL server: 10,000 point values per scan
// through WritePointValue + SignalEndOfScan, against a plain libpq loop doing the same
// upserts one prepared statement per row in one transaction per scan, on the same private
// server (started here in a scratch folder, over its Unix socket).
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/postgres_server.h"
#include "vomrel/client.h"

namespace {

constexpr int kPoints = 10000;
constexpr int kScans = 10;
constexpr int kRounds = 2;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// Value of point i in scan s: different in every scan when `changing`.
float ValueOf(int scan, int i, bool changing) {
  return static_cast<float>((changing ? scan : 0) + i);
}

void Scan(vomrel::Client& client, int scan, bool changing) {
  for (int i = 0; i < kPoints; ++i) client.WritePointValue(i + 1, ValueOf(scan, i, changing));
  client.SignalEndOfScan();
}

double TimeClient(vomrel::Client& client, bool changing) {
  auto start = Clock::now();
  for (int scan = 1; scan <= kScans; ++scan) Scan(client, scan, changing);
  return Seconds(Clock::now() - start);
}

bool Run(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(result));
  PQclear(result);
  return ok;
}

double TimePlainLoop(const std::string& uri) {
  // The same table as the point database, made by it.
  vomrel::OpenStore(uri);
  PGconn* connection = PQconnectdb(uri.c_str());
  PGresult* prepared = PQprepare(connection, "write",
                                 "INSERT INTO points(point, value) VALUES($1, $2) "
                                 "ON CONFLICT(point) DO UPDATE SET value = excluded.value",
                                 2, nullptr);
  PQclear(prepared);
  auto start = Clock::now();
  for (int scan = 1; scan <= kScans; ++scan) {
    Run(connection, "BEGIN");
    for (int i = 0; i < kPoints; ++i) {
      const std::string point = std::to_string(i + 1);
      char value[32];
      std::snprintf(value, sizeof value, "%.9g", static_cast<double>(ValueOf(scan, i, true)));
      const char* values[] = {point.c_str(), value};
      PQclear(PQexecPrepared(connection, "write", 2, values, nullptr, nullptr, 0));
    }
    Run(connection, "COMMIT");
  }
  double seconds = Seconds(Clock::now() - start);
  PQfinish(connection);
  return seconds;
}

}  // namespace

int main() {
  std::string why;
  test_support::PostgresServer* server = test_support::PostgresServer::Shared(&why);
  if (!server) {
    std::fprintf(stderr, "vomrel_pg_scan_bench: %s\n", why.c_str());
    return 1;
  }
  // Best of alternating rounds, each on fresh databases, so that a busy machine in one
  // round does not decide the ratio.
  double plain = 1e9;
  double changing = 1e9;
  double steady = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::min(plain, TimePlainLoop(server->Uri(server->NewDatabase())));
    vomrel::Client client(server->Uri(server->NewDatabase()));
    changing = std::min(changing, TimeClient(client, true));
    Scan(client, 0, false);  // every value changes once more, then stays
    steady = std::min(steady, TimeClient(client, false));
  }

  const double values = static_cast<double>(kPoints) * kScans;
  std::printf("%d points x %d scans, PostgreSQL\n", kPoints, kScans);
  std::printf("plain libpq loop:         %12.0f points/s\n", values / plain);
  std::printf("vomrel, every value new:  %12.0f points/s  ratio %.2f (target >= 0.80)\n",
              values / changing, plain / changing);
  std::printf(
      "vomrel, steady values:    %12.0f points/s  scan cost %.3f of a changing scan "
      "(target < 0.10)\n",
      values / steady, steady / changing);
  return plain / changing >= 0.8 && steady / changing < 0.1 ? 0 : 1;
}
