// Fault injection: brumet runs libModbus.so against devices that misbehave on purpose
// (tests/peers/fault_device.py), over loopback TCP and a socat pty line, and is killed in
// the middle of a scan. The tests watch the database file: failures show on fail points
// and statuses, the other devices keep being read, values from good replies are stored,
// nothing crashes or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/database_check.h"
#include "tests/support/driver_registry.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::TcpCommand;

constexpr int kFailedBit = 0x10;
// A good reply holds (address + 1000) in holding register `address`.
constexpr double kFirstRegisterValue = 1000.0;

struct Fault {
  const char* fault;
  int32_t slave;  // unit identifier of the command
};

class DriverFaults : public testing::Test {
 protected:
  void SetUp() override { store_ = vomrel::OpenStore(env_.Path("vomrel.db")); }

  // A fault device on host:port (0 picks a free port) or on a serial line; its port.
  int StartDevice(const std::string& fault, const std::string& host, int port,
                  const std::string& line = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     test_support::PeerScript("fault_device.py"), "--fault", fault};
    if (line.empty()) {
      argv.insert(argv.end(), {"--host", host, "--port", std::to_string(port)});
    } else {
      argv.insert(argv.end(), {"--device", line});
    }
    devices_.push_back(std::make_unique<ChildProcess>(argv));
    const std::optional<int> ready = test_support::WaitForReady(*devices_.back());
    EXPECT_TRUE(ready.has_value()) << fault << ": " << devices_.back()->Errors();
    return ready.value_or(0);
  }

  std::unique_ptr<ChildProcess> StartDriver(const MODBUSConf& conf) {
    const std::string path = env_.Path("plant.rt3");
    MODBUSConf(conf).Save(path);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", path});
  }

  vomrel::PointState Point(int point) { return store_->ReadPoint(point); }

  // An operator's write over the driver's: value and status, so a test sees the driver
  // write both again.
  void Overwrite(const std::vector<int>& points, double value) {
    std::vector<vomrel::PointWrite> writes;
    for (int point : points) writes.push_back({.point = point, .status = 0x08, .value = value});
    store_->CommitPointWrites(writes, false);
  }

  bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
    return test_support::WaitFor(condition, timeout);
  }

  // One good device and one device per fault, each on its own loopback address and the
  // same port. Every faulty command ends with its fail point at 1 and its points marked
  // failed, never with a value from the bad reply; the good command is read again in every
  // cycle, which takes less than `longest_cycle`; the driver still stops on request.
  void RunFaultTable(const std::vector<Fault>& faults, milliseconds longest_cycle) {
    const milliseconds patience = longest_cycle * 3 + milliseconds(10000);
    const int port = StartDevice("none", "127.0.0.1", 0);
    ASSERT_GT(port, 0);
    MODBUSConf conf;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    conf.SignalEOS = 1;
    conf.ScanPeriodPoint = 899;
    conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100, 900);
    std::vector<int> hosts;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const std::string host = "127.0.0." + std::to_string(10 + i);
      // Commands of one fault device after the first share its channel.
      if (i == 0 || std::string(faults[i].fault) != faults[i - 1].fault) {
        StartDevice(faults[i].fault, host, port);
        hosts.push_back(static_cast<int>(10 + i));
      }
      conf.Commands[1 + i] = TcpCommand(
          "127.0.0." + std::to_string(hosts.back()), faults[i].slave, ReadHoldingRegister, 1, 2,
          static_cast<int32_t>(200 + 10 * i), static_cast<int32_t>(901 + i));
    }
    auto driver = StartDriver(conf);
    ASSERT_TRUE(WaitFor(
        [&] {
          return Point(100).value == kFirstRegisterValue &&
                 Point(static_cast<int>(900 + faults.size())).value == 1.0;
        },
        patience))
        << driver->Errors();

    Overwrite({100, 101, 900}, -1.0);
    std::vector<int> fault_points;
    for (std::size_t i = 0; i < faults.size(); ++i)
      fault_points.push_back(static_cast<int>(200 + 10 * i));
    Overwrite(fault_points, -1.0);
    const int64_t scans = store_->ScanCount();
    // Two more whole cycles: the good device is read again, every fault fails again.
    ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= scans + 2; }, patience))
        << driver->Errors();
    EXPECT_EQ(Point(100).value, kFirstRegisterValue);
    EXPECT_EQ(Point(101).value, kFirstRegisterValue + 1);
    EXPECT_EQ(Point(100).status & kFailedBit, 0);
    EXPECT_EQ(Point(900).value, 0.0);
    for (std::size_t i = 0; i < faults.size(); ++i) {
      SCOPED_TRACE(std::string(faults[i].fault) + " unit " + std::to_string(faults[i].slave));
      const int point = fault_points[i];
      EXPECT_EQ(Point(static_cast<int>(901 + i)).value, 1.0);
      EXPECT_NE(Point(point).status & kFailedBit, 0);
      EXPECT_NE(Point(point + 1).status & kFailedBit, 0);
      // The value the operator wrote stays: nothing from a bad reply became a value.
      EXPECT_EQ(Point(point).value, -1.0);
    }
    // The scan-period point holds the last cycle's time in ms.
    EXPECT_LT(Point(899).value, static_cast<double>(longest_cycle.count()));
    // The host asks the driver to stop, which it does at the end of its cycle.
    EXPECT_EQ(driver->Stop(patience), 0) << driver->Errors();
  }

  test_support::TestEnvironment env_;
  std::unique_ptr<vomrel::Store> store_;
  std::vector<std::unique_ptr<ChildProcess>> devices_;
};

