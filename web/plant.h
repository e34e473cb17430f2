// The point database as the web view uses it: opened when first needed and opened afresh
// after it failed, so that the view stays up while its database is away (a server stopped, a
// file locked) and works again once it is back, without a restart.
#ifndef WEB_PLANT_H_
#define WEB_PLANT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vomrel/store.h"

namespace web {

// The database cannot be used now; what() says which (without a password) and why.
class DatabaseUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Plant {
 public:
  // `database`: a file path or a postgresql:// URI; each call waits at most `time_limit`.
  Plant(std::string database, std::chrono::milliseconds time_limit);

  // Runs `use` on a store that only reads, one caller at a time. Throws DatabaseUnavailable
  // when the database cannot be opened or the call fails on it; the next call opens it again.
  void Read(const std::function<void(vomrel::Store&)>& use);
  // The same on a store that writes; drivers found gone are freed first, as the tool does
  // before every change.
  void Write(const std::function<void(vomrel::Store&)>& use);

  const std::string& database() const { return database_; }
  std::string shown() const { return vomrel::ShownDatabaseName(database_); }
  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  void Use(std::unique_ptr<vomrel::Store>& store, bool writes,
           const std::function<void(vomrel::Store&)>& use);

  const std::string database_;
  const std::chrono::milliseconds time_limit_;
  std::mutex mutex_;
  std::unique_ptr<vomrel::Store> reader_;
  std::unique_ptr<vomrel::Store> writer_;
};

}  // namespace web

#endif  // WEB_PLANT_H_
