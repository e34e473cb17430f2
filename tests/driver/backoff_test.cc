// Back-off of dead devices: which cycles try a device's reads, and what the cycles that do
// not try them leave on its points, its fail point and the global fail point. First the
// bookkeeping alone, then scan cycles on a fake point database and clock over Modbus/TCP
// (a libmodbus slave and an address nobody listens on), then a serial line (a socat pty
// pair) with a device that answers one slave address and not the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "driver/dead_device_backoff.h"
#include "driver/driver.h"
#include "driver/options.h"
#include "driver/point_database.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/driver/driver_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using driver::BackoffSettings;
using driver::DeadDeviceBackoff;
using driver::DeviceIdentity;

struct BookkeepingCase {
  const char* what;
  BackoffSettings settings;
  // Per cycle, whether the device would answer if tried: 'o' answers, 'x' does not.
  std::string answers;
  // Per cycle: 'T' tried, '.' waited out.
  std::string tried;
};

class BackoffBookkeeping : public testing::TestWithParam<BookkeepingCase> {};

// The device of the case has two reads; a second device answers every cycle and must be
// tried in every one whatever happens to the first.
TEST_P(BackoffBookkeeping, TriesTheDeviceInTheExpectedCycles) {
  const BookkeepingCase& c = GetParam();
  DeadDeviceBackoff backoff;
  backoff.Configure(c.settings);
  const DeviceIdentity device{.link = "10.0.0.1:502", .unit = 1, .serial = false};
  const DeviceIdentity healthy{.link = "10.0.0.2:502", .unit = 1, .serial = false};
  std::string tried;
  for (const char answer : c.answers) {
    backoff.BeginCycle();
    const bool due = backoff.ReadsDue(device);
    tried += due ? 'T' : '.';
    if (due) {
      // Both reads of one cycle get the same answer as the first.
      backoff.ReadDone(device, answer == 'o');
      EXPECT_TRUE(backoff.ReadsDue(device));
      backoff.ReadDone(device, answer == 'o');
    } else {
      EXPECT_FALSE(backoff.ReadsDue(device));
    }
    EXPECT_TRUE(backoff.ReadsDue(healthy));
    backoff.ReadDone(healthy, true);
    backoff.EndCycle();
  }
  EXPECT_EQ(tried, c.tried);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffBookkeeping,
    testing::Values(BookkeepingCase{"OffByDefault", {}, "xxxxxxxx", "TTTTTTTT"},
                    BookkeepingCase{"OffWithEveryCycle", {3, 1}, "xxxxxxxx", "TTTTTTTT"},
                    BookkeepingCase{"OffWithEveryZero", {3, 0}, "xxxxxxxx", "TTTTTTTT"},
                    // After three failed cycles, every fourth cycle.
                    BookkeepingCase{"DeadForGood", {3, 4}, "xxxxxxxxxxxxxxx", "TTT...T...T...T"},
                    BookkeepingCase{"AfterOneFailure", {1, 2}, "xxxxxxx", "T.T.T.T"},
                    // The device answers again from cycle 6 on; the retry in cycle 7 finds it and
                    // every cycle after reads it.
                    BookkeepingCase{"AnswersAgain", {2, 5}, "xxxxxooooo", "TT....TTTT"},
                    // A failure that does not last the count starts the count again.
                    BookkeepingCase{"FailuresNotInARow", {3, 2}, "xxoxxoxxx.", "TTTTTTTTT."},
                    // Back to waiting after it fails again in a row.
                    BookkeepingCase{
                        "FailsAgainAfterAnswering", {2, 3}, "xxxxoxxxxx", "TT..TTT..T"}),
    [](const testing::TestParamInfo<BookkeepingCase>& param_info) {
      return std::string(param_info.param.what);
    });

// A device with one answering read and one that fails every time answers: it is never
// made to wait.
TEST(BackoffBookkeeping, OneAnsweringReadKeepsTheDeviceRead) {
  DeadDeviceBackoff backoff;
  backoff.Configure({1, 10});
  const DeviceIdentity device{.link = "COM1", .unit = 7, .serial = true};
  for (int cycle = 0; cycle < 5; ++cycle) {
    backoff.BeginCycle();
    ASSERT_TRUE(backoff.ReadsDue(device)) << cycle;
    backoff.ReadDone(device, false);
    backoff.ReadDone(device, true);
    backoff.EndCycle();
  }
}

