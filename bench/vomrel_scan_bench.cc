// Scan cost of the point database: 10,000 point values per scan for 100 scans through
// WritePointValue + SignalEndOfScan, against a plain SQLite loop writing the same rows in
// one prepared-statement transaction per scan (same file settings: WAL, synchronous NORMAL).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vomrel/client.h"

namespace {

constexpr int kPoints = 10000;
constexpr int kScans = 100;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// Value of point i in scan s: different in every scan when `changing`.
float ValueOf(int scan, int i, bool changing) {
  return static_cast<float>((changing ? scan : 0) + i);
}

double TimeClient(vomrel::Client& client, bool changing) {
  auto start = Clock::now();
  for (int scan = 1; scan <= kScans; ++scan) {
    for (int i = 0; i < kPoints; ++i) client.WritePointValue(i + 1, ValueOf(scan, i, changing));
    client.SignalEndOfScan();
  }
  return Seconds(Clock::now() - start);
}

double TimePlainLoop(const std::string& path) {
  // The same file layout as the point database, made by it.
  vomrel::OpenStore(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* write = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO points(point, value) VALUES(?1, ?2) ON CONFLICT(point) "
                     "DO UPDATE SET value = excluded.value",
                     -1, &write, nullptr);
  auto start = Clock::now();
  for (int scan = 1; scan <= kScans; ++scan) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kPoints; ++i) {
      sqlite3_bind_int(write, 1, i + 1);
      sqlite3_bind_double(write, 2, ValueOf(scan, i, true));
      sqlite3_step(write);
      sqlite3_reset(write);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double seconds = Seconds(Clock::now() - start);
  sqlite3_finalize(write);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vomrel-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string folder = pattern;
  // Best of three alternating rounds, each on fresh files, so that a busy machine in one
  // round does not decide the ratio.
  double plain = 1e9;
  double changing = 1e9;
  double steady = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = folder + "/" + std::to_string(round);
    plain = std::min(plain, TimePlainLoop(prefix + "-plain.db"));
    vomrel::Client client(prefix + "-vomrel.db");
    changing = std::min(changing, TimeClient(client, true));
    steady = std::min(steady, TimeClient(client, false));  // its first scan changes every value
  }
  std::filesystem::remove_all(folder);

  const double values = static_cast<double>(kPoints) * kScans;
  std::printf("%d points x %d scans\n", kPoints, kScans);
  std::printf("plain SQLite loop:        %12.0f points/s\n", values / plain);
  std::printf("vomrel, every value new:  %12.0f points/s  ratio %.2f (target >= 0.80)\n",
              values / changing, plain / changing);
  std::printf(
      "vomrel, steady values:    %12.0f points/s  scan cost %.3f of a changing scan "
      "(target < 0.10)\n",
      values / steady, steady / changing);
  return plain / changing >= 0.8 && steady / changing < 0.1 ? 0 : 1;
}