// The fault tables run with the read phase in each of its modes, with the same outcome.
class DriverFaultsRead : public DriverFaults,
                         public testing::WithParamInterface<test_support::ReadMode> {
 protected:
  void SetUp() override {
    DriverFaults::SetUp();
    test_support::UseReadMode(env_, GetParam());
  }
};

// Faults the master sees at once: bytes that are no reply, a wrong unit, every exception
// code, a connection dropped in the middle of a reply, MBAP length fields of 0, 1, one
// short of and one past the reply, and over 254 (none of which may make the master wait).
TEST_P(DriverFaultsRead, ReplyFaultsFailOnlyTheirCommands) {
  std::vector<Fault> faults = {{"garbage", 1},    {"wrong-unit", 1},   {"drop", 1},
                               {"mbap-len:0", 1}, {"mbap-len:1", 1},   {"mbap-len:6", 1},
                               {"mbap-len:8", 1}, {"mbap-len:300", 1}, {"mbap-len:65535", 1}};
  for (int32_t code = 1; code <= 11; ++code) faults.push_back({"exception:unit", code});
  // No attempt waits for its 1000 ms time-out, so a whole cycle takes less.
  RunFaultTable(faults, milliseconds(1000));
}

// Faults the master can only see by waiting: half a reply, a reply under another
// transaction identifier, no reply at all, and a reply 100 ms after the 1000 ms reply
// time-out. One after another each costs its two attempts; with every device at once the
// cycle costs that once.
TEST_P(DriverFaultsRead, TimedFaultsFailOnlyTheirCommands) {
  RunFaultTable({{"partial", 1}, {"wrong-tid", 1}, {"silent", 1}, {"delay:1100", 1}},
                milliseconds(GetParam().concurrent_devices ? 6000 : 20000));
}