// A host whose connection opens again has every unit behind it read in the next cycle,
// however long their back-off had to run; the units of other hosts keep waiting.
TEST(BackoffBookkeeping, ChannelOpenedMakesOnlyItsHostsUnitsDue) {
  DeadDeviceBackoff backoff;
  backoff.Configure({1, 10});
  const DeviceIdentity units[] = {{.link = "10.0.0.1:502", .unit = 1, .serial = false},
                                  {.link = "10.0.0.1:502", .unit = 2, .serial = false},
                                  {.link = "10.0.0.10:502", .unit = 1, .serial = false}};
  const auto cycle = [&] {
    std::string due;
    backoff.BeginCycle();
    for (const DeviceIdentity& unit : units) {
      const bool tried = backoff.ReadsDue(unit);
      due += tried ? 'T' : '.';
      if (tried) backoff.ReadDone(unit, false);
    }
    backoff.EndCycle();
    return due;
  };
  EXPECT_EQ(cycle(), "TTT");
  EXPECT_EQ(cycle(), "...");
  backoff.ChannelOpened("10.0.0.1:502");
  EXPECT_EQ(cycle(), "TT.");
  EXPECT_EQ(cycle(), "...");
}

struct RegistryCase {
  const char* what;
  const char* values;  // lines under the driver's key; none: no registry file
  uint32_t after_failures;
  uint32_t every;
};

class BackoffRegistry : public testing::TestWithParam<RegistryCase> {};

// The registry file is the one this test executable's environment names (TREVALO_REGISTRY).
TEST_P(BackoffRegistry, ReadsBothValuesBesideNoSysMessage) {
  const RegistryCase& c = GetParam();
  const char* registry = std::getenv("TREVALO_REGISTRY");
  ASSERT_NE(registry, nullptr);
  std::filesystem::remove(registry);
  if (c.values != nullptr) {
    std::ofstream(registry)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n"
           "\"NoSysMessage\"=dword:00000001\r\n"
        << c.values;
  }
  const BackoffSettings settings = driver::ReadDriverOptions().backoff;
  std::filesystem::remove(registry);
  EXPECT_EQ(settings.after_failures, c.after_failures);
  EXPECT_EQ(settings.every, c.every);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BackoffRegistry,
    testing::Values(
        RegistryCase{"NoFile", nullptr, 0, 0}, RegistryCase{"NoValues", "", 0, 0},
        RegistryCase{
            "Both",
            "\"BackoffAfterFailures\"=dword:00000003\r\n\"BackoffEvery\"=dword:0000000a\r\n", 3,
            10},
        RegistryCase{"OnlyTheCount", "\"BackoffAfterFailures\"=dword:00000005\r\n", 5, 0},
        // As NoSysMessage: a value longer than 4 bytes reads as absent.
        RegistryCase{"TooLong",
                     "\"BackoffAfterFailures\"=hex:03,00,00,00,00\r\n"
                     "\"BackoffEvery\"=dword:00000004\r\n",
                     0, 4}),
    [](const testing::TestParamInfo<RegistryCase>& param_info) {
      return std::string(param_info.param.what);
    });

using driver_fakes::FakeClock;

// The fake points, noting also in which cycle each value and each failed bit was written. A
// cycle reads the event queue head once (its alarm phase): that starts the next cycle.
class RecordingPoints final : public driver_fakes::FakePoints {
 public:
  explicit RecordingPoints(FakeClock& clock) : driver_fakes::FakePoints(clock) {}

  void WritePointValue(int point, float value) override {
    by_cycle[point][cycle] = value;
    last_value[point] = value;
  }
  double ReadPointValue(int point) override { return last_value[point]; }
  void SetPointStatus(int point, int status) override {
    if ((status & kPointStatusFailed) != 0) failed[point].insert(cycle);
    statuses[point] = status;
  }
  int GetEventQueueHead() override {
    ++cycle;
    return 0;
  }

  // Per cycle from the first: 'A' a value reached `point`, 'F' its failed bit was set, '.'
  // neither.
  std::string Seen(int point) {
    std::string seen;
    for (int c = 1; c <= cycle; ++c) {
      seen += by_cycle[point].contains(c) ? 'A' : failed[point].contains(c) ? 'F' : '.';
    }
    return seen;
  }
  // Per cycle: the value written to `point` in it, or '.' for none, as one character each.
  std::string Written(int point) {
    std::string written;
    for (int c = 1; c <= cycle; ++c) {
      auto value = by_cycle[point].find(c);
      written += value == by_cycle[point].end() ? '.' : value->second == 1.0f ? '1' : '0';
    }
    return written;
  }

  int cycle = 0;  // 0 during start-up
  std::map<int, std::map<int, float>> by_cycle;
  std::map<int, float> last_value;
  std::map<int, std::set<int>> failed;
};

