#include "vomrel/same_configuration.h"

#include <filesystem>

namespace vomrel {
namespace {

namespace fs = std::filesystem;

fs::path InFolder(const std::string& name, const fs::path& folder) {
  const fs::path path(name);
  return (path.is_absolute() ? path : folder / path).lexically_normal();
}

}  // namespace

bool SameConfiguration(const std::string& mine, const std::string& theirs, pid_t their_pid) {
  std::error_code error;
  const fs::path my_folder = fs::current_path(error);
  fs::path their_folder = fs::read_symlink("/proc/" + std::to_string(their_pid) + "/cwd", error);
  if (error) their_folder = my_folder;
  const fs::path a = InFolder(mine, my_folder);
  const fs::path b = InFolder(theirs, their_folder);
  if (fs::equivalent(a, b, error)) return true;
  // A legacy configuration is named without its file's ending, so the name may be no file.
  return a == b;
}

}  // namespace vomrel