INSTANTIATE_TEST_SUITE_P(Modes, DriverFaultsRead, testing::ValuesIn(test_support::kReadModes),
                         [](const testing::TestParamInfo<test_support::ReadMode>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A device answering in 300 ms beside three hosts whose connects hang (listening sockets
// whose accept queues the test has filled, as hosts behind a firewall that drops them), with
// every device read at once. The driver re-opens a host's channel after each failed read;
// those connects go on beside the device's reads, and every read of the device succeeds in
// every cycle.
TEST_F(DriverFaults, DeviceBesideHostsThatDoNotAnswerIsReadInEveryCycle) {
  test_support::UseReadMode(env_, test_support::kReadModes[1]);
  const int port = StartDevice("delay:300", "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 100;
  conf.SignalEOS = 1;
  for (int i = 0; i < 3; ++i) {
    conf.Commands[i] =
        TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1 + 2 * i, 2, 100 + 10 * i, 900 + i);
  }
  std::vector<std::unique_ptr<test_support::HangingListener>> hosts;
  for (int i = 0; i < 3; ++i) {
    const std::string host = "127.0.0." + std::to_string(11 + i);
    hosts.push_back(std::make_unique<test_support::HangingListener>(host, port));
    conf.Commands[3 + i] = TcpCommand(host, 1, ReadHoldingRegister, 1, 2, 200 + 10 * i, 910 + i);
  }
  auto driver = StartDriver(conf);
  ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= 6; }, milliseconds(60000)))
      << driver->Errors();
  const std::string name = "127.0.0.1:" + std::to_string(port);
  const std::vector<vomrel::DeviceRecord> devices = store_->ListDevices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const vomrel::DeviceRecord& d) { return d.device == name; });
  ASSERT_NE(device, devices.end());
  // Three reads in each of the scans, every one of them good at its first attempt: no
  // round trip took a reply time-out and a second request.
  EXPECT_GE(device->requests, 3 * 6);
  EXPECT_EQ(device->good, device->requests);
  EXPECT_EQ(device->timeouts, 0);
  EXPECT_EQ(device->errors, 0);
  EXPECT_GE(device->rtt_ms_max, 300.0);
  EXPECT_LT(device->rtt_ms_max, 1000.0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Point(100 + 10 * i).value, kFirstRegisterValue + 2 * i);
    EXPECT_EQ(Point(100 + 10 * i).status & kFailedBit, 0);
    EXPECT_EQ(Point(900 + i).value, 0.0);
    EXPECT_NE(Point(200 + 10 * i).status & kFailedBit, 0);
    EXPECT_EQ(Point(910 + i).value, 1.0);
  }
  EXPECT_EQ(driver->Stop(milliseconds(10000)), 0) << driver->Errors();
}

// Thirty Modbus TCP devices take 60 file descriptors beside the host's own. Started with a
// soft open-file limit of 40, the host raises it and opens every device; held to 40 by the
// hard limit as well, it says how many devices it could not open, and those are exactly the
// devices whose reads fail.
TEST_F(DriverFaults, HostTakesTheFileDescriptorsItsDevicesNeed) {
  constexpr int kDevices = 30;
  const int port = StartDevice("none", "0.0.0.0", 0);
  ASSERT_GT(port, 0);
  const std::string config = env_.Path("plant.rt3");
  int first_point = 1000;
  for (const bool raisable : {true, false}) {
    SCOPED_TRACE(raisable ? "soft limit 40" : "hard limit 40");
    // Points of this run's own: a point keeps the owned bit of an earlier run.
    first_point += 1000;
    MODBUSConf conf;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    conf.SignalEOS = 1;
    std::vector<int> points;
    for (int i = 0; i < kDevices; ++i) {
      points.push_back(first_point + 10 * i);
      conf.Commands[i] = TcpCommand("127.0.0." + std::to_string(100 + i), 1, ReadHoldingRegister, 1,
                                    1, points.back(), 0);
    }
    conf.Save(config);
    ChildProcess driver({"/usr/bin/prlimit", raisable ? "--nofile=40:4096" : "--nofile=40:40",
                         test_support::BinFolder() + "/brumet", "Modbus", config});
    const int64_t scans = store_->ScanCount();
    ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= scans + 3; }, milliseconds(20000)))
        << driver.Errors();
    EXPECT_EQ(driver.Stop(milliseconds(10000)), 0) << driver.Errors();
    const int read = static_cast<int>(std::count_if(points.begin(), points.end(), [&](int point) {
      return Point(point).value == kFirstRegisterValue;
    }));
    const std::string errors = driver.Errors();
    const std::string::size_type said = errors.find(" Modbus TCP devices could not be opened");
    if (raisable) {
      EXPECT_EQ(read, kDevices);
      EXPECT_EQ(said, std::string::npos) << errors;
      continue;
    }
    ASSERT_NE(said, std::string::npos) << errors;
    const std::string::size_type line = errors.rfind('\n', said) + 1;
    int not_opened = -1;
    int devices = -1;
    ASSERT_EQ(std::sscanf(errors.c_str() + line, "Modbus: %d of %d", &not_opened, &devices), 2)
        << errors;
    EXPECT_EQ(devices, kDevices);
    EXPECT_GT(not_opened, 0);
    EXPECT_EQ(read, kDevices - not_opened);
    EXPECT_NE(errors.find("no file descriptor left (each device takes 2; the open-file limit is "
                          "40, its hard limit 40)"),
              std::string::npos)
        << errors;
  }
}

