// Logged-in users of the web view: a session is a random token kept in a cookie, with a CSRF
// token of its own that every form and every write through the API must carry. Sessions live
// in the process: a restart logs everyone out.
#ifndef WEB_SESSIONS_H_
#define WEB_SESSIONS_H_

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace web {

struct Session {
  std::string user;
  std::string csrf;
  std::chrono::steady_clock::time_point expires;
};

// 32 random bytes as hexadecimal.
std::string RandomToken();

// Compares in a time that does not depend on where the texts differ.
bool SameToken(const std::string& a, const std::string& b);

class Sessions {
 public:
  explicit Sessions(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

  // A new session for `user`; its token.
  std::string Open(const std::string& user);
  // The session of `token` while it lasts.
  std::optional<Session> Find(const std::string& token);
  void Close(const std::string& token);
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

}  // namespace web

#endif  // WEB_SESSIONS_H_
