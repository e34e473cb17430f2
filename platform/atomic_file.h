// Whole-file reads and crash-safe replacement of small data files (configurations, maps).
// Readers and writers lock with flock: a file that another process holds is reported as in
// use, as the original platform's exclusive opens did, once a brief wait (long enough for a
// replacement in progress to finish) has passed.
#ifndef PLATFORM_ATOMIC_FILE_H_
#define PLATFORM_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A file that cannot be opened, read, written or replaced; what() reads "<path>: <cause>".
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest file ReadWholeFile accepts: far above any configuration (about 40 KB), and low
// enough that a device file or a wrong path cannot exhaust memory.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// Reads every byte of the file under a shared lock. A replacement in progress is waited
// for (up to a second) and the new file read; a file held longer is "in use by another
// process".
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Reads the open descriptor `fd` (a pipe, a terminal, a file) to its end, but no more than
// limit + 1 bytes: a result longer than `limit` says that more was there, and nothing
// beyond that byte has been taken from the descriptor. `name` names it in a FileError.
std::vector<uint8_t> ReadAtMost(int fd, std::size_t limit, const std::string& name);

// Replaces the file's content with bytes: writes a temporary file in the same folder,
// syncs it, renames it over the target and syncs the folder. An existing target is locked
// exclusively meanwhile (waiting briefly, as a reader does, for another replacement) and keeps its
// permission bits and group; one that the writer may write but not replace (another's file in a
// sticky folder, a group the writer cannot give) is rewritten in place and also keeps its owner. A
// new file takes SharedFileMode. A symbolic link is written through. On failure the temporary file
// is removed and the target is left as it was.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes);

// The mode of a new file shared with the group (configurations, maps, the point database):
// what the writer's umask leaves of rw-rw-rw- (`created_mode`, as open(2) made it), with
// the group's read and write always kept, so that the driver and the other members can use
// the file whatever the writer's umask.
inline constexpr mode_t SharedFileMode(mode_t created_mode) {
  return (created_mode & 0777) | 0660;
}

}  // namespace platform

#endif  // PLATFORM_ATOMIC_FILE_H_
