// vomrel mqtt end to end: a private mosquitto broker on loopback, independent clients
// (mosquitto_sub, mosquitto_pub), the point database of the test, and either a pymodbus
// device with the Modbus driver in brumet or writes through the point database's library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/mqtt/mqtt_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using mqtt_test::Broker;
using mqtt_test::Subscriber;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using Seen = std::vector<std::pair<std::string, std::string>>;

constexpr char kPrefix[] = "plant";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A device on a driver: holding registers 0 and 1 are read into the input points 100 and
// 101, points 200 and 201 are written to registers 10 and 11.
class BridgeOnDriver : public testing::Test {
 protected:
  static constexpr int kScanMs = 500;

  void SetUp() override {
    device_ = test_support::StartDriverDevice("tcp", "127.0.0.1:0", env_.Path("device.log"),
                                              {"--holding", "0:11,12"});
    MODBUSConf conf;
    conf.NetworkPort = device_.port;
    conf.ScanInterval = kScanMs;
    // Scans are counted, so that the test sees them pass.
    conf.SignalEOS = 1;
    conf.Commands[0] = test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100);
    conf.Commands[1] = test_support::TcpCommand("127.0.0.1", 1, PresetSingleRegister, 11, 1, 200);
    conf.Commands[2] = test_support::TcpCommand("127.0.0.1", 1, PresetSingleRegister, 12, 1, 201);
    const std::string config = env_.Path("plant.rt3");
    conf.Save(config);
    driver_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config});
    store_ = vomrel::OpenStore(env_.Path("vomrel.db"));
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          return store_->ReadPoint(100).value == 11 && (store_->ReadPoint(200).status & 0x04);
        },
        seconds(15)))
        << driver_->Errors();
  }

  // Holding register `address` of the device written by another Modbus master.
  void WriteOnDevice(int address, int value) {
    const auto result = test_support::Run(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom pymodbus.client import ModbusTcpClient\nc = "
         "ModbusTcpClient('127.0.0.1', "
         "port=" +
             std::to_string(device_.port) + ")\nassert c.connect()\nr = c.write_register(" +
             std::to_string(address) + ", " + std::to_string(value) +
             ", slave=1)\nsys.exit(1 if r.isError() else 0)\n"});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
  }

  test_support::TestEnvironment env_;
  test_support::DriverDevice device_;
  std::unique_ptr<test_support::ChildProcess> driver_;
  std::unique_ptr<vomrel::Store> store_;
};

json Payload(const std::pair<std::string, std::string>& message) {
  return json::parse(message.second, nullptr, false);
}