// Milliseconds from a stop request until the host has ended, or -1 when it has not ended
// within 10 s.
long StopTime(ChildProcess& host, const std::function<void()>& request_stop, int& status) {
  const auto start = std::chrono::steady_clock::now();
  request_stop();
  const std::optional<int> exit = host.WaitExit(milliseconds(10000));
  status = exit.value_or(-1);
  if (!exit) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Devices that never stop sending: late replies under an old transaction identifier, or
// junk after a good reply. Each attempt still ends at its 1000 ms deadline, so the bad
// command costs at most about 2.02 s per cycle, the healthy device beside it is read in
// every cycle, and SIGTERM ends the host at once.
TEST_F(DriverFaults, EndlessSendersAreCutOffAtTheReplyTimeout) {
  for (const char* fault : {"stale-flood", "junk-after-reply"}) {
    SCOPED_TRACE(fault);
    devices_.clear();
    const int port = StartDevice("none", "127.0.0.1", 0);
    StartDevice(fault, "127.0.0.20", port);
    MODBUSConf conf;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    conf.SignalEOS = 1;
    conf.ScanPeriodPoint = 899;
    conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100, 900);
    conf.Commands[1] = TcpCommand("127.0.0.20", 1, ReadHoldingRegister, 1, 2, 200, 901);
    auto driver = StartDriver(conf);
    ASSERT_TRUE(
        WaitFor([&] { return Point(100).value == kFirstRegisterValue; }, milliseconds(10000)))
        << driver->Errors();
    bool bad_failed = false;
    for (int cycle = 0; cycle < 3; ++cycle) {
      Overwrite({100}, -1.0);
      const int64_t scans = store_->ScanCount();
      ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= scans + 2; }, milliseconds(15000)))
          << driver->Errors();
      EXPECT_EQ(Point(100).value, kFirstRegisterValue);
      // The cycle holds the bad command's two attempts of at most 1000 ms each, the retry
      // pauses and the healthy read; the bound leaves room for a loaded machine.
      EXPECT_LT(Point(899).value, 2600.0);
      std::printf("%s: cycle of %.0f ms\n", fault, Point(899).value);
      bad_failed = bad_failed || Point(901).value == 1.0;
    }
    EXPECT_TRUE(bad_failed);
    int status = -1;
    const long stop_ms = StopTime(
        *driver, [&] { driver->Signal(SIGTERM); }, status);
    std::printf("%s: SIGTERM ended the host after %ld ms\n", fault, stop_ms);
    EXPECT_EQ(status, 0) << driver->Errors();
    EXPECT_GE(stop_ms, 0);
    EXPECT_LT(stop_ms, 2000);
  }
}

// Eight devices that accept connections and never answer make a cycle of about 16 s; a stop
// asked for in the middle of it, by signal or through the database, ends the host within
// 2 s, and leaves the points as the last stored scan had them, not marked failed by the stop.
TEST_F(DriverFaults, StopDuringALongCycleEndsTheHostWithinTwoSeconds) {
  const int port = StartDevice("silent", "0.0.0.0", 0);
  const std::vector<std::pair<const char*, std::function<void(ChildProcess&, int)>>> stops = {
      {"SIGTERM", [](ChildProcess& host, int) { host.Signal(SIGTERM); }},
      {"SIGINT", [](ChildProcess& host, int) { host.Signal(SIGINT); }},
      {"SIGHUP", [](ChildProcess& host, int) { host.Signal(SIGHUP); }},
      {"vomrel terminate",
       [](ChildProcess&, int slot) {
         EXPECT_EQ(test_support::Vomrel({"terminate", std::to_string(slot)}).exit_code, 0);
       }},
  };
  int first_point = 400;
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    // Points of this run's own: a point keeps the owned bit of an earlier run.
    first_point += 100;
    MODBUSConf conf;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    conf.SignalEOS = 1;
    std::vector<int> points;
    for (int i = 0; i < 8; ++i) {
      const int point = first_point + 10 * i;
      conf.Commands[i] =
          TcpCommand("127.0.0." + std::to_string(40 + i), 1, ReadHoldingRegister, 1, 2, point, 0);
      points.insert(points.end(), {point, point + 1});
    }
    auto driver = StartDriver(conf);
    // Claimed points carry the failed bit; plain statuses show what the driver marks.
    ASSERT_TRUE(WaitFor([&] { return Point(points.back()).status == 25; }, milliseconds(5000)))
        << driver->Errors();
    Overwrite(points, -1.0);
    // Into the third device's read: the first has failed, six are to come.
    std::this_thread::sleep_for(milliseconds(4000));
    const bool first_failed = (Point(first_point).status & kFailedBit) != 0;
    int status = -1;
    const long stop_ms = StopTime(
        *driver, [&] { stop(*driver, 0); }, status);
    std::printf("%s: host ended %ld ms after the stop request\n", name, stop_ms);
    EXPECT_EQ(status, 0) << driver->Errors();
    EXPECT_GE(stop_ms, 0);
    EXPECT_LT(stop_ms, 2000);
    EXPECT_TRUE(first_failed);
    // The devices the stop cut off were not marked failed by it.
    for (int i = 2; i < 8; ++i) {
      EXPECT_EQ(Point(first_point + 10 * i).status & kFailedBit, 0) << first_point + 10 * i;
    }
    EXPECT_TRUE(store_->ListSlots()[0].name.empty());
  }
}

