/*
 * Reads the bridge's "key = value" settings file into BridgeSettings, with one parsing function
 * per key held in a map, and checks combinations that only make sense together. Point lists such
 * as "100-199, 300" become PointRanges, and the password file is opened and checked for
 * permissions. Every problem becomes a SettingsError that names the file, the line and the key
 * where it applies, and a password never appears in one.
 */
#include "mqtt/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/unique_fd.h"

namespace mqtt {
namespace {

std::string Trim(const std::string& text) {
  // Tab and carriage return are trimmed as well as spaces, so lines from a file with CRLF endings
  // parse the same.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A whole decimal number from `low` to `high`, or nullopt.
std::optional<long long> Number(const std::string& text, long long low, long long high) {
  // Only digits are accepted, so signs, spaces and hexadecimal are refused before strtoll; "070"
  // is read as decimal 70.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // errno catches a digit string too long for long long, which strtoll clamps and marks with
  // ERANGE.
  if (errno != 0 || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

PointRanges PointRanges::Parse(const std::string& text) {
  PointRanges ranges;
  ranges.text_ = Trim(text);
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    item = Trim(item);
    // "100-199" splits into 100 and 199; "300" has no dash and becomes 300-300; "-5" leaves an
    // empty low part and is refused.
    const auto dash = item.find('-');
    const std::string low_text = Trim(item.substr(0, dash));
    const std::string high_text =
        dash == std::string::npos ? low_text : Trim(item.substr(dash + 1));
    // Point numbers start at 1, so 0 is refused like any other text that is not a point.
    const auto low = Number(low_text, 1, INT_MAX);
    const auto high = Number(high_text, 1, INT_MAX);
    if (!low || !high) {
      throw SettingsError("\"" + item + "\" is not a point or a range of points such as 100-199");
    }
    if (*low > *high) {
      throw SettingsError("the range \"" + item + "\" ends before it starts");
    }
    ranges.ranges_.emplace_back(static_cast<int>(*low), static_cast<int>(*high));
  }
  if (ranges.ranges_.empty()) throw SettingsError("no points listed");
  return ranges;
}

bool PointRanges::Contains(int point) const {
  // A linear scan over the ranges in the order given; overlapping ranges do no harm.
  for (const auto& [low, high] : ranges_) {
    if (point >= low && point <= high) return true;
  }
  return false;
}

std::string ReadPasswordFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw SettingsError("password_file " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  // fstat looks at the descriptor already opened, so the checks and the read are of the same file.
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw SettingsError("password_file " + path + " is not a file");
  }
  // Any permission bit for the group or others refuses the file, e.g. mode 0640 gives "0640" in
  // the message.
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw SettingsError("password_file " + path + " has permissions " + mode +
                        ": others may read it, so it is refused (chmod 600 " + path + ")");
  }
  std::string content;
  char chunk[512];
  // Reads the whole file in 512-byte pieces; the loop ends at end of file or on a read error.
  for (ssize_t got; (got = read(fd.get(), chunk, sizeof chunk)) > 0;) content.append(chunk, got);
  // Only the first line is the password, and a trailing carriage return is removed so that a file
  // written with CRLF endings gives the same password.
  const std::string password = content.substr(0, content.find('\n'));
  const std::string without_cr = !password.empty() && password.back() == '\r'
                                     ? password.substr(0, password.size() - 1)
                                     : password;
  if (without_cr.empty()) throw SettingsError("password_file " + path + " holds no password");
  return without_cr;
}

BridgeSettings ReadBridgeSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw SettingsError("settings file " + path + ": " + std::strerror(errno));
  }
  BridgeSettings settings;
  // text and seconds build setters bound to one field each, so the map below pairs every key with
  // the field it fills.
  auto text = [](std::string& field) {
    return [&field](const std::string& value) { field = value; };
  };
  auto seconds = [](int& field) {
    return [&field](const std::string& value) {
      const auto number = Number(value, 1, 3600);
      if (!number)
        throw SettingsError("\"" + value + "\" is not a number of seconds from 1 to 3600");
      field = static_cast<int>(*number);
    };
  };
  const std::map<std::string, std::function<void(const std::string&)>> keys = {
      {"broker",
       [&](const std::string& value) {
         // The last colon separates the port, so "broker.local:8883" gives host broker.local and
         // port 8883; with no colon the port is 1883.
         const auto colon = value.rfind(':');
         const std::string host = value.substr(0, colon);
         const auto port = colon == std::string::npos ? std::optional<long long>(1883)
                                                      : Number(value.substr(colon + 1), 1, 65535);
         if (host.empty() || !port) {
           throw SettingsError("\"" + value + "\" is not HOST:PORT (port 1 to 65535)");
         }
         settings.host = host;
         settings.port = static_cast<int>(*port);
       }},
      {"client_id", text(settings.client_id)},
      {"prefix",
       [&](const std::string& value) {
         // + and # are MQTT wildcards and would not make literal topics, and a trailing / would
         // put an empty level into every topic built from the prefix.
         if (value.empty() || value.find_first_of("+#") != std::string::npos ||
             value.back() == '/') {
           throw SettingsError("prefix \"" + value +
                               "\" must be a topic without + or # and without a / at its end");
         }
         settings.prefix = value;
       }},
      {"publish", [&](const std::string& value) { settings.publish = PointRanges::Parse(value); }},
      {"writable",
       [&](const std::string& value) { settings.writable = PointRanges::Parse(value); }},
      {"buffer", text(settings.buffer)},
      {"buffer_history",
       [&](const std::string& value) {
         // 0 is allowed and keeps no superseded messages.
         const auto number = Number(value, 0, int64_t{1} << 40);
         if (!number) throw SettingsError("\"" + value + "\" is not a number of messages");
         settings.buffer_history = *number;
       }},
      {"username", text(settings.username)},
      {"password_file", text(settings.password_file)},
      {"ca_file", text(settings.ca_file)},
      {"cert_file", text(settings.cert_file)},
      {"key_file", text(settings.key_file)},
      {"reconnect_max", seconds(settings.reconnect_max_s)},
      {"devices_every", seconds(settings.devices_every_s)},
  };
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Every line is counted, comments and blank ones included, so the number in a message is the
    // line in the file.
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The value starts after the first '=', so a value may itself contain '='; a key given twice
    // keeps its last value.
    const auto equals = line.find('=');
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (equals == std::string::npos) throw SettingsError(where + "not a \"key = value\" line");
    const std::string key = Trim(line.substr(0, equals));
    const auto found = keys.find(key);
    if (found == keys.end()) {
      std::string known;
      // The known keys are listed in the map's order, which is alphabetical.
      for (const auto& [name, parse] : keys) known += (known.empty() ? "" : ", ") + name;
      throw SettingsError(where + "unknown key \"" + key + "\" (known: " + known + ")");
    }
    try {
      found->second(Trim(line.substr(equals + 1)));
    } catch (const SettingsError& error) {
      // The setter's message is prefixed with the file, line and key where it occurred.
      throw SettingsError(where + key + ": " + error.what());
    }
  }
  // These checks run after the whole file is read, so the order of keys in the file does not
  // matter.
  if (settings.client_id.empty()) throw SettingsError(path + ": client_id is empty");
  if (!settings.password_file.empty() && settings.username.empty()) {
    throw SettingsError(path + ": password_file without a username");
  }
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    throw SettingsError(path + ": cert_file and key_file go together");
  }
  if (!settings.cert_file.empty() && settings.ca_file.empty()) {
    throw SettingsError(path + ": a client certificate needs ca_file (TLS)");
  }
  // Read now, so that a password file that cannot be used stops the bridge before it starts.
  if (!settings.password_file.empty()) ReadPasswordFile(settings.password_file);
  return settings;
}

}  // namespace mqtt
