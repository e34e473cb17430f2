#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {
namespace {

[[noreturn]] void Fail(const std::string& path, std::string_view what, int error) {
  std::string message = path + ": " + std::string(what);
  if (error != 0) message += std::string(": ") + std::strerror(error);
  throw FileError(message);
}

// Takes the lock without waiting: false when another process holds the file.
bool TryLock(const UniqueFd& fd, int operation, const std::string& path) {
  while (::flock(fd.get(), operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    Fail(path, "cannot lock", errno);
  }
  return true;
}

// A replacement holds the old file only while it writes, syncs and renames: milliseconds,
// or a little more on a slow disk. Readers and writers that meet one wait that long rather
// than fail (the driver re-reads the port map while the tool may be saving it); a file held
// longer is in use, as the original platform's exclusive opens had it.
constexpr auto kReplacementWait = std::chrono::seconds(1);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// Opens the regular file `target` with `flags` and locks it with `operation`, on the file
// that the name leads to once the lock is held (a replacement renames a new file over the
// one it held). `path` names the file in errors. Without `missing_ok` a missing file is an
// error; with it, the result holds no descriptor. O_NONBLOCK keeps a FIFO or device named
// by mistake from blocking the open; only regular files are accepted.
UniqueFd OpenLocked(const std::string& path, const std::string& target, int flags, int operation,
                    bool missing_ok, struct stat& st) {
  const auto deadline = std::chrono::steady_clock::now() + kReplacementWait;
  while (true) {
    UniqueFd fd(::open(target.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      if (missing_ok && errno == ENOENT) return fd;
      Fail(path, "cannot open", errno);
    }
    if (::fstat(fd.get(), &st) != 0) Fail(path, "cannot read file status", errno);
    if (!S_ISREG(st.st_mode)) Fail(path, "not a regular file", 0);
    if (TryLock(fd, operation, path)) {
      struct stat now {};
      if (::stat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        return fd;
      }
    } else if (std::chrono::steady_clock::now() >= deadline) {
      Fail(path, "in use by another process", 0);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

void WriteAll(const UniqueFd& fd, std::span<const uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(path, "cannot write", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writing through a symbolic link keeps the link; renaming over it would replace it.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Removes the temporary file unless it was renamed over the target.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!committed_) ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  void Commit() { committed_ = true; }

 private:
  std::string name_;
  bool committed_ = false;
};

}  // namespace

std::vector<uint8_t> ReadAtMost(int fd, std::size_t limit, const std::string& name) {
  std::vector<uint8_t> bytes;
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  while (bytes.size() <= limit) {
    const std::size_t used = bytes.size();
    bytes.resize(used + std::min(kChunk, limit + 1 - used));
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (n < 0) Fail(name, "cannot read", errno);
    bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  struct stat st {};
  const UniqueFd fd = OpenLocked(path, path, O_RDONLY, LOCK_SH, false, st);
  if (static_cast<std::size_t>(st.st_size) > kMaxWholeFileBytes) {
    Fail(path, "file too large (" + std::to_string(st.st_size) + " bytes)", 0);
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  while (true) {
    // The size may change under us; read until end of file, growing within the cap.
    if (used == bytes.size()) {
      if (bytes.size() >= kMaxWholeFileBytes) Fail(path, "file too large", 0);
      bytes.resize(std::min(kMaxWholeFileBytes, bytes.size() + 4096));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(path, "cannot read", errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string target = ResolveTarget(path);
  const std::string folder = FolderOf(target);

  // Hold the existing file for the whole replacement so no reader sees a half-done state
  // and no second writer interleaves; opening it for writing also refuses a read-only file.
  struct stat existing_status {};
  const UniqueFd existing =
      OpenLocked(path, target, O_WRONLY, LOCK_EX, /*missing_ok=*/true, existing_status);

  static std::atomic<unsigned> counter{0};
  const auto base_at = target.rfind('/');
  const std::string base = base_at == std::string::npos ? target : target.substr(base_at + 1);
  UniqueFd out;
  std::string temp_name;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    temp_name = folder + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++);
    out = UniqueFd(::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0 && (errno != EEXIST || attempt >= 100)) {
      Fail(path, "cannot create a temporary file in " + folder, errno);
    }
  }
  TempFile temp(temp_name);
  struct stat created {};
  if (::fstat(out.get(), &created) != 0) Fail(path, "cannot read file status", errno);
  const mode_t mode =
      existing.get() >= 0 ? existing_status.st_mode & 07777 : SharedFileMode(created.st_mode);
  if (::fchmod(out.get(), mode) != 0) Fail(path, "cannot set permissions", errno);
  // The driver reads files by their group; a writer who cannot give the new file the
  // target's group rewrites the target in place below instead.
  const bool keeps_group = existing.get() < 0 || created.st_gid == existing_status.st_gid ||
                           ::fchown(out.get(), static_cast<uid_t>(-1), existing_status.st_gid) == 0;
  WriteAll(out, bytes, path);
  if (::fsync(out.get()) != 0) Fail(path, "cannot write", errno);
  if (out.Close() != 0) Fail(path, "cannot write", errno);
  if (keeps_group && ::rename(temp.name().c_str(), target.c_str()) == 0) {
    temp.Commit();
  } else if (existing.get() >= 0 && (!keeps_group || errno == EPERM || errno == EACCES)) {
    // A file the writer may change but not replace (another's file in a sticky folder, or
    // one of a group the writer cannot give) is rewritten where it is, so it keeps its
    // owner, group and mode. Readers are held off by the lock; the synced temporary file
    // holds the new bytes until the rewrite is on disk.
    if (::ftruncate(existing.get(), 0) != 0) Fail(path, "cannot write", errno);
    WriteAll(existing, bytes, path);
    if (::fsync(existing.get()) != 0) Fail(path, "cannot write", errno);
    return;
  } else {
    Fail(path, "cannot replace", errno);
  }

  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    Fail(path, "written, but the folder could not be synced", errno);
  }
}

}  // namespace platform
