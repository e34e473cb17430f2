/*
 * Sessions is a map from cookie token to Session, guarded by one mutex. Expired entries are
 * removed when Open sweeps the whole map or when Find meets one.
 */
#include "web/sessions.h"

#include <sodium.h>

#include <array>

namespace web {

std::string RandomToken() {
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  char hex[2 * 32 + 1];
  // The buffer holds 64 hexadecimal digits plus the terminating NUL that sodium_bin2hex writes.
  sodium_bin2hex(hex, sizeof hex, bytes.data(), bytes.size());
  return hex;
}

bool SameToken(const std::string& a, const std::string& b) {
  // Empty texts never match, not even each other, so a missing cookie or form field cannot equal
  // an empty token.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Sessions::Open(const std::string& user) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
  std::string token = RandomToken();
  // The cookie token and the CSRF token come from separate RandomToken calls.
  sessions_[token] = Session{user, RandomToken(), now + lifetime_};
  return token;
}

std::optional<Session> Sessions::Find(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  if (found->second.expires <= std::chrono::steady_clock::now()) {
    sessions_.erase(found);
    return std::nullopt;
  }
  return found->second;
}

void Sessions::Close(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

}  // namespace web
