// The statistics a running driver keeps per device, as `vomrel devices --json` shows them:
// brumet with the plug-in against a pymodbus device on loopback TCP that answers one unit,
// with a good read, a read that gets exception 2 and a read of a unit that never answers;
// then the device stops answering, the driver starts again, and the device goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr int kAnsweringUnit = 1;
constexpr int kSilentUnit = 9;

// Two holding registers of `unit` on the loopback device.
MOD_COMMAND HoldingRead(int unit, int reference, int point) {
  return test_support::TcpCommand("127.0.0.1", unit, ReadHoldingRegister, reference, 2, point);
}

// The rows of `vomrel devices --json`; an empty array when the tool fails.
json Devices() {
  const test_support::RunResult run = test_support::Vomrel({"devices", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  json rows = json::parse(run.output, nullptr, false);
  return rows.is_discarded() ? json::array() : rows;
}

std::optional<json> Unit(const json& rows, int unit) {
  for (const json& row : rows) {
    if (row["unit"] == unit) return row;
  }
  return std::nullopt;
}

bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
  return test_support::WaitFor(condition, timeout);
}

TEST(DeviceStatisticsEndToEnd, CountsByKindFollowTheDeviceAndStartAfreshWithTheDriver) {
  test_support::TestEnvironment dir;
  // The database is there before the driver, so the tool can look from the start.
  vomrel::OpenStore(dir.Path("vomrel.db"));
  ChildProcess device({"/usr/bin/python3", test_support::PeerScript("modbus_server.py"),
                       "--framing", "tcp", "--port", "0", "--units",
                       std::to_string(kAnsweringUnit)});
  const std::optional<int> port = test_support::WaitForReady(device);
  ASSERT_TRUE(port) << device.Errors();

  MODBUSConf conf;
  conf.NetworkPort = *port;
  conf.Commands[0] = HoldingRead(kAnsweringUnit, 1, 100);
  // The peer's holding registers end at address 199: exception 2.
  conf.Commands[1] = HoldingRead(kAnsweringUnit, 301, 110);
  conf.Commands[2] = HoldingRead(kSilentUnit, 1, 120);
  const std::string config = dir.Path("plant.rt3");
  conf.Save(config);
  const std::string name = "127.0.0.1:" + std::to_string(*port);
  const std::vector<std::string> brumet = {test_support::BinFolder() + "/brumet", "Modbus", config};

  auto driver = std::make_unique<ChildProcess>(brumet);
  json rows;
  ASSERT_TRUE(WaitFor(
      [&] {
        rows = Devices();
        const auto silent = Unit(rows, kSilentUnit);
        return silent && (*silent)["timeouts"] >= 3;
      },
      milliseconds(30000)))
      << rows.dump();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  json good = *Unit(rows, kAnsweringUnit);
  json silent = *Unit(rows, kSilentUnit);
  // Published once per scan, together: each scan made one request of each command.
  const int64_t scans = silent["timeouts"];
  EXPECT_EQ(good["slot"], 0);
  EXPECT_EQ(good["device"], name);
  EXPECT_EQ(good["requests"], 2 * scans);
  EXPECT_EQ(good["good"], scans);
  EXPECT_EQ(good["exceptions"], scans);
  EXPECT_EQ(good["timeouts"], 0);
  EXPECT_EQ(good["errors"], 0);
  EXPECT_EQ(good["last_error"], "Exception 2: Illegal Data Address exception response");
  EXPECT_TRUE(good["last_good_time"].is_string());
  EXPECT_TRUE(good["last_error_time"].is_string());
  EXPECT_GT(good["rtt_ms_max"], 0.0);
  EXPECT_GE(good["rtt_ms_max"], good["rtt_ms_mean"]);
  EXPECT_GE(good["rtt_ms_max"], good["rtt_ms_last"]);
  EXPECT_LT(good["rtt_ms_max"], 1000.0);

  EXPECT_EQ(silent["device"], name);
  EXPECT_EQ(silent["requests"], scans);
  EXPECT_EQ(silent["good"], 0);
  EXPECT_EQ(silent["exceptions"], 0);
  EXPECT_EQ(silent["errors"], 0);
  EXPECT_EQ(silent["last_error"], "Reply time-out");
  EXPECT_TRUE(silent["last_good_time"].is_null());
  EXPECT_EQ(silent["rtt_ms_max"], 0.0);

  // A device that stops answering (its connections stay up) times out on every request.
  device.Signal(SIGSTOP);
  const std::string answered_before = good["last_good_time"];
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto row = Unit(Devices(), kAnsweringUnit);
        if (row) good = *row;
        return row && (*row)["timeouts"] >= 2;
      },
      milliseconds(30000)))
      << good.dump();
  EXPECT_EQ(good["last_error"], "Reply time-out");
  EXPECT_GT(good["last_error_time"], answered_before);
  EXPECT_EQ(good["requests"], good["good"].get<int64_t>() + good["exceptions"].get<int64_t>() +
                                  good["timeouts"].get<int64_t>());

  // The ended driver's rows stay; a new driver in the slot starts them afresh.
  ASSERT_EQ(driver->Stop(), 0) << driver->Errors();
  EXPECT_EQ(Unit(Devices(), kAnsweringUnit).value_or(json())["timeouts"], good["timeouts"]);
  device.Signal(SIGCONT);
  driver = std::make_unique<ChildProcess>(brumet);
  ASSERT_TRUE(WaitFor(
      [&] {
        rows = Devices();
        // Counts never fall while a driver runs: time-outs back to none are a new start.
        const auto row = Unit(rows, kAnsweringUnit);
        return row && (*row)["timeouts"] == 0 && (*row)["good"] >= 1;
      },
      milliseconds(30000)))
      << rows.dump();
  good = *Unit(rows, kAnsweringUnit);
  EXPECT_LE(good["requests"], 2 * good["good"].get<int64_t>()) << rows.dump();

  // A device that is gone refuses the connection: errors, not time-outs.
  device.Kill();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto row = Unit(Devices(), kAnsweringUnit);
        if (row) good = *row;
        return row && (*row)["errors"] >= 3;
      },
      milliseconds(30000)))
      << good.dump();
  EXPECT_EQ(good["last_error"], "No channel: the connection could not be opened");
  EXPECT_EQ(good["timeouts"], 0);
  EXPECT_EQ(driver->Stop(), 0) << driver->Errors();
}

}  // namespace