TEST_F(BridgeOnDriver, PublishesChangesOnlyAndTakesSetpointsForWritablePoints) {
  Broker broker;
  Subscriber all(broker, std::string(kPrefix) + "/#", "watcher");
  auto bridge = mqtt_test::StartBridge(mqtt_test::WriteSettings(
      env_, "broker = 127.0.0.1:" + std::to_string(broker.port()) +
                "\nprefix = plant\nwritable = 101, 200\ndevices_every = 3600\nbuffer = " +
                env_.Path("buffer") + "\n"));
  Seen seen;
  // First every point in use, as the database holds it, with the keys of vomrel --json get.
  ASSERT_TRUE(
      all.ReadUntil([](const auto& m) { return m.first == "plant/points/101"; }, seconds(15), seen))
      << bridge->Errors() << all.Errors();
  std::map<std::string, json> first;
  for (const auto& message : seen) first[message.first] = Payload(message);
  EXPECT_EQ(seen.front(), std::make_pair(std::string("plant/status"), std::string("online")));
  EXPECT_EQ(first["plant/points/100"]["value"], 11);
  EXPECT_EQ(first["plant/points/100"]["failed"], false);
  EXPECT_EQ(first["plant/points/100"]["owner"], 0);
  const auto get = test_support::Vomrel({"--json", "get", "100"});
  ASSERT_EQ(get.exit_code, 0);
  const json got = json::parse(get.output).at(0);
  std::vector<std::string> keys, published_keys;
  for (const auto& item : got.items()) keys.push_back(item.key());
  for (const auto& item : first["plant/points/100"].items()) published_keys.push_back(item.key());
  EXPECT_EQ(published_keys, keys);
  ASSERT_TRUE(all.ReadUntil([](const auto& m) { return m.first.starts_with("plant/devices/0/"); },
                            seconds(5), seen));

  // A value changed on the device is published within two scans.
  WriteOnDevice(0, 77);
  const auto changed = steady_clock::now();
  seen.clear();
  ASSERT_TRUE(all.ReadUntil([](const auto& m) { return m.first == "plant/points/100"; },
                            seconds(10), seen));
  EXPECT_LE(steady_clock::now() - changed, milliseconds(2 * kScanMs));
  EXPECT_EQ(Payload(seen.back())["value"], 77);
  EXPECT_EQ(seen.size(), 1u) << seen.front().first;

  // Steady scans publish nothing.
  const int64_t scan = store_->ScanCount();
  seen.clear();
  EXPECT_FALSE(all.ReadUntil([](const auto&) { return true; }, milliseconds(4 * kScanMs), seen))
      << seen.front().first << " " << seen.front().second;
  EXPECT_GE(store_->ScanCount(), scan + 3);

  // A setpoint reaches the device, named after the client that sent it.
  ASSERT_EQ(
      mqtt_test::Publish(broker, "plant/set/200", "600", {{"client_id", "operator-7"}}).exit_code,
      0);
  seen.clear();
  ASSERT_TRUE(all.ReadUntil([](const auto& m) { return m.first == "plant/set/200/result"; },
                            seconds(10), seen));
  const json accepted = Payload(seen.back());
  EXPECT_EQ(accepted["accepted"], true) << accepted;
  EXPECT_EQ(accepted["client"], "operator-7");
  EXPECT_THAT(accepted["text"].get<std::string>(), HasSubstr("point 200 = 600"));
  // The first write is the other master's.
  const std::vector<std::pair<int, int>> writes = {{0, 77}, {10, 600}};
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return test_support::SingleRegisterWrites(device_.log) == writes; }, seconds(5)))
      << driver_->Errors();

  // Refusals: nothing reaches the device, each says why.
  struct Refused {
    const char* point;
    const char* payload;
    const char* why;
  };
  const Refused refusals[] = {
      {"101", "5", "point 101 is an input of Modbus in slot 0"},
      {"201", "5", "point 201 is not writable over MQTT (writable: 101, 200)"},
      {"200", "1e39", "does not fit"},
      {"200", "six", "\"six\" is not a number"},
  };
  for (const Refused& refused : refusals) {
    const std::string topic = std::string("plant/set/") + refused.point;
    ASSERT_EQ(mqtt_test::Publish(broker, topic, refused.payload).exit_code, 0);
    seen.clear();
    ASSERT_TRUE(all.ReadUntil([&](const auto& m) { return m.first == topic + "/result"; },
                              seconds(10), seen))
        << refused.why;
    const json result = Payload(seen.back());
    EXPECT_EQ(result["accepted"], false) << result;
    EXPECT_THAT(result["text"].get<std::string>(), HasSubstr(refused.why));
  }
  std::this_thread::sleep_for(milliseconds(3 * kScanMs));
  EXPECT_EQ(test_support::SingleRegisterWrites(device_.log), writes);
  EXPECT_EQ(store_->ReadPoint(201).value, 0);
  EXPECT_FALSE(store_->ReadPoint(201).pending);

  // Every request is a change line that names the bridge and, where it said, the client.
  const auto changes = test_support::Vomrel({"changes"});
  EXPECT_THAT(changes.output, HasSubstr("MQTT bridge vomrel-mqtt  MQTT set from client operator-7: "
                                        "point 200 = 600: write requested of Modbus in slot 0"));
  for (const Refused& refused : refusals) {
    EXPECT_THAT(changes.output,
                testing::ContainsRegex("MQTT bridge vomrel-mqtt  MQTT set refused: [^\n]*" +
                                       std::string(refused.why).substr(0, 12)))
        << refused.why;
  }

  // Stopped, it says it is offline.
  EXPECT_EQ(bridge->Stop(), 0) << bridge->Errors();
  seen.clear();
  ASSERT_TRUE(
      all.ReadUntil([](const auto& m) { return m.first == "plant/status"; }, seconds(5), seen));
  EXPECT_EQ(seen.back().second, "offline");
}

