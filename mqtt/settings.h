// The MQTT bridge's settings file: "key = value" lines, '#' starting a comment line.
#ifndef MQTT_SETTINGS_H_
#define MQTT_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mqtt {

// A settings file or a file it names that cannot be used, with the file, line and reason.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Points as operators list them: "100-199, 300".
class PointRanges {
 public:
  // Throws SettingsError naming what is wrong in `text`.
  static PointRanges Parse(const std::string& text);
  bool Contains(int point) const;
  const std::string& text() const { return text_; }

 private:
  std::vector<std::pair<int, int>> ranges_;
  std::string text_;
};

struct BridgeSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id = "vomrel-mqtt";
  std::string prefix = "trevalo";
  // None: every point that a driver uses (status bit 0x01).
  std::optional<PointRanges> publish;
  // None: no point is written from MQTT.
  std::optional<PointRanges> writable;
  std::string buffer = "/var/lib/trevalo/mqtt";
  // How many superseded messages (a point's older values, system messages) the disk buffer
  // keeps beside the newest value of every point.
  int64_t buffer_history = 100000;
  std::string username;
  std::string password_file;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The longest pause between attempts to reach the broker, in seconds.
  int reconnect_max_s = 30;
  // Device statistics whose only change is in their counters and round-trip times are
  // published at most this often, in seconds; a new failure goes out at once.
  int devices_every_s = 60;
};

// Reads the settings file at `path`; throws SettingsError for a file that cannot be read, an
// unknown key, a value that does not parse, or a password file that cannot be used.
BridgeSettings ReadBridgeSettings(const std::string& path);

// The password in the first line of `path`. Refused, as ssh refuses a private key, when the
// file's group or others may read or write it: it would not be a secret.
std::string ReadPasswordFile(const std::string& path);

}  // namespace mqtt

#endif  // MQTT_SETTINGS_H_
