// The operators' tool's subcommand "mqtt": the bridge between the point database and an
// MQTT broker (mqtt/bridge.h).
#ifndef MQTT_COMMAND_H_
#define MQTT_COMMAND_H_

#include <CLI/CLI.hpp>

namespace mqtt {

// Adds "mqtt --settings FILE" to `app`, whose options --db and --db-timeout it uses. The
// bridge runs when the command line is parsed, and the process ends with it: status 0 after
// SIGTERM or SIGINT, 1 when it cannot start.
void AddMqttCommand(CLI::App& app);

}  // namespace mqtt

#endif  // MQTT_COMMAND_H_