// The driver of a test: start-up on the configuration, then cycles one by one.
class CycleDriver {
 public:
  CycleDriver(const MODBUSConf& conf, BackoffSettings backoff, bool concurrent = false)
      : points_(clock_),
        driver_(engine_, {.concurrent_devices = concurrent, .backoff = backoff}, points_, clock_) {
    const std::string path = folder_.Path("plant.rt3");
    MODBUSConf(conf).Save(path);
    EXPECT_TRUE(driver_.Configure(path.c_str()));
    driver_.OpenChannels();
    driver_.ClaimPoints();
    driver_.PrepareTextSlots();
  }
  void Run(int cycles) {
    for (int i = 0; i < cycles; ++i) driver_.RunCycle();
  }
  RecordingPoints& points() { return points_; }
  const driver::ModbusDriver& driver() const { return driver_; }

 private:
  test_support::TempFolder folder_;
  FakeClock clock_;
  RecordingPoints points_;
  ModbusMainProtocol engine_;
  driver::ModbusDriver driver_;
};

constexpr int kGlobalFailPoint = 950;

struct TcpCase {
  const char* what;
  BackoffSettings backoff;
  bool with_healthy_device;
  std::string dead_seen;          // the dead device's first point, per cycle
  std::string dead_fail_point;    // what its fail point got, per cycle
  std::string global_fail_point;  // what the global fail point got, per cycle
};

// Each case runs with the devices read one after another and with every device at once.
class BackoffScanCycle : public testing::TestWithParam<std::tuple<TcpCase, bool>> {};

