#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool IsPositiveWhole(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && number > 0;
}

bool IsSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // The tool's --db-timeout takes the same range.
  return *end == '\0' && errno == 0 && seconds >= 0.1 && seconds <= 3600.0;
}

// A password in the database URI would sit in a file every operator may read; libpq's
// password file keeps it readable by its owner alone.
bool UriHasPassword(const std::string& uri) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (uri.rfind(scheme, 0) != 0) continue;
    const std::string_view rest = std::string_view(uri).substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos &&
        authority.substr(0, at).find(':') != std::string_view::npos) {
      return true;
    }
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) return false;
    const std::string_view parameters = rest.substr(query);
    return parameters.find("?password=") != std::string_view::npos ||
           parameters.find("&password=") != std::string_view::npos;
  }
  return false;
}

// Why a value is wrong for its key, or "" when it is fine.
std::string ValueFault(const std::string& key, const std::string& value) {
  if (key == "database") {
    if (UriHasPassword(value)) {
      return "a password in the database URI is refused: keep it in libpq's password file "
             "(~/.pgpass, or the file PGPASSFILE names, mode 0600) and name the database "
             "without it";
    }
    return "";
  }
  if (key == "history" || key == "trace_size") {
    return IsPositiveWhole(value) ? "" : key + " must be a positive whole number, not " + value;
  }
  if (key == "db_timeout") {
    return IsSeconds(value) ? "" : "db_timeout must be seconds from 0.1 to 3600, not " + value;
  }
  return "";  // trace: any file name
}

bool IsKnownKey(const std::string& key) {
  return key == "database" || key == "history" || key == "db_timeout" || key == "trace" ||
         key == "trace_size";
}

// The file chooses the database every program writes its values to and the file the frame
// trace goes to: whoever may change it may redirect them. So it must be a regular file
// (not a device or FIFO that could hand over other text on each read), owned by root or by
// the user who runs the program (who could set the environment anyway), and writable by
// no one else: not by others, and by its group only when that group is root's.
void CheckFile(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw SettingsError("cannot read the settings file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw SettingsError("refusing the settings file " + path + ": it is not a regular file");
  }
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    throw SettingsError("refusing the settings file " + path + ": it belongs to user " +
                        std::to_string(status.st_uid) +
                        ", neither root nor the user running this program");
  }
  if ((status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw SettingsError("refusing the settings file " + path + ": mode " + mode +
                        " lets users other than its owner change it (chmod go-w " + path + ")");
  }
}

}  // namespace

std::optional<std::string> Settings::Find(const std::string& key) const {
  const auto entry = values.find(key);
  if (entry == values.end()) return std::nullopt;
  return entry->second;
}

std::string SettingsPath() {
  const char* path = std::getenv("TREVALO_CONF");
  return path && *path ? path : kDefaultSettingsPath;
}

Settings ReadSettings(const std::string& path) {
  Settings settings;
  settings.path = path;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the program at the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return settings;
    throw SettingsError("cannot read the settings file " + path + ": " + std::strerror(errno));
  }
  CheckFile(fd.get(), path);
  settings.found = true;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SettingsError("cannot read the settings file " + path + ": " + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::map<std::string, int> line_of;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string_view content = Trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    const std::string at = path + " line " + std::to_string(number);
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
      throw SettingsError(at + ": expected \"key = value\", found \"" + std::string(content) +
                          "\"");
    }
    const std::string key(Trimmed(content.substr(0, equals)));
    const std::string value(Trimmed(content.substr(equals + 1)));
    if (key.empty() || key.find_first_of(kBlanks) != std::string::npos) {
      throw SettingsError(at + ": expected \"key = value\", found \"" + std::string(content) +
                          "\"");
    }
    if (!IsKnownKey(key)) {
      settings.warnings.push_back(at + ": unknown key \"" + key + "\" ignored");
      continue;
    }
    if (value.empty()) throw SettingsError(at + ": " + key + " has no value");
    if (const std::string fault = ValueFault(key, value); !fault.empty()) {
      throw SettingsError(at + ": " + fault);
    }
    if (const auto earlier = line_of.find(key); earlier != line_of.end()) {
      throw SettingsError(at + ": " + key + " is set again (first on line " +
                          std::to_string(earlier->second) + ")");
    }
    line_of[key] = number;
    settings.values[key] = value;
  }
  return settings;
}

const Settings& MachineSettings() {
  struct Outcome {
    Settings settings;
    std::string error;
  };
  static const Outcome outcome = [] {
    Outcome read;
    try {
      read.settings = ReadSettings(SettingsPath());
      for (const std::string& warning : read.settings.warnings) {
        std::fprintf(stderr, "warning: %s\n", warning.c_str());
      }
    } catch (const SettingsError& error) {
      read.error = error.what();
    }
    return read;
  }();
  if (!outcome.error.empty()) throw SettingsError(outcome.error);
  return outcome.settings;
}

SettingChoice ChooseSetting(const char* environment, const std::string& key) {
  const char* set = std::getenv(environment);
  if (set && *set) return {set, environment};
  const Settings& settings = MachineSettings();
  if (auto value = settings.Find(key)) return {value, "the settings file " + settings.path};
  return {std::nullopt, "built-in"};
}

}  // namespace platform
