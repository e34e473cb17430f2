/*
 * Runs a private mosquitto broker and its command-line clients as child processes for the bridge's
 * tests. The Broker constructor picks a free loopback port once, writes mosquitto.conf into its
 * scratch folder and calls Start, which launches mosquitto and polls a TCP connect until the
 * broker accepts. Stop ends the child and clears `process_`, so the destructor stops only a broker
 * that is still running, and a later Start reuses the same port and configuration. Subscriber and
 * Publish build mosquitto_sub and mosquitto_pub argument lists against `broker.port()`, and
 * StartBridge runs the build's vomrel binary in its mqtt mode.
 */
#include "tests/mqtt/mqtt_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace mqtt_test {
namespace {

bool Accepts(int port) {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Broker::Broker(std::string listener) : port_(test_support::FreeTcpPort()) {
  // The trailing slash matters because the log path is made by appending "broker.log" to this
  // folder.
  const std::string dir = folder_.path().string() + "/";
  // `listener` is spliced in right after the listener line, so it must end with a newline, as the
  // default "allow_anonymous true\n" does.
  config_ =
      folder_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                          listener + "persistence true\npersistence_location " +
                                          dir + "\nmax_queued_messages 0\nlog_dest file " + dir +
                                          "broker.log\nlog_type all\n" +
                                          // Started by root, mosquitto would become the user
                                          // mosquitto, which may not read the scratch folder.
                                          (geteuid() == 0 ? "user root\n" : ""));
  Start();
}

Broker::~Broker() {
  // `process_` is null after Stop, so a test that already stopped the broker does not stop it a
  // second time here.
  if (process_) Stop();
}

void Broker::Start() {
  // Replaces any previous child; the port and config come from the constructor, so a restart
  // listens where clients already point.
  process_ = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config_});
  // Polls Accepts for up to ten seconds; on timeout the error carries the child's standard error
  // and the whole broker log.
  if (!test_support::WaitFor([&] { return Accepts(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + process_->Errors() + Log());
  }
}

void Broker::Stop() {
  // Needs a running broker, because `process_` is dereferenced without a check.
  process_->Stop();
  process_.reset();
}

std::string Broker::Log() const {
  return test_support::ReadFile(folder_.path() / "broker.log");
}

Subscriber::Subscriber(const Broker& broker, const std::string& topic, const std::string& id,
                       const std::vector<std::string>& options)
    : process_([&] {
        // -c turns off the clean session so the broker keeps this client id's subscription, and -v
        // prints the topic before each payload so that Next can split them. Caller options go
        // last.
        std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(broker.port()),
                                         "-t",
                                         topic,
                                         "-q",
                                         "1",
                                         "-c",
                                         "-i",
                                         id,
                                         "-v"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
      }()) {}

std::optional<std::pair<std::string, std::string>> Subscriber::Next(
    std::chrono::milliseconds timeout) {
  // Splits at the first space, for example "t/points/1 41" becomes ("t/points/1", "41"); a line
  // with no space becomes the topic with an empty payload.
  const std::optional<std::string> line = process_.ReadLine(timeout);
  if (!line) return std::nullopt;
  const auto space = line->find(' ');
  if (space == std::string::npos) return std::make_pair(*line, std::string());
  return std::make_pair(line->substr(0, space), line->substr(space + 1));
}

test_support::RunResult Publish(const Broker& broker, const std::string& topic,
                                const std::string& payload,
                                const std::vector<std::pair<std::string, std::string>>& user) {
  // MQTT 5 is requested because user properties exist only in that protocol version.
  std::vector<std::string> argv = {"/usr/bin/mosquitto_pub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-V",
                                   "mqttv5",
                                   "-q",
                                   "1",
                                   "-t",
                                   topic,
                                   "-m",
                                   payload};
  for (const auto& [name, value] : user) {
    // Each pair becomes its own -D publish user-property NAME VALUE group, so properties keep the
    // caller's order.
    argv.insert(argv.end(), {"-D", "publish", "user-property", name, value});
  }
  // Returns the run's result rather than throwing, so a test can check the exit code and errors
  // itself.
  return test_support::Run(argv);
}

std::string WriteSettings(const test_support::TempFolder& folder, const std::string& settings) {
  return folder.Write("mqtt.conf", settings);
}

std::unique_ptr<test_support::ChildProcess> StartBridge(const std::string& settings_path) {
  // The binary is taken from the build's bin folder, not from the system path.
  return std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
      test_support::BinFolder() + "/vomrel", "mqtt", "--settings", settings_path});
}

}  // namespace mqtt_test
