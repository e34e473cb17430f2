/*
 * SetPassword reads the file, replaces or appends one user's line and writes the result to a
 * temporary file that is renamed over the original. Users loads the file once, checking its mode
 * and every line. Check then verifies passwords against the stored argon2 strings.
 */
#include "web/users.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace web {

namespace {

// sodium_init may be called more than once. It must succeed before the hashing and random
// functions are used.
void Initialise() {
  if (sodium_init() < 0) throw UsersError("libsodium cannot be initialised");
}

std::string Hash(const std::string& password) {
  Initialise();
  // crypto_pwhash_STRBYTES holds the whole hash string with its terminating NUL.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw UsersError("the password could not be hashed (out of memory)");
  }
  return hash;
}

// Must be called right after the failing call, before another call changes errno.
std::string Cause() {
  return strerror(errno);
}

// The file's lines; none for a file that is not there.
std::vector<std::string> ReadLines(const std::string& path, bool must_exist) {
  std::ifstream in(path);
  if (!in) {
    // A missing file reads as empty only when `must_exist` is false, as for SetPassword; the
    // constructor passes true.
    if (errno == ENOENT && !must_exist) return {};
    throw UsersError("cannot read the users file " + path + ": " + Cause());
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Only bad() is checked, because getline sets eof and fail at a normal end of file.
  if (in.bad()) throw UsersError("cannot read the users file " + path + ": " + Cause());
  return lines;
}

bool Comment(const std::string& line) {
  return line.empty() || line[0] == '#';
}

}  // namespace

bool ValidUserName(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

void SetPassword(const std::string& path, const std::string& user, const std::string& password) {
  if (!ValidUserName(user)) {
    throw UsersError("\"" + user + "\" is no user name: 1 to 64 letters, digits, '.', '_' or '-'");
  }
  if (password.empty()) throw UsersError("the password is empty; nothing changed");
  std::vector<std::string> lines = ReadLines(path, false);
  const std::string line = user + ":" + Hash(password);
  auto mine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    // The name is the text before the first colon; a line without a colon is compared whole.
    // Comment lines never match.
    return !Comment(l) && l.substr(0, l.find(':')) == user;
  });
  if (mine != lines.end()) {
    *mine = line;
  } else {
    lines.push_back(line);
  }
  // These are the defaults for a new file; a group of -1 means fchown is skipped.
  mode_t mode = 0600;
  gid_t group = static_cast<gid_t>(-1);
  struct stat before {};
  if (stat(path.c_str(), &before) == 0) {
    // Masking with 0660 drops others' rights, execute bits and special bits, so 0644 becomes 0640.
    mode = before.st_mode & 0660;
    group = before.st_gid;
  }
  const std::string temporary = path + ".new";
  // O_NOFOLLOW refuses a symbolic link at the temporary path. O_TRUNC clears a stale leftover, and
  // mode 0600 keeps the new text private until fchmod.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw UsersError("cannot write " + temporary + ": " + Cause());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  bool written = true;
  // The loop resumes after partial writes and retries on EINTR. A zero return counts as failure,
  // so it cannot spin.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // The group first, while only the owner may read the file; then its mode.
  if (written && group != static_cast<gid_t>(-1) &&
      fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    written = false;
  }
  if (written) written = fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // The cause is kept before close and unlink can change errno.
  const std::string cause = written ? "" : Cause();
  if (close(fd) != 0 && written) written = false;
  // On any failure the temporary file is removed and the original is left untouched.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = cause.empty() ? Cause() : cause;
    unlink(temporary.c_str());
    throw UsersError("cannot write the users file " + path + ": " + why + "; it is as it was");
  }
}

Users::Users(const std::string& path) {
  Initialise();
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    throw UsersError("cannot read the users file " + path + ": " + Cause());
  }
  // Any of the others' read, write or execute bits makes the file refused.
  if ((status.st_mode & 0007) != 0) {
    throw UsersError("the users file " + path +
                     " may be read or changed by every user of the machine; chmod o-rwx it first");
  }
  const std::vector<std::string> lines = ReadLines(path, true);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (Comment(line)) continue;
    const size_t colon = line.find(':');
    const std::string where = "the users file " + path + ", line " + std::to_string(i + 1);
    if (colon == std::string::npos || !ValidUserName(line.substr(0, colon)) ||
        !line.substr(colon + 1).starts_with("$argon2")) {
      throw UsersError(where + ": expected NAME:HASH as `vomrel serve passwd` writes it");
    }
    // The bool from emplace is false for a name already present, which catches duplicates.
    if (!hashes_.emplace(line.substr(0, colon), line.substr(colon + 1)).second) {
      throw UsersError(where + ": " + line.substr(0, colon) + " is named twice");
    }
  }
  // The fallback hash is computed once at load. Check can then verify unknown users against it at
  // the same cost.
  unknown_user_hash_ = Hash("no one's password");
}

bool Users::Check(const std::string& user, const std::string& password) const {
  auto found = hashes_.find(user);
  const std::string& hash = found != hashes_.end() ? found->second : unknown_user_hash_;
  const bool matches =
      crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // found is tested only after verifying, so the hash is checked for unknown users too.
  return matches && found != hashes_.end();
}

}  // namespace web