// The broker away for a while as values change every scan, with or without the bridge
// killed (SIGKILL) and started again meanwhile.
class BrokerOutage : public testing::TestWithParam<bool> {};

TEST_P(BrokerOutage, EveryChangeArrivesInOrderOnceTheBrokerIsBack) {
  const bool kill_bridge = GetParam();
  constexpr int kPoints = 10;
  test_support::TestEnvironment env;
  auto store = vomrel::OpenStore(env.Path("vomrel.db"));
  std::atomic<int> last_value{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> done{false};
  auto write_scan = [&](int value) {
    std::vector<vomrel::PointWrite> writes;
    for (int point = 1; point <= kPoints; ++point) {
      writes.push_back({.point = point, .status = 0x19, .fresh = true, .value = value});
    }
    store->CommitPointWrites(writes, true);
  };
  write_scan(0);

  Broker broker;
  Subscriber points(broker, "plant/points/#", "historian");
  const std::string settings = mqtt_test::WriteSettings(
      env, "broker = 127.0.0.1:" + std::to_string(broker.port()) +
               "\nprefix = plant\nreconnect_max = 1\nbuffer = " + env.Path("buffer") + "\n");
  auto bridge = mqtt_test::StartBridge(settings);
  Seen seen;
  ASSERT_TRUE(points.ReadUntil([](const auto& m) { return m.first == "plant/points/10"; },
                               seconds(15), seen))
      << bridge->Errors();

  // A scan every 100 ms, each changing every point.
  std::thread writer([&] {
    while (!done) {
      if (!paused) write_scan(++last_value);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  broker.Stop();
  std::this_thread::sleep_for(seconds(3));
  if (kill_bridge) {
    // Values that change while no bridge runs reach the next one as each point's newest
    // value only: the scans stop for the restart, once the bridge has stored the last.
    paused = true;
    std::this_thread::sleep_for(milliseconds(300));
    bridge->Kill();
    bridge = mqtt_test::StartBridge(settings);
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return Contains(bridge->Output(), "vomrel mqtt: publishing to"); }, seconds(10)));
    paused = false;
  }
  std::this_thread::sleep_for(seconds(3));
  broker.Start();
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        return Contains(bridge->Output(),
                        kill_bridge ? "connected to the broker" : "regained the broker");
      },
      seconds(10)))
      << bridge->Output() << bridge->Errors();
  std::this_thread::sleep_for(milliseconds(500));
  done = true;
  writer.join();
  const int final_value = last_value;

  // Each point's values, as the subscriber got them.
  std::map<int, std::vector<int>> values;
  int finished = 0;
  for (const auto& [topic, payload] : seen) {
    values[std::stoi(topic.substr(topic.rfind('/') + 1))].push_back(
        json::parse(payload)["value"].get<int>());
  }
  points.ReadUntil(
      [&](const std::pair<std::string, std::string>& m) {
        const int point = std::stoi(m.first.substr(m.first.rfind('/') + 1));
        const int value = json::parse(m.second)["value"].get<int>();
        values[point].push_back(value);
        if (value == final_value) ++finished;
        return finished == kPoints;
      },
      seconds(30), seen);
  ASSERT_EQ(finished, kPoints) << bridge->Output() << bridge->Errors();
  for (const auto& [point, got] : values) {
    // In order, nothing missing from the first to the last. QoS 1 delivers at least once: a
    // message that the broker took but did not acknowledge before it stopped comes again,
    // and only such a repeat may follow a newer value.
    int newest = got.front();
    for (std::size_t i = 1; i < got.size(); ++i) {
      if (got[i] <= newest) continue;
      ASSERT_EQ(got[i], newest + 1) << "point " << point << ": " << newest << " then " << got[i];
      newest = got[i];
    }
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), final_value);
  }
  EXPECT_GE(final_value, 50);
  EXPECT_THAT(bridge->Errors() + (kill_bridge ? "" : ""), Not(HasSubstr("the point database")));
  if (!kill_bridge) {
    EXPECT_THAT(bridge->Errors(), HasSubstr("vomrel mqtt: lost the broker at 127.0.0.1:" +
                                            std::to_string(broker.port())));
  } else {
    EXPECT_THAT(bridge->Output(), testing::ContainsRegex("messages waiting: [1-9]"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerOutage, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("BridgeKilledMeanwhile")
                                                   : std::string("BridgeRunsOn");
                         });

// A broker that asks for TLS and a user: the bridge connects with the settings file's files,
// and with a wrong password says so, without the password, and tries again.
class SecuredBroker : public testing::TestWithParam<bool> {};

TEST_P(SecuredBroker, ConnectsWithTheSettingsFilesCredentials) {
  const bool right_password = GetParam();
  test_support::TestEnvironment env;
  const std::string dir = env.path().string() + "/";
  auto openssl = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    const auto result = test_support::Run(arguments);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
  };
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test ca",
           "-keyout", dir + "ca.key", "-out", dir + "ca.crt"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
           dir + "server.key", "-out", dir + "server.csr"});
  env.Write("san.ext", "subjectAltName = IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", dir + "server.csr", "-CA", dir + "ca.crt", "-CAkey",
           dir + "ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "san.ext", "-out",
           dir + "server.crt"});
  const std::string password = "Gneiss-4Corbel";
  const auto users = test_support::Run(
      {"/usr/bin/mosquitto_passwd", "-b", "-c", dir + "users", "bridge", password});
  ASSERT_EQ(users.exit_code, 0) << users.errors;
  Broker broker("allow_anonymous false\npassword_file " + dir + "users\ncafile " + dir +
                "ca.crt\ncertfile " + dir + "server.crt\nkeyfile " + dir + "server.key\n");

  const std::string given = right_password ? password : "Gneiss-5Corbel";
  const std::string password_file = env.Write("password", given + "\n");
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  auto bridge = mqtt_test::StartBridge(mqtt_test::WriteSettings(
      env, "broker = 127.0.0.1:" + std::to_string(broker.port()) +
               "\nprefix = plant\nusername = bridge\npassword_file = " + password_file +
               "\nca_file = " + dir + "ca.crt\nreconnect_max = 1\nbuffer = " + dir + "buffer\n"));
  if (right_password) {
    Subscriber status(broker, "plant/status", "watcher",
                      {"--cafile", dir + "ca.crt", "-u", "bridge", "-P", password});
    Seen seen;
    ASSERT_TRUE(
        status.ReadUntil([](const auto& m) { return m.second == "online"; }, seconds(15), seen))
        << bridge->Output() << bridge->Errors() << status.Errors();
    EXPECT_THAT(bridge->Output(), HasSubstr("connected to the broker at 127.0.0.1:"));
    EXPECT_THAT(bridge->Output(), HasSubstr("over TLS, user bridge"));
  } else {
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return Contains(bridge->Errors(), "refused the connection"); }, seconds(15)))
        << bridge->Output() << bridge->Errors();
    EXPECT_THAT(bridge->Errors(), HasSubstr("refused the connection: Not authorized (user bridge: "
                                            "see username and password_file)"));
    // It tries again: the broker sees it refused more than once.
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          const std::string log = broker.Log();
          std::size_t refusals = 0;
          for (auto at = log.find("not authorised"); at != std::string::npos;
               at = log.find("not authorised", at + 1)) {
            ++refusals;
          }
          return refusals >= 3;
        },
        seconds(10)))
        << broker.Log();
    EXPECT_EQ(bridge->WaitExit(milliseconds(0)), std::nullopt);
  }
  bridge->Stop();
  for (const std::string& text : {bridge->Output(), bridge->Errors()}) {
    EXPECT_THAT(text, Not(HasSubstr("Gneiss")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecuredBroker, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("RightPassword")
                                                   : std::string("WrongPassword");
                         });

}  // namespace
