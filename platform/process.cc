/*
 * Finds and starts other programs. ExecutableFolder reads the /proc/self/exe link, and
 * LocateProgram tries the folder beside the running program before each PATH entry. StartDetached
 * and RunProgram both build a null-terminated argument vector from the caller's strings. They set
 * file actions that give the child /dev/null, the caller's descriptor or pipes as standard streams
 * and close every descriptor from 3 up, then call posix_spawnp. StartDetached leaves reaping to a
 * detached thread, while RunProgram drains both pipes with poll before it waits for the exit
 * status. The two RAII wrappers release spawn actions and attributes on every early return.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

// The caller's environment, handed unchanged to every spawned child.
extern char** environ;

namespace platform {
namespace {

// Built by appending: GCC 12 misreports `a + "/" + b` at -O2 (-Wrestrict).
std::string JoinPath(std::string_view folder, const std::string& name) {
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

// stat follows symbolic links, so a link to an executable file counts; access checks execute
// permission with the real user and group ids.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// posix_spawn file actions, released on every path out.
class FileActions {
 public:
  // ok_ records whether init succeeded, so the destructor destroys only an initialized object.
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// posix_spawn attributes, released on every path out.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// The pointers point into the strings of `argv`, which must outlive the result. The const_cast
// only meets posix_spawn's non-const signature. The trailing nullptr ends the list as exec
// requires.
std::vector<char*> ArgumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool OpenPipe(Pipe& pipe) {
  int fds[2];
  // Both ends are close-on-exec, so the read ends never reach the child. The write ends reach it
  // only through dup2 in the file actions, and dup2 clears that flag on descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  return true;
}

}  // namespace

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero; the string is built from the count n instead.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  const std::string path(buffer, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  // "/usr/bin/tool" gives "/usr/bin"; an executable directly in "/" gives an empty folder, as if
  // unknown.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LocateProgram(const std::string& name) {
  const std::string folder = ExecutableFolder();
  if (!folder.empty() && IsExecutableFile(JoinPath(folder, name))) return JoinPath(folder, name);
  const char* path_env = std::getenv("PATH");
  // Without PATH the loop is skipped and `name` is returned.
  std::string_view rest = path_env ? path_env : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, as in ":/bin" or "/bin::/usr/bin", means the current folder. A trailing
    // colon adds none, since the loop ends once `rest` is empty.
    if (dir.empty()) dir = ".";
    const std::string candidate = JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return name;
}

pid_t StartDetached(const std::vector<std::string>& argv, const DetachedStart& how) {
  // An empty argv has no args[0] to start.
  if (argv.empty()) return -1;
  std::vector<char*> args = ArgumentVector(argv);

  FileActions actions;
  if (!actions.ok()) return -1;
  // Actions run in order: stdin from /dev/null first, then `how.output` duplicated onto 1 and 2.
  if (how.output >= 0 &&
      (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
       posix_spawn_file_actions_adddup2(actions.get(), how.output, 1) != 0 ||
       posix_spawn_file_actions_adddup2(actions.get(), how.output, 2) != 0)) {
    return -1;
  }
  // The child inherits no handle of ours beyond the standard streams.
  if (posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) return -1;

  SpawnAttributes attributes;
  if (!attributes.ok()) return -1;
  if (how.own_session) {
    // A signal the caller ignores or blocks (a window toolkit may) would stay so in the child.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // SETSID gives a new session, SETSIGDEF with the full set resets every signal to its default,
    // and SETSIGMASK with the empty set unblocks all.
    if (posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETSIGMASK) != 0 ||
        posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
        posix_spawnattr_setsigmask(attributes.get(), &none) != 0) {
      return -1;
    }
  }

  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; any failure becomes -1.
  if (posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ) != 0) {
    return -1;
  }
  // The thread captures only the pid and retries waitpid when a signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  // An early return leaves exit_status at -1 and both texts empty.
  if (argv.empty()) return result;
  std::vector<char*> args = ArgumentVector(argv);
  Pipe out, err;
  if (!OpenPipe(out) || !OpenPipe(err)) return result;

  FileActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    return result;
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0) {
    return result;
  }
  // The parent must drop its write ends, or the read ends would never reach end of file and the
  // loop below would wait forever.
  out.write.Close();
  err.write.Close();

  // Both streams are read as they come, so a child that fills one pipe never blocks.
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* texts[2] = {&result.output, &result.errors};
  int open_streams = 2;
  while (open_streams > 0) {
    // A timeout of -1 waits without limit; a poll error other than EINTR stops reading and goes on
    // to waitpid.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also sets revents, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so a finished stream leaves the set without
        // rebuilding the array.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // When waitpid fails, the collected texts are returned with exit_status still -1.
    if (errno != EINTR) return result;
  }
  // A child ended by a signal leaves exit_status at -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace platform
