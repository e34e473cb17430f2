// The two kinds of point database the client tests run on from one set of cases: an
// SQLite file in the test's folder, and a new database on the tests' private PostgreSQL
// server.
#ifndef TESTS_VOMREL_BACKENDS_H_
#define TESTS_VOMREL_BACKENDS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace vomrel {

enum class Backend { kSqliteFile, kPostgres };

// A point's status and owner as its row holds them, whatever reads make of them.
struct StoredPoint {
  int status = 0;
  int owner = -1;  // the slot number; -1 none
  bool operator==(const StoredPoint&) const = default;
};

inline void PrintTo(const StoredPoint& point, std::ostream* out) {
  *out << "status 0x" << std::hex << point.status << std::dec << " owner " << point.owner;
}

class BackendDatabase {
 public:
  explicit BackendDatabase(Backend backend);

  // What VOMREL_DB names for this database; empty when it cannot be had here (why() says).
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  const test_support::TempFolder& folder() const { return folder_; }
  // The revision stamp of every point row, which changes only when the row is written.
  std::vector<std::pair<int, int64_t>> Revisions() const;
  // The point's row; nullopt when there is none.
  std::optional<StoredPoint> Stored(int point) const;
  // Runs SQL on the database, the file's or the server's as the backend is; the error
  // message when it fails, empty when it ran.
  std::string Execute(const std::string& sqlite_sql, const std::string& postgres_sql) const;

 private:
  Backend backend_;
  test_support::TempFolder folder_;
  std::string path_;
  std::string why_;
};

inline const auto kBothBackends = ::testing::Values(Backend::kSqliteFile, Backend::kPostgres);

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqliteFile ? "SqliteFile" : "Postgres";
}

}  // namespace vomrel

#endif  // TESTS_VOMREL_BACKENDS_H_