// A stop asked for while the driver rests between long scan periods ends it as soon.
TEST_F(DriverFaults, StopDuringThePacingRestEndsTheHostWithinTwoSeconds) {
  const int port = StartDevice("none", "127.0.0.1", 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 60000;
  conf.SignalEOS = 1;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 700, 0);
  auto driver = StartDriver(conf);
  ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= 1; }, milliseconds(10000)))
      << driver->Errors();
  std::this_thread::sleep_for(milliseconds(500));
  int status = -1;
  const long stop_ms = StopTime(
      *driver, [&] { driver->Signal(SIGTERM); }, status);
  std::printf("pacing rest: host ended %ld ms after SIGTERM\n", stop_ms);
  EXPECT_EQ(status, 0) << driver->Errors();
  EXPECT_GE(stop_ms, 0);
  EXPECT_LT(stop_ms, 2000);
  EXPECT_EQ(Point(700).value, kFirstRegisterValue);
}

// `brumet Modbus CONFIG 2>&1 | head -1`: once head has gone, the host's next error line
// meets a closed pipe. The host goes on scanning, and SIGHUP ends it cleanly with its last
// scan stored.
TEST_F(DriverFaults, ClosedErrorPipeAndSighupEndTheHostCleanly) {
  const int port = StartDevice("none", "127.0.0.51", 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 50;
  conf.SignalEOS = 1;
  // Nothing listens on .50: its open fails at start, which is head's one line.
  conf.Commands[0] = TcpCommand("127.0.0.50", 1, ReadHoldingRegister, 1, 2, 600, 0);
  conf.Commands[1] = TcpCommand("127.0.0.51", 1, ReadHoldingRegister, 1, 2, 610, 911);
  const std::string path = env_.Path("plant.rt3");
  conf.Save(path);
  ChildProcess pipeline({"/bin/bash", "-c",
                         "\"$0\" Modbus \"$1\" 2>&1 | head -1; exit ${PIPESTATUS[0]}",
                         test_support::BinFolder() + "/brumet", path});
  const std::optional<std::string> line = pipeline.ReadLine(milliseconds(10000));
  ASSERT_TRUE(line.has_value()) << pipeline.Errors();
  EXPECT_TRUE(
      line->starts_with("Error opening TCP protocol: TCP/IP connection error! (TCP "
                        "protocol to 127.0.0.50 port "))
      << *line;
  ASSERT_TRUE(
      WaitFor([&] { return Point(610).value == kFirstRegisterValue; }, milliseconds(10000)));
  const int host = store_->ListSlots()[0].pid;
  ASSERT_GT(host, 0);

  // The device goes away: the re-open's error line goes to the closed pipe.
  devices_.clear();
  ASSERT_TRUE(WaitFor([&] { return Point(911).value == 1.0; }, milliseconds(10000)));
  const int64_t scans = store_->ScanCount();
  ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= scans + 2; }, milliseconds(10000)));
  EXPECT_EQ(::kill(host, 0), 0) << "the host died on the closed pipe";

  // Still scanning: the failed read marks its point again.
  Overwrite({610}, -1.0);
  ASSERT_TRUE(WaitFor([&] { return (Point(610).status & kFailedBit) != 0; }, milliseconds(10000)));

  ASSERT_EQ(::kill(host, SIGHUP), 0);
  // bash hands on the host's own exit status: 0, not 128 + SIGPIPE or SIGHUP.
  EXPECT_EQ(pipeline.WaitExit(milliseconds(5000)), 0);
  EXPECT_TRUE(store_->ListSlots()[0].name.empty());
  EXPECT_GE(store_->ScanCount(), scans + 2);
  EXPECT_EQ(Point(610).value, -1.0);
}

