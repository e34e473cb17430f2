// The machine's settings file, /etc/trevalo/trevalo.conf (TREVALO_CONF names another):
// "key = value" lines, blank lines, and lines starting with '#' as comments. Every program
// reads it, so that one file names the point database for shells, units and desktop
// sessions alike. What decides a setting, first to last: a command-line option, the
// environment, this file, the built-in value.
#ifndef PLATFORM_SETTINGS_H_
#define PLATFORM_SETTINGS_H_

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

constexpr char kDefaultSettingsPath[] = "/etc/trevalo/trevalo.conf";

// An unreadable, refused or malformed settings file; the text names the file, and the line
// when one is at fault.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string path;
  bool found = false;  // false: no file there, every setting has its built-in value
  std::map<std::string, std::string> values;  // known keys only, checked
  std::vector<std::string> warnings;          // unknown keys, naming file and line

  std::optional<std::string> Find(const std::string& key) const;
};

// TREVALO_CONF, else kDefaultSettingsPath.
std::string SettingsPath();

// Reads and checks the file at `path`. A missing file gives empty settings; anything else
// that stands in the way throws SettingsError.
Settings ReadSettings(const std::string& path);

// The process's settings from SettingsPath(), read at the first call (warnings go to
// standard error then). Throws SettingsError on that call and every later one.
const Settings& MachineSettings();

// A setting decided by environment and file: the environment variable `environment` when
// set and not empty, else the file's `key`, else nullopt. `source` tells which it was.
struct SettingChoice {
  std::optional<std::string> value;
  std::string source;  // "VOMREL_DB", "the settings file /etc/trevalo/trevalo.conf", "built-in"
};
SettingChoice ChooseSetting(const char* environment, const std::string& key);

}  // namespace platform

#endif  // PLATFORM_SETTINGS_H_
