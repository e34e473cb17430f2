// What operators are told when something fails, end to end: brumet with the plug-in on a
// database file, pymodbus devices on loopback TCP and on a socat pty pair, and the operators'
// tool. A device stops answering (SIGSTOP) and comes back (SIGCONT); setpoints are sent while
// it answers, while it does not, and with values that do not fit; a second host is started
// on a configuration that one already runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/driver_registry.h"
#include "tests/support/peers.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::ModbusPeer;
using test_support::RunResult;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

constexpr int kSetpoint = 310;  // holding register 10 of the device

// The point as `vomrel --json points` shows it; an empty object while it does not exist.
json Point(int point) {
  const RunResult run =
      test_support::Vomrel({"--json", "points", std::to_string(point), std::to_string(point)});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  const json rows = json::parse(run.output, nullptr, false);
  return rows.is_array() && !rows.empty() ? rows[0] : json::object();
}

bool Failed(int point) {
  return (Point(point).value("status", 0) & kPointStatusFailed) != 0;
}

int Holding(const ModbusPeer& device, int address) {
  return device.Tables()["holding_registers"][address].get<int>();
}

std::vector<std::string> Messages(const std::string& part) {
  return test_support::SystemMessagesContaining(part);
}

RunResult SetAndWait(double value) {
  return test_support::Vomrel(
      {"set", "--wait", "--timeout", "20", std::to_string(kSetpoint), std::to_string(value)});
}

std::unique_ptr<ChildProcess> StartHost(const std::string& config) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config});
}

// A database of the test's own and a pymodbus device on loopback TCP, with a configuration
// that reads holding registers 0 and 1 into points 100 and 101 and writes point 310 to
// register 10.
class TcpPlant : public testing::Test {
 protected:
  TcpPlant() {
    vomrel::OpenStore(dir_.Path("vomrel.db"));
    MODBUSConf conf;
    conf.NetworkPort = device_.port();
    conf.ScanInterval = 200;
    conf.Commands[0] = test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100);
    conf.Commands[1] =
        test_support::TcpCommand("127.0.0.1", 1, PresetSingleRegister, 11, 1, kSetpoint);
    conf.Save(config_);
  }
  // A host on the configuration, once it has read the device.
  std::unique_ptr<ChildProcess> StartReading() {
    auto host = StartHost(config_);
    EXPECT_TRUE(test_support::WaitFor([] { return Point(101).value("value", 0.0) == 1001.0; },
                                      milliseconds(10000)))
        << host->Errors();
    return host;
  }

  test_support::TestEnvironment dir_;
  ModbusPeer device_{test_support::PeerKind::kPymodbus, test_support::PeerFraming::kTcp};
  const std::string config_ = dir_.Path("plant.rt3");
  const std::string name_ = "127.0.0.1:" + std::to_string(device_.port()) + " unit 1";
};

// A setpoint is delivered or its point says it was not, with one message naming point,
// device and cause; one that its device did not answer is sent again once it answers. A
// device that stops answering and comes back is told once each way.
TEST_F(TcpPlant, SetpointsAndADeviceThatStopsAndComesBack) {
  auto host = StartReading();

  RunResult run = SetAndWait(650);
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_THAT(run.output, HasSubstr("delivered"));
  EXPECT_EQ(Holding(device_, 10), 650);

  // 65535 fits a register, 99999 does not: it is not sent wrapped.
  run = SetAndWait(99999);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output + run.errors, HasSubstr("not delivered"));
  EXPECT_THAT(run.output + run.errors, HasSubstr("refused"));
  EXPECT_EQ(Holding(device_, 10), 650);
  EXPECT_TRUE(Failed(kSetpoint));
  run = SetAndWait(65535);
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_EQ(Holding(device_, 10), 65535);
  EXPECT_FALSE(Failed(kSetpoint));
  ASSERT_EQ(SetAndWait(650).exit_code, 0);

  device_.Signal(SIGSTOP);
  run = SetAndWait(600);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_THAT(run.output + run.errors,
              HasSubstr("Modbus: Write of point 310 = 600 to " + name_ +
                        " failed: Reply time-out; sent again once the device answers"));
  EXPECT_TRUE(Failed(kSetpoint));
  ASSERT_TRUE(test_support::WaitFor([] { return Failed(100); }, milliseconds(10000)));
  device_.Signal(SIGCONT);
  // Sent again once the device answers: the database and the device agree.
  ASSERT_TRUE(test_support::WaitFor(
      [] { return !Messages("delivered after").empty() && !Failed(kSetpoint); },
      milliseconds(15000)));
  EXPECT_EQ(Holding(device_, 10), 600);
  EXPECT_EQ(Point(kSetpoint)["value"], 600.0);
  EXPECT_EQ(Point(kSetpoint)["delivered"], true);
  EXPECT_THAT(Messages("delivered after"),
              testing::ElementsAre(MatchesRegex("Modbus: Write of point 310 = 600 to " + name_ +
                                                " delivered after [0-9]+\\.[0-9] s")));
  run = SetAndWait(610);
  EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
  EXPECT_EQ(Holding(device_, 10), 610);
  EXPECT_FALSE(Failed(kSetpoint));

  EXPECT_THAT(Messages("not answering"),
              testing::ElementsAre("Modbus: Device " + name_ + " not answering: Reply time-out"));
  EXPECT_THAT(Messages("answering again"),
              testing::ElementsAre(MatchesRegex("Modbus: Device " + name_ +
                                                " answering again after [0-9]+\\.[0-9] s")));
  // A Modbus TCP line has no "Com fail" message.
  EXPECT_THAT(Messages("Com fail"), testing::IsEmpty());
  EXPECT_EQ(host->Stop(), 0);
}

