// The users who may log in to the web view: a file the administrator keeps, one line per user,
// "NAME:HASH", the hash libsodium's argon2id string (salted, slow on purpose). Lines that start
// with '#' and empty lines are comments. The file holds no password and is never
// world-readable: the view refuses one that is, and a file it writes is readable by its owner
// (and the group it had) only.
#ifndef WEB_USERS_H_
#define WEB_USERS_H_

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace web {

// A users file that cannot be read, written or used; names the file and the cause.
class UsersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A user name: 1 to 64 letters, digits, '.', '_' or '-'.
bool ValidUserName(const std::string& name);

// Sets `user`'s password in the file at `path`, adding the user or replacing the hash, and
// leaves every other line as it was. The file is replaced whole (a new file synced, then
// renamed over it), so a failure leaves it as it was. A new file gets mode 0600; a file there
// keeps its group and mode, less any right for others.
void SetPassword(const std::string& path, const std::string& user, const std::string& password);

class Users {
 public:
  // Reads the file; throws UsersError for a file that cannot be read, is world-readable, or
  // holds a line that is no "NAME:HASH" (naming its line).
  explicit Users(const std::string& path);

  // True when `password` is `user`'s. An unknown user costs the same hash as a known one, so
  // the time taken does not tell them apart.
  bool Check(const std::string& user, const std::string& password) const;
  size_t size() const { return hashes_.size(); }

 private:
  std::map<std::string, std::string> hashes_;
  std::string unknown_user_hash_;
};

}  // namespace web

#endif  // WEB_USERS_H_
