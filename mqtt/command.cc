/*
 * Turns the operators' tool's "mqtt" subcommand into a running bridge: the settings file is read,
 * the point database opened with the tool's --db and --db-timeout options, SIGINT and SIGTERM made
 * to set a flag, and Bridge::Run polls that flag until it is set. Any exception while starting or
 * running becomes one line on stderr and exit status 1; a requested stop gives status 0.
 */
#include "mqtt/command.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "mqtt/bridge.h"
#include "mqtt/settings.h"
#include "vomrel/store.h"

namespace mqtt {
namespace {

// A signal handler may write a volatile sig_atomic_t; OnStop does nothing else, and the lambda
// passed to Run reads it.
volatile sig_atomic_t stop_requested = 0;
void OnStop(int) {
  stop_requested = 1;
}

constexpr char kFooter[] = R"footer(
The settings file holds "key = value" lines ('#' starts a comment line):
  broker          HOST:PORT of the MQTT broker (default 127.0.0.1:1883)
  client_id       the bridge's client id (default vomrel-mqtt)
  prefix          the topics' first levels (default trevalo)
  publish         the points published, as ranges: 100-199, 300 (default: every point in
                  use by a driver)
  writable        the points PREFIX/set/N may write, as ranges (default: none)
  buffer          the folder of the disk buffer (default /var/lib/trevalo/mqtt)
  buffer_history  superseded messages the buffer keeps beside every point's newest value
                  (default 100000)
  username, password_file  the broker's user, and a file (mode 600) whose first line is
                  the password; the password is never shown
  ca_file         TLS on, with the broker's certificate authority
  cert_file, key_file  the bridge's own certificate and key, where the broker asks for one
  reconnect_max   the longest pause between attempts to reach the broker, seconds (30)
  devices_every   device statistics whose counters alone changed go out at most this often,
                  seconds (60); a new failure goes out at once

Topics: PREFIX/points/N (retained, the keys of vomrel --json get), PREFIX/messages (system
messages: time, origin, text), PREFIX/devices/SLOT/DEVICE (retained, the rows of vomrel
--json devices for that device), PREFIX/status ("online", or "offline" as the last will),
PREFIX/set/N (a number: an output value, as vomrel set; MQTT 5 senders may name themselves
in a user property client_id) and PREFIX/set/N/result (accepted, text). While the broker
cannot be reached, messages wait in the disk buffer, which a restart keeps.)footer";

int RunBridge(CLI::App& app, const std::string& settings_path) {
  try {
    // The settings are read first, so a bad settings or password file stops the command before any
    // database is opened.
    BridgeSettings settings = ReadBridgeSettings(settings_path);
    std::string database;
    if (app.get_option("--db")->count() > 0) database = app.get_option("--db")->as<std::string>();
    // The option's default value is used unless the command line gave one; when it did not, a
    // timeout from the tool's settings, if any, replaces the default.
    double timeout_s = app.get_option("--db-timeout")->as<double>();
    if (app.get_option("--db-timeout")->count() == 0) {
      if (std::optional<double> seconds = vomrel::SettingsDbTimeout()) timeout_s = *seconds;
    }
    const vomrel::DatabaseChoice choice = vomrel::ChooseDatabase(database);
    auto store =
        vomrel::OpenStore(choice.path, std::chrono::milliseconds(std::lround(timeout_s * 1000.0)));
    // The handlers are installed only once the store is open, just before the bridge is made, so
    // an interrupt during startup keeps the default behaviour.
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    Bridge bridge(std::move(settings), *store, std::cout, std::cerr);
    bridge.Run([] { return stop_requested != 0; });
    std::cout << "vomrel mqtt: stopped" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "vomrel mqtt: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace

void AddMqttCommand(CLI::App& app) {
  // The string is shared with the callback so that the value CLI11 writes when parsing is still
  // there when the callback runs after this function has returned.
  auto settings = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "mqtt",
      "bridge to an MQTT broker: publishes the points' changes, system messages and device "
      "statistics, takes output values from PREFIX/set/N; described below");
  command->add_option("--settings", *settings, "the bridge's settings file")->required();
  command->footer(kFooter);
  // std::exit ends the process with the bridge's status, so nothing else in the command line runs
  // after the bridge.
  command->callback([&app, settings] { std::exit(RunBridge(app, *settings)); });
}

}  // namespace mqtt