struct SerialCase {
  const char* name;
  bool no_sys_message;
};

class SerialDeviceStopsAndComesBack : public testing::TestWithParam<SerialCase> {};

// A serial slave that stops answering: its failure with the cause beside the line's "Com
// fail", and its return with the time it was away; NoSysMessage silences all three.
TEST_P(SerialDeviceStopsAndComesBack, ToldOnceEachWayUnlessSilenced) {
  test_support::TestEnvironment dir;
  vomrel::OpenStore(dir.Path("vomrel.db"));
  test_support::WriteDriverRegistry(dir, {{"NoSysMessage", GetParam().no_sys_message ? 1 : 0}});
  test_support::PtyPair line(5);
  ModbusPeer device(test_support::PeerKind::kPymodbus, test_support::PeerFraming::kRtu,
                    {.device = line.device_end()});
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 5;
  conf.BaudIndex = 4;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 200;
  conf.Commands[0] = test_support::SerialCommand(17, ReadHoldingRegister, 1, 2, 100, 0);
  const std::string config = dir.Path("plant.rt3");
  conf.Save(config);

  auto host = StartHost(config);
  ASSERT_TRUE(test_support::WaitFor([] { return Point(100).value("value", 0.0) == 1000.0; },
                                    milliseconds(10000)))
      << host->Errors();
  device.Signal(SIGSTOP);
  ASSERT_TRUE(test_support::WaitFor([] { return Failed(100); }, milliseconds(10000)));
  device.Signal(SIGCONT);
  ASSERT_TRUE(test_support::WaitFor([] { return !Failed(100); }, milliseconds(15000)));
  // A few cycles more: nothing further is told.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(host->Stop(), 0);

  if (GetParam().no_sys_message) {
    EXPECT_THAT(Messages("Modbus: "), testing::IsEmpty());
    return;
  }
  EXPECT_THAT(Messages("Com fail"), testing::ElementsAre("Modbus: Com fail on port 5"));
  EXPECT_THAT(Messages("not answering"),
              testing::ElementsAre("Modbus: Device COM5 slave 17 not answering: Reply time-out"));
  EXPECT_THAT(Messages("answering again"),
              testing::ElementsAre(
                  MatchesRegex("Modbus: Device COM5 slave 17 answering again after [0-9.]+ s")));
}

INSTANTIATE_TEST_SUITE_P(Flags, SerialDeviceStopsAndComesBack,
                         testing::Values(SerialCase{"Posted", false},
                                         SerialCase{"NoSysMessage", true}),
                         [](const testing::TestParamInfo<SerialCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A second host on a configuration that a running driver already runs, however the path is
// written, ends at once with one line; the first one's points get no conflict.
TEST_F(TcpPlant, SecondHostOnTheSameConfigurationIsRefused) {
  std::filesystem::create_symlink(config_, dir_.Path("linked.rt3"));
  auto host = StartReading();
  for (const std::string& again :
       {config_, (dir_.path() / "." / "plant.rt3").string(), dir_.Path("linked.rt3")}) {
    SCOPED_TRACE(again);
    const RunResult second =
        test_support::Run({test_support::BinFolder() + "/brumet", "Modbus", again});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.errors, "brumet: Modbus in slot 0 (process " + std::to_string(host->pid()) +
                                 ") already runs on " + again + "; not started\n");
  }
  EXPECT_THAT(Messages("conflict"), testing::IsEmpty());
  EXPECT_EQ(Point(100)["owner"], 0);
  EXPECT_EQ(host->Stop(), 0);

  // Two hosts started at the same moment: one runs, the other ends.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = StartHost(config_);
    auto second = StartHost(config_);
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return first->WaitExit(milliseconds(0)) || second->WaitExit(milliseconds(0)); },
        milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(500));
    const bool first_ended = first->WaitExit(milliseconds(0)).has_value();
    const bool second_ended = second->WaitExit(milliseconds(0)).has_value();
    EXPECT_NE(first_ended, second_ended);
    EXPECT_EQ((first_ended ? first : second)->WaitExit(milliseconds(0)), 1);
    EXPECT_EQ((first_ended ? second : first)->Stop(), 0);
  }
  EXPECT_THAT(Messages("conflict"), testing::IsEmpty());
}

// A host killed outright leaves its slot: its read points show failed and unowned at once,
// without another host started, and the slot shows the driver gone.
TEST_F(TcpPlant, AKilledHostsPointsAreMarkedFailed) {
  auto host = StartReading();
  host->Signal(SIGKILL);
  ASSERT_TRUE(host->WaitExit(milliseconds(10000)));
  ASSERT_TRUE(
      test_support::WaitFor([] { return Failed(100) && Failed(101); }, milliseconds(15000)));
  EXPECT_TRUE(Point(100)["owner"].is_null());
  EXPECT_TRUE(Point(101)["owner"].is_null());
  const RunResult slots = test_support::Vomrel({"slots"});
  EXPECT_THAT(slots.output, testing::ContainsRegex("gone"));
  const RunResult points = test_support::Vomrel({"points", "100", "101"});
  EXPECT_THAT(points.output, HasSubstr("FAILED driver gone"));
}

}  // namespace
