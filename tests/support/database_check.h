// SQLite's own consistency check of a point database file.
#ifndef TESTS_SUPPORT_DATABASE_CHECK_H_
#define TESTS_SUPPORT_DATABASE_CHECK_H_

#include <string>

namespace test_support {

// What PRAGMA integrity_check says of the file ("ok" when sound), or "cannot open".
std::string IntegrityCheck(const std::string& path);

}  // namespace test_support

#endif  // TESTS_SUPPORT_DATABASE_CHECK_H_
