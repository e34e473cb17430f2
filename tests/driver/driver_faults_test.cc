// Fault injection: brumet runs libModbus.so against devices that misbehave on purpose
// (tests/peers/fault_device.py), over loopback TCP and a socat pty line, and is killed in
// the middle of a scan. The tests watch the database file: failures show on fail points
// and statuses, the other devices keep being read, values from good replies are stored,
// nothing crashes or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/database_check.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr int kFailedBit = 0x10;
// A good reply holds (address + 1000) in holding register `address`.
constexpr double kFirstRegisterValue = 1000.0;

MOD_COMMAND HoldingRead(const std::string& address, int32_t slave, int32_t point,
                        int32_t fail_point, int32_t count = 2) {
  MOD_COMMAND c;
  c.Address = address;
  c.SlaveID = slave;
  c.Function = ReadHoldingRegister;
  c.Register = "1";
  c.Count = count;
  c.DatabasePoint = point;
  c.FailPoint = fail_point;
  return c;
}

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
    for (int point : points) writes.push_back({point, value, {}, 0x08});
    store_->CommitPointWrites(writes, false);
  }

  bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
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
    conf.Commands[0] = HoldingRead("127.0.0.1", 1, 100, 900);
    std::vector<int> hosts;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const std::string host = "127.0.0." + std::to_string(10 + i);
      // Commands of one fault device after the first share its channel.
      if (i == 0 || std::string(faults[i].fault) != faults[i - 1].fault) {
        StartDevice(faults[i].fault, host, port);
        hosts.push_back(static_cast<int>(10 + i));
      }
      conf.Commands[1 + i] =
          HoldingRead("127.0.0." + std::to_string(hosts.back()), faults[i].slave,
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

// Faults the master sees at once: bytes that are no reply, a wrong unit, every exception
// code, a connection dropped in the middle of a reply, MBAP length fields of 0, 1, one
// short of and one past the reply, and over 254 (none of which may make the master wait).
TEST_F(DriverFaults, ReplyFaultsFailOnlyTheirCommands) {
  std::vector<Fault> faults = {{"garbage", 1},    {"wrong-unit", 1},   {"drop", 1},
                               {"mbap-len:0", 1}, {"mbap-len:1", 1},   {"mbap-len:6", 1},
                               {"mbap-len:8", 1}, {"mbap-len:300", 1}, {"mbap-len:65535", 1}};
  for (int32_t code = 1; code <= 11; ++code) faults.push_back({"exception:unit", code});
  // No attempt waits for its 1000 ms time-out, so a whole cycle takes less.
  RunFaultTable(faults, milliseconds(1000));
}

// Faults the master can only see by waiting: half a reply, a reply under another
// transaction identifier, no reply at all, and a reply 100 ms after the 1000 ms reply
// time-out.
TEST_F(DriverFaults, TimedFaultsFailOnlyTheirCommands) {
  RunFaultTable({{"partial", 1}, {"wrong-tid", 1}, {"silent", 1}, {"delay:1100", 1}},
                milliseconds(20000));
}

// A reply 100 ms before the time-out is a good reply.
TEST_F(DriverFaults, ReplyJustBeforeTheTimeoutIsStored) {
  const int port = StartDevice("delay:900", "127.0.0.1", 0);
  MODBUSConf conf;
  conf.NetworkPort = port;
  conf.ScanInterval = 100;
  conf.SignalEOS = 1;
  conf.Commands[0] = HoldingRead("127.0.0.1", 1, 300, 950);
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
  conf.Commands[0] = HoldingRead("1", 1, 400, 960, 4);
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
    conf.Commands[i] = HoldingRead("127.0.0.1", 1, 1000 + 100 * i, 0, 100);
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
