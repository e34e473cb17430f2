// The MQTT side of the bridge's tests: a private mosquitto broker on a free loopback port with
// its own configuration, persistence and log in a scratch folder, and independent clients
// (mosquitto_sub, mosquitto_pub).
#ifndef TESTS_MQTT_MQTT_PEERS_H_
#define TESTS_MQTT_MQTT_PEERS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace mqtt_test {

// A mosquitto broker. `listener` is the configuration of its listener past the "listener
// PORT 127.0.0.1" line (TLS files, users); anonymous clients are allowed unless it says
// otherwise. It keeps sessions and retained messages over a stop and start.
class Broker {
 public:
  explicit Broker(std::string listener = "allow_anonymous true\n");
  ~Broker();
  // Starts on the same port every time, and waits until it accepts connections.
  void Start();
  // SIGTERM, and waits for its end (it saves its sessions first).
  void Stop();
  int port() const { return port_; }
  std::string Log() const;
  const test_support::TempFolder& folder() const { return folder_; }

 private:
  test_support::TempFolder folder_;
  std::string config_;
  int port_;
  std::unique_ptr<test_support::ChildProcess> process_;
};

// mosquitto_sub on `topic` with QoS 1 and a session the broker keeps (client id `id`), so
// that what is published while it is away from a restarted broker reaches it afterwards.
// `options` adds TLS and a user.
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& topic, const std::string& id,
             const std::vector<std::string>& options = {});
  // The next message as (topic, payload); nullopt after `timeout`.
  std::optional<std::pair<std::string, std::string>> Next(std::chrono::milliseconds timeout);
  // Messages read until `stop` holds for one (true) or `timeout` passes (false); every one
  // read is appended to `seen`.
  template <typename Stop>
  bool ReadUntil(Stop stop, std::chrono::milliseconds timeout,
                 std::vector<std::pair<std::string, std::string>>& seen) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto message = Next(left);
      if (!message) return false;
      seen.push_back(*message);
      if (stop(*message)) return true;
    }
  }
  std::string Errors() const { return process_.Errors(); }

 private:
  test_support::ChildProcess process_;
};

// mosquitto_pub of one message with QoS 1, as MQTT 5 with the given user properties.
test_support::RunResult Publish(const Broker& broker, const std::string& topic,
                                const std::string& payload,
                                const std::vector<std::pair<std::string, std::string>>& user = {});

// The bridge's settings file `settings` written into `folder` as mqtt.conf; its path.
std::string WriteSettings(const test_support::TempFolder& folder, const std::string& settings);

// vomrel mqtt --settings PATH of the build, on the test's point database.
std::unique_ptr<test_support::ChildProcess> StartBridge(const std::string& settings_path);

}  // namespace mqtt_test

#endif  // TESTS_MQTT_MQTT_PEERS_H_