// A reply 100 ms before the time-out is a good reply.
TEST_F(DriverFaults, ReplyJustBeforeTheTimeoutIsStored) {
  const int port = StartDevice("delay:900", "127.0.0.1", 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 100;
  conf.SignalEOS = 1;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 300, 950);
  auto driver = StartDriver(conf);
  ASSERT_TRUE(WaitFor([&] { return Point(300).value == kFirstRegisterValue; }, milliseconds(5000)))
      << driver->Errors();
  Overwrite({300, 950}, -1.0);
  EXPECT_TRUE(
      WaitFor([&] { return Point(300).value == kFirstRegisterValue && Point(950).value == 0.0; },
              milliseconds(5000)));
  EXPECT_EQ(Point(300).status & kFailedBit, 0);
  EXPECT_EQ(driver->Stop(), 0) << driver->Errors();
}

// RTU on a pty line with noise before every second reply: the noisy attempt fails, the
// retry after it is read, and the values arrive.
TEST_F(DriverFaults, LineNoiseOnASerialLine) {
  test_support::PtyPair line(3);
  StartDevice("noise", "", 0, line.device_end().string());
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 3;
  conf.BaudIndex = 5;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 100;
  conf.SignalEOS = 1;
  conf.Commands[0] = test_support::SerialCommand(1, ReadHoldingRegister, 1, 4, 400, 960);
  auto driver = StartDriver(conf);
  ASSERT_TRUE(
      WaitFor([&] { return Point(403).value == kFirstRegisterValue + 3; }, milliseconds(8000)))
      << driver->Errors();
  Overwrite({400, 403}, -1.0);
  const int64_t scans = store_->ScanCount();
  EXPECT_TRUE(WaitFor(
      [&] {
        return store_->ScanCount() >= scans + 4 && Point(400).value == kFirstRegisterValue &&
               Point(403).value == kFirstRegisterValue + 3;
      },
      milliseconds(8000)));
  EXPECT_EQ(driver->Stop(), 0) << driver->Errors();
}

// The host is killed (SIGKILL) at random moments in the middle of scans of 20 commands of
// 100 registers. Every register of the device holds the scan's number, so a committed scan
// shows as 2000 points with one number: the database must hold exactly that, pass its
// integrity check, and give the dead host's slot to the next host.
TEST_F(DriverFaults, HostKilledMidScanLeavesTheLastCommittedScan) {
  const int port = StartDevice("scan-counter", "127.0.0.1", 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 20;
  conf.SignalEOS = 1;
  for (int i = 0; i < 20; ++i) {
    conf.Commands[i] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 100, 1000 + 100 * i, 0);
    conf.Commands[i].Register = std::to_string(1 + 100 * i);
  }
  std::mt19937 random(20261214);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto driver = StartDriver(conf);
    std::vector<vomrel::DriverSlot> slots;
    ASSERT_TRUE(WaitFor(
        [&] {
          slots = store_->ListSlots();
          return slots[0].pid == driver->pid();
        },
        milliseconds(5000)))
        << driver->Errors();
    const int64_t scans = store_->ScanCount();
    ASSERT_TRUE(WaitFor([&] { return store_->ScanCount() >= scans + 2; }, milliseconds(10000)))
        << driver->Errors();
    std::this_thread::sleep_for(milliseconds(random() % 40));
    driver->Signal(SIGKILL);
    EXPECT_EQ(driver->WaitExit(milliseconds(5000)), 128 + SIGKILL);

    EXPECT_EQ(test_support::IntegrityCheck(env_.Path("vomrel.db")), "ok");
    const std::vector<vomrel::PointState> points = store_->ListPoints(1000, 2999);
    ASSERT_EQ(points.size(), 2000u);
    for (const vomrel::PointState& p : points) {
      ASSERT_EQ(p.value, points.front().value) << "point " << p.point;
    }
    EXPECT_GT(points.front().value, 0.0);
    // The dead host's slot reads as free; the next round's host takes slot 0 again.
    EXPECT_TRUE(store_->ListSlots()[0].name.empty());
  }
}

}  // namespace