// Modbus/TCP: a device on a libmodbus slave answers; nobody listens at the other address,
// so its reads fail at once, without a time-out.
TEST_P(BackoffScanCycle, DeadDeviceWaitsAndKeepsItsFailure) {
  const auto& [c, concurrent] = GetParam();
  test_support::ChildProcess slave({test_support::LibmodbusSlavePath(), "--tcp", "0"});
  const std::optional<int> port = test_support::WaitForReady(slave);
  ASSERT_TRUE(port.has_value()) << slave.Errors();
  MODBUSConf conf;
  conf.NetworkPort = *port;
  conf.ScanInterval = 100;
  conf.FailPoint = kGlobalFailPoint;
  int row = 0;
  if (c.with_healthy_device)
    conf.Commands[row++] =
        test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100, 900);
  conf.Commands[row++] =
      test_support::TcpCommand("127.0.0.2", 1, ReadHoldingRegister, 1, 2, 200, 901);
  CycleDriver run(conf, c.backoff, concurrent);
  run.Run(10);
  RecordingPoints& points = run.points();

  EXPECT_EQ(points.Seen(200), c.dead_seen);
  EXPECT_EQ(points.Seen(201), c.dead_seen);
  EXPECT_EQ(points.Written(901), c.dead_fail_point);
  EXPECT_EQ(points.Written(kGlobalFailPoint), c.global_fail_point);
  if (c.with_healthy_device) {
    EXPECT_EQ(points.Seen(100), "AAAAAAAAAA");
    EXPECT_EQ(points.last_value[101], 1001.0f);
    EXPECT_EQ(run.driver().CommunicationState(), 1);
  } else {
    EXPECT_EQ(run.driver().CommunicationState(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffScanCycle,
    testing::Combine(testing::Values(
                         // Without back-off the dead device is tried in every cycle. The
                         // healthy device's first success clears the global fail point.
                         TcpCase{"Off", {}, true, "FFFFFFFFFF", "1111111111", "0........."},
                         // After two failed cycles, every third cycle; in between nothing is
                         // written to its points or its fail point, which keep the failure.
                         TcpCase{"On", {2, 3}, true, "FF..F..F..", "11..1..1..", "0........."},
                         // Alone, the global fail point is set to 1.0 once; the cycles it waits
                         // out tell nothing of the line and do not set it back.
                         TcpCase{
                             "OnAlone", {2, 3}, false, "FF..F..F..", "11..1..1..", "1........."}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<TcpCase, bool>>& param_info) {
      return std::string(std::get<0>(param_info.param).what) +
             (std::get<1>(param_info.param) ? "ConcurrentDevices" : "OneAfterAnother");
    });

// A device on the line that answers every slave address, or all but slave 2.
std::unique_ptr<test_support::ChildProcess> StartSerialDevice(const test_support::PtyPair& line,
                                                              bool slave_2_silent) {
  std::vector<std::string> argv = {"/usr/bin/python3", test_support::PeerScript("fault_device.py"),
                                   "--device",         line.device_end().string(),
                                   "--fault",          "none"};
  if (slave_2_silent) argv.insert(argv.end(), {"--silent-slave", "2"});
  auto device = std::make_unique<test_support::ChildProcess>(argv);
  EXPECT_TRUE(test_support::WaitForReady(*device).has_value()) << device->Errors();
  return device;
}

// A serial line on a socat pty pair with a device that answers slave 1 and leaves slave 2
// unanswered; halfway the device is replaced by one that answers both. Slave 2 is tried in
// its first two cycles and then every third; the first retry after it came back stores its
// values, and it is read in every cycle from then on. Slave 1 is read in every cycle.
// The link comN goes to the dosdevices folder of this test executable's environment.
TEST(BackoffSerialLine, SilentSlaveIsRetriedEveryNthCycleAndRecoversAtOnce) {
  test_support::PtyPair line(4);
  const auto start_device = [&](bool slave_2_silent) {
    return StartSerialDevice(line, slave_2_silent);
  };
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 4;
  conf.BaudIndex = 5;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 100;
  conf.FailPoint = kGlobalFailPoint;
  conf.Commands[0] = test_support::SerialCommand(1, ReadHoldingRegister, 1, 2, 100, 900);
  conf.Commands[1] = test_support::SerialCommand(2, ReadHoldingRegister, 1, 2, 200, 901);

  auto device = start_device(true);
  CycleDriver run(conf, {2, 3});
  run.Run(5);  // 1, 2 fail; 3, 4 wait; 5 fails again
  device.reset();
  device = start_device(false);
  run.Run(5);  // 6, 7 wait; 8 finds slave 2; 9, 10 read it
  RecordingPoints& points = run.points();

  EXPECT_EQ(points.Seen(100), "AAAAAAAAAA");
  EXPECT_EQ(points.Seen(200), "FF..F..AAA");
  EXPECT_EQ(points.Written(901), "11..1..000");
  EXPECT_EQ(points.last_value[200], 1000.0f);
  EXPECT_EQ(points.last_value[201], 1001.0f);
  // A serial line counts a cycle as good when any read succeeded: slave 1 keeps the global
  // fail point at 0.0 in every cycle, and no link failure is reported. Slave 2 is told once
  // as it stops and once as it answers again; the cycles it waited out tell nothing.
  EXPECT_EQ(points.Written(kGlobalFailPoint), "0000000000");
  ASSERT_EQ(points.messages.size(), 2u);
  EXPECT_EQ(points.messages[0], "Modbus: Device COM4 slave 2 not answering: Reply time-out");
  EXPECT_THAT(
      points.messages[1],
      testing::MatchesRegex("Modbus: Device COM4 slave 2 answering again after [0-9]+\\.[0-9] s"));
}

// A serial line with one slave, which stops answering: the line's failure is told once. The
// cycles it waits out tell nothing of the line. A setpoint for it while it waits, once it
// answers again, ends the wait: the same cycle reads it, and the line that answers writes
// and reads is not reported failed again.
TEST(BackoffSerialLine, ASetpointTheDeviceTakesEndsItsWait) {
  test_support::PtyPair line(6);
  const auto start_device = [&](bool silent) { return StartSerialDevice(line, silent); };
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 6;
  conf.BaudIndex = 5;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 100;
  conf.FailPoint = kGlobalFailPoint;
  conf.Commands[0] = test_support::SerialCommand(2, ReadHoldingRegister, 1, 2, 200, 0);
  conf.Commands[1] = test_support::SerialCommand(2, PresetSingleRegister, 11, 1, 300, 0);

  auto device = start_device(true);
  CycleDriver run(conf, {2, 10});
  run.Run(4);  // 1, 2 fail; 3, 4 wait
  device.reset();
  device = start_device(false);
  RecordingPoints& points = run.points();
  points.last_value[300] = 42;
  points.write_requests = {300};
  run.Run(2);

  EXPECT_EQ(points.Seen(200), "FF..AA");
  // The write's success clears the global fail point; it shows a cycle early, since the
  // write phase comes before the alarm phase that starts a cycle's count here.
  EXPECT_EQ(points.Written(kGlobalFailPoint), "1..000");
  EXPECT_THAT(points.write_results, testing::ElementsAre(testing::Pair(300, true)));
  ASSERT_EQ(points.messages.size(), 3u) << testing::PrintToString(points.messages);
  EXPECT_EQ(points.messages[0], "Modbus: Com fail on port 6");
  EXPECT_EQ(points.messages[1], "Modbus: Device COM6 slave 2 not answering: Reply time-out");
  EXPECT_THAT(points.messages[2],
              testing::StartsWith("Modbus: Device COM6 slave 2 answering again"));
}

}  // namespace
