/*
 * Opens a database read-only and gathers the text that SQLite's integrity check reports.
 */
#include "tests/support/database_check.h"

#include <sqlite3.h>

#include <memory>

namespace test_support {

std::string IntegrityCheck(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even on failure, and it must still be closed.
    sqlite3_close(raw);
    return "cannot open";
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  std::string result;
  sqlite3_exec(
      db.get(), "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "NULL";
        return 0;
      },
      &result, nullptr);
  return result;
}

}  // namespace test_support
