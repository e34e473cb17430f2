// A point database's write lock held by a session of the test's own, as a writer holds it in
// the middle of a long transaction.
#ifndef TESTS_SUPPORT_WRITE_LOCK_H_
#define TESTS_SUPPORT_WRITE_LOCK_H_

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <string>

namespace test_support {

class HeldWriteLock {
 public:
  // Takes the lock of `database`, a file path or a postgresql:// URI; throws when it cannot.
  // On a file a transaction that has begun writing, on a server a transaction holding the
  // advisory lock that every writing transaction of the point database takes.
  explicit HeldWriteLock(const std::string& database);
  // Ends the transaction, which gives the lock back.
  ~HeldWriteLock() { Release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void Release();

 private:
  struct FileClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  struct ServerFinish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  std::unique_ptr<sqlite3, FileClose> file_;
  std::unique_ptr<PGconn, ServerFinish> server_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_WRITE_LOCK_H_
