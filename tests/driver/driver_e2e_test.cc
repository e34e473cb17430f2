// End to end: brumet runs libModbus.so on a configuration file against pymodbus devices
// on loopback TCP and on socat pseudo-terminal pairs; the tests watch the database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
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
using test_support::TcpCommand;
using testing::ElementsAre;

constexpr int kFailedBit = 0x10;

using Device = test_support::DriverDevice;

class DriverEndToEnd : public testing::Test {
 protected:
  void SetUp() override { store_ = vomrel::OpenStore(dir_.Path("vomrel.db")); }

  // A device on host:port (0 picks a free port), or on a serial line with framing.
  Device StartDevice(const std::string& framing, const std::string& where,
                     const std::vector<std::string>& options = {}) {
    return test_support::StartDriverDevice(
        framing, where, dir_.Path("device-" + std::to_string(++devices_) + ".log"), options);
  }

  std::unique_ptr<ChildProcess> StartDriver(const std::string& config) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config});
  }

  std::string SaveConfig(MODBUSConf conf, const std::string& name = "plant.rt3") {
    conf.Save(dir_.Path(name));
    return dir_.Path(name);
  }

  vomrel::PointState Point(int point) { return store_->ReadPoint(point); }

  // A read point is claimed with status 25, which carries the failed-value bit already;
  // an operator's plain status lets a test see the driver set the bit again.
  void ClearFailedBits(std::initializer_list<int> points) {
    std::vector<vomrel::PointWrite> writes;
    for (int point : points) writes.push_back({.point = point, .status = 0x08});
    store_->CommitPointWrites(writes, false);
  }

  bool WaitFor(const std::function<bool()>& condition, milliseconds timeout = milliseconds(8000)) {
    return test_support::WaitFor(condition, timeout);
  }

  // The device's requests of one function: its reads, or the values of its writes (a
  // write's reply reads the values back, which the log shows as a read too).
  static std::vector<json> Requests(const Device& device, int function) {
    std::vector<json> found;
    std::ifstream in(device.log);
    const char* field = function == 5 || function == 6 || function == 16 ? "values" : "count";
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line, nullptr, false);
      if (!request.is_discarded() && request["fn"] == function && request.contains(field)) {
        found.push_back(request);
      }
    }
    return found;
  }

  test_support::TestEnvironment dir_;
  std::unique_ptr<vomrel::Store> store_;
  int devices_ = 0;
};

// 0xC2F6E979 (-123.456f) as the register pair of each float order 0..7.
const char* const kFloatPairs[8] = {"0xC2F6,0xE979", "0xE979,0xC2F6", "0xF6C2,0x79E9",
                                    "0x79E9,0xF6C2", "0xF6C2,0xE979", "0xC2F6,0x79E9",
                                    "0x79E9,0xC2F6", "0xE979,0xF6C2"};

// The read phase's tests run in each of its modes, with the same outcome.
class DriverReadPhase : public DriverEndToEnd,
                        public testing::WithParamInterface<test_support::ReadMode> {
 protected:
  void SetUp() override {
    DriverEndToEnd::SetUp();
    test_support::UseReadMode(dir_, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, DriverReadPhase, testing::ValuesIn(test_support::kReadModes),
                         [](const testing::TestParamInfo<test_support::ReadMode>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_P(DriverReadPhase, ModbusTcpReadsEveryKindFromTwoDevices) {
  std::vector<std::string> a_options = {
      "--coils",   "0:1,0,1,1", "--discrete",       "0:0,1",     "--input",
      "0:7,65535", "--holding", "40:0xFFFF,0x8000", "--holding", "50:0x4241,0x0043"};
  for (int k = 0; k < 8; ++k) {
    a_options.insert(a_options.end(),
                     {"--holding", std::to_string(10 + 2 * k) + ":" + kFloatPairs[k]});
  }
  a_options.insert(a_options.end(), {"--holding", "70:0x7FC0,0"});  // a quiet NaN
  Device a = StartDevice("tcp", "127.0.0.1:0", a_options);
  Device b = StartDevice("tcp", "127.0.0.2:" + std::to_string(a.port), {"--holding", "0:11,22,33"});
  ASSERT_GT(b.port, 0);

  MODBUSConf conf;
  conf.Protocol = 0;
  conf.NetworkPort = a.port;
  conf.ScanInterval = 100;
  conf.ScanPeriodPoint = 900;
  conf.SignalEOS = 1;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadCoilStatus, 1, 4, 100);
  conf.Commands[1] = TcpCommand("127.0.0.2", 1, ReadHoldingRegister, 1, 3, 110);
  conf.Commands[2] = TcpCommand("127.0.0.1", 1, ReadInputStatus, 1, 2, 120);
  conf.Commands[3] = TcpCommand("127.0.0.1", 1, ReadInputRegister, 1, 2, 130);
  for (int k = 0; k < 8; ++k) {
    conf.Commands[static_cast<std::size_t>(4 + k)] =
        TcpCommand("127.0.0.1", 1, ReadHoldingFloat, 11 + 2 * k, 1, 140 + k, 0, k);
  }
  conf.Commands[12] = TcpCommand("127.0.0.1", 1, ReadHoldingSignedInt, 41, 2, 150);
  conf.Commands[13] = TcpCommand("127.0.0.1", 1, ReadHoldingString, 51, 2, 160);
  conf.Commands[14] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 41, 1, 170);
  conf.Commands[15] = TcpCommand("127.0.0.1", 1, ReadHoldingFloat, 71, 1, 180);  // not a number
  auto driver = StartDriver(SaveConfig(conf));

  ASSERT_TRUE(WaitFor([&] { return Point(160).text == "ABC" && Point(110).value == 11.0; }))
      << driver->Errors();
  std::vector<double> bits, registers;
  for (int p : {100, 101, 102, 103, 120, 121}) bits.push_back(Point(p).value);
  EXPECT_THAT(bits, ElementsAre(1, 0, 1, 1, 0, 1));
  for (int p : {110, 111, 112, 130, 131, 150, 151, 170}) registers.push_back(Point(p).value);
  EXPECT_THAT(registers, ElementsAre(11, 22, 33, 7, 65535, -1, -32768, 65535));
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(static_cast<float>(Point(140 + k).value), -123.456f) << kFloatTypeNames[k];
    // Claimed with 0x19; the good read cleared the failed-value bit.
    EXPECT_EQ(Point(140 + k).status, 0x09) << kFloatTypeNames[k];
  }
  EXPECT_EQ(Point(180).value, static_cast<double>(1e20f));
  EXPECT_EQ(Point(180).status, 0x19);
  EXPECT_TRUE(WaitFor([&] { return !store_->ListPoints(900, 900).empty(); }));
  EXPECT_EQ(driver->Stop(), 0);
  // The second device was read over its own channel; the first served every other command.
  EXPECT_FALSE(Requests(b, 3).empty());
  EXPECT_FALSE(Requests(a, 1).empty());
  EXPECT_GT(store_->ScanCount(), 0);
}

TEST_P(DriverReadPhase, DeviceThatStopsGetsFailPointsAndIsReadAgainWhenBack) {
  Device device = StartDevice("tcp", "127.0.0.1:0", {"--holding", "0:5,6"});
  MODBUSConf conf;
  conf.NetworkPort = device.port;
  conf.ScanInterval = 100;
  conf.FailPoint = 901;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 200, 950);
  auto driver = StartDriver(SaveConfig(conf));
  ASSERT_TRUE(WaitFor([&] { return Point(200).value == 5.0 && Point(201).value == 6.0; }))
      << driver->Errors();

  const int port = device.port;
  ClearFailedBits({200, 201});
  device.process.reset();
  ASSERT_TRUE(WaitFor([&] {
    return (Point(200).status & kFailedBit) != 0 && (Point(201).status & kFailedBit) != 0 &&
           Point(950).value == 1.0 && Point(901).value == 1.0;
  }));

  Device back = StartDevice("tcp", "127.0.0.1:" + std::to_string(port), {"--holding", "0:8,9"});
  // The global fail point shows the recovery too, not only the command's own.
  EXPECT_TRUE(WaitFor([&] {
    return Point(200).value == 8.0 && Point(950).value == 0.0 && Point(901).value == 0.0;
  }));
  EXPECT_EQ(driver->Stop(), 0);
  // One line when the re-opens start to fail and one when the device is back, however many
  // cycles failed between.
  const std::string target = "TCP protocol to 127.0.0.1 port " + std::to_string(port);
  std::vector<std::string> lines;
  std::istringstream errors(driver->Errors());
  for (std::string line; std::getline(errors, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << driver->Errors();
  EXPECT_EQ(lines[0], "Error opening TCP protocol: TCP/IP connection error! (" + target +
                          ": Connection refused)");
  EXPECT_TRUE(lines[1].starts_with(target + " restored after ")) << lines[1];
}

// Read A, write-only B, read C. After an abort every setpoint for B reaches B or fails; none
// reaches A or C, whose channels are re-opened by their failed reads. B's own failed write
// re-opens B's channel, so B is written to again, also after B itself restarts.
TEST_F(DriverEndToEnd, AfterAnAbortSetpointsReachOnlyTheirDevice) {
  Device a = StartDevice("tcp", "127.0.0.31:0", {"--holding", "0:11"});
  const std::string port = std::to_string(a.port);
  auto b = std::make_unique<Device>(StartDevice("tcp", "127.0.0.32:" + port));
  Device c = StartDevice("tcp", "127.0.0.33:" + port, {"--holding", "0:33"});
  MODBUSConf conf;
  conf.NetworkPort = a.port;
  conf.ScanInterval = 50;
  conf.SignalEOS = 1;
  conf.Commands[0] = TcpCommand("127.0.0.31", 1, ReadHoldingRegister, 1, 1, 100);
  conf.Commands[1] = TcpCommand("127.0.0.32", 1, PresetSingleRegister, 51, 1, 200, 902);
  conf.Commands[2] = TcpCommand("127.0.0.33", 1, ReadHoldingRegister, 1, 1, 300);
  auto driver = StartDriver(SaveConfig(conf));
  ASSERT_TRUE(WaitFor([&] { return Point(100).value == 11.0 && Point(300).value == 33.0; }))
      << driver->Errors();

  // One setpoint, waited for until B has it or the driver has given up on it.
  int next_value = 1;
  const auto setpoint = [&](const Device& target) {
    const int value = next_value++;
    store_->SetOutputValue(200, value);
    const int64_t scans = store_->ScanCount();
    EXPECT_TRUE(WaitFor([&] {
      if (store_->ScanCount() < scans + 3) return false;
      for (const json& r : Requests(target, 6)) {
        if (r["values"][0] == value) return true;
      }
      return Point(902).value == 1.0;
    })) << driver->Errors();
    return value;
  };
  const auto values_at = [&](const Device& device) {
    std::vector<int> values;
    for (const json& r : Requests(device, 6)) values.push_back(r["values"][0]);
    return values;
  };
  ASSERT_EQ(values_at(*b), std::vector<int>{setpoint(*b)});

  for (int abort = 0; abort < 2; ++abort) {
    driver->Signal(SIGUSR1);
    for (int i = 0; i < 4; ++i) setpoint(*b);
  }
  // The last setpoints of each round came after B's re-open.
  EXPECT_THAT(values_at(*b), testing::Contains(next_value - 1));
  EXPECT_GE(values_at(*b).size(), 4u);

  // B restarts on its address: the first setpoint may fail on the dead connection, the
  // ones after it reach the new B.
  b.reset();
  b = std::make_unique<Device>(StartDevice("tcp", "127.0.0.32:" + port));
  for (int i = 0; i < 3; ++i) setpoint(*b);
  EXPECT_THAT(values_at(*b), testing::Contains(next_value - 1));
  EXPECT_THAT(values_at(*b), testing::Contains(next_value - 2));

  EXPECT_TRUE(values_at(a).empty());
  EXPECT_TRUE(values_at(c).empty());
  // A and C are read again after each abort.
  ClearFailedBits({100, 300});
  const int64_t scans = store_->ScanCount();
  EXPECT_TRUE(WaitFor([&] {
    return store_->ScanCount() > scans + 2 && (Point(100).status & kFailedBit) == 0 &&
           (Point(300).status & kFailedBit) == 0;
  }));
  EXPECT_EQ(driver->Stop(), 0);
}

TEST_P(DriverReadPhase, DeviceAnsweringGarbageFailsAloneWhileOthersAreRead) {
  Device good = StartDevice("tcp", "127.0.0.1:0", {"--holding", "0:17"});
  ChildProcess garbage({"/usr/bin/python3", test_support::PeerScript("driver_garbage.py"), "--host",
                        "127.0.0.2", "--port", std::to_string(good.port)});
  ASSERT_EQ(garbage.ReadLine(milliseconds(10000)), "ready " + std::to_string(good.port));
  MODBUSConf conf;
  conf.NetworkPort = good.port;
  conf.ScanInterval = 100;
  conf.Commands[0] = TcpCommand("127.0.0.2", 1, ReadHoldingRegister, 1, 1, 260, 961);
  conf.Commands[1] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 261, 962);
  auto driver = StartDriver(SaveConfig(conf));
  ASSERT_TRUE(WaitFor([&] { return Point(961).value == 1.0 && Point(261).value == 17.0; }))
      << driver->Errors();
  ClearFailedBits({260, 261});
  const std::size_t reads = Requests(good, 3).size();
  // Every cycle the garbage device fails again and the good one is read again.
  EXPECT_TRUE(WaitFor([&] {
    return Requests(good, 3).size() >= reads + 3 && (Point(260).status & kFailedBit) != 0;
  }));
  EXPECT_EQ(Point(261).status & kFailedBit, 0);
  // The good command's fail point was written 0.0; the garbage never became a value.
  ASSERT_EQ(store_->ListPoints(962, 962).size(), 1u);
  EXPECT_EQ(Point(962).value, 0.0);
  EXPECT_TRUE(store_->ListPoints(260, 260).empty() || Point(260).value == 0.0);
  EXPECT_EQ(driver->Stop(), 0);
}

TEST_F(DriverEndToEnd, OutputsReachTheDevice) {
  Device device = StartDevice("tcp", "127.0.0.1:0");
  MODBUSConf conf;
  conf.NetworkPort = device.port;
  conf.ScanInterval = 100;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ForceSingleCoil, 21, 1, 300);
  conf.Commands[1] = TcpCommand("127.0.0.1", 1, PresetSingleRegister, 101, 1, 301);
  conf.Commands[2] = TcpCommand("127.0.0.1", 1, PresetMultipleRegisters, 111, 2, 302);
  conf.Commands[3] = TcpCommand("127.0.0.1", 1, PresetFromUnits, 121, 1, 310);
  conf.Commands[4] = TcpCommand("127.0.0.1", 1, PresetFromAlarmStatus, 131, 2, 320);
  conf.Commands[5] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 330);
  store_->SetPointText(310, vomrel::PointTextField::kUnits, "kPa");
  auto driver = StartDriver(SaveConfig(conf));
  ASSERT_TRUE(WaitFor([&] { return !Requests(device, 16).empty(); })) << driver->Errors();

  store_->SetOutputValue(300, 1);
  store_->SetOutputValue(301, 1234);
  store_->SetOutputValue(302, 7);
  store_->SetOutputValue(303, -2);
  store_->SetAlarm(320, 0x10);
  store_->SetAlarm(321, 0x20);
  ASSERT_TRUE(WaitFor([&] {
    return Requests(device, 6).size() >= 5 && !Requests(device, 5).empty() &&
           Requests(device, 16).size() >= 3;
  }));
  // A few more cycles: nothing is sent again while nothing changes.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(driver->Stop(), 0);

  const std::vector<json> coil = Requests(device, 5);
  ASSERT_EQ(coil.size(), 1u);
  EXPECT_EQ(coil[0]["address"], 20);
  EXPECT_EQ(coil[0]["values"], json({1}));
  // The units text goes out once; each of the two write requests in the code-16 range
  // sends the command's registers, the last with both values.
  std::vector<json> units, registers;
  for (const json& r : Requests(device, 16)) (r["address"] == 120 ? units : registers).push_back(r);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["values"], json({0x506B, 0x0061, 0, 0}));
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[1]["address"], 110);
  EXPECT_EQ(registers[1]["values"], json({7, 65534}));
  std::vector<std::pair<int, int>> single;
  for (const json& r : Requests(device, 6)) single.emplace_back(r["address"], r["values"][0]);
  ASSERT_EQ(single.size(), 5u);
  EXPECT_EQ(single[0], std::make_pair(100, 1234));
  // Two events, each sending the command's two statuses: 2 for 0x10, 1 for 0x20.
  std::vector<int> alarm_addresses;
  for (std::size_t i = 1; i < single.size(); ++i) alarm_addresses.push_back(single[i].first);
  EXPECT_THAT(alarm_addresses, ElementsAre(130, 131, 130, 131));
  EXPECT_EQ(single[3], std::make_pair(130, 2));
  EXPECT_EQ(single[4], std::make_pair(131, 1));
}

TEST_P(DriverReadPhase, AbortDuringReadsFailsThemAndTheChannelIsOpenedAgain) {
  Device device = StartDevice("tcp", "127.0.0.1:0", {"--holding", "0:42", "--delay-ms", "300"});
  MODBUSConf conf;
  conf.NetworkPort = device.port;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 410);
  auto driver = StartDriver(SaveConfig(conf));
  ASSERT_TRUE(WaitFor([&] { return Point(410).value == 42.0; })) << driver->Errors();
  ClearFailedBits({410});
  const std::size_t reads_before = Requests(device, 3).size();
  driver->Signal(SIGUSR1);
  EXPECT_TRUE(WaitFor([&] { return (Point(410).status & kFailedBit) != 0; }));
  EXPECT_TRUE(WaitFor([&] { return Requests(device, 3).size() >= reads_before + 3; }));
  EXPECT_EQ(driver->Stop(), 0);
}

struct SerialCase {
  const char* what;
  const char* framing;
  int protocol;
  bool no_sys_message;
};

void PrintTo(const SerialCase& c, std::ostream* out) {
  *out << c.what;
}

class DriverSerial : public DriverEndToEnd, public testing::WithParamInterface<SerialCase> {};

TEST_P(DriverSerial, ReadsAndReportsTheLinkFailureOnce) {
  if (GetParam().no_sys_message) {
    dir_.Write("registry.reg",
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n"
               "\"NoSysMessage\"=dword:00000001\r\n");
  }
  test_support::PtyPair line(3);
  auto device = std::make_unique<Device>(
      StartDevice(GetParam().framing, line.device_end().string(), {"--holding", "0:31,32"}));
  std::string config;
  if (GetParam().protocol == 1) {
    // Modbus RTU from a legacy text file: COM3, 38400 baud, 8 data bits, no parity.
    config = dir_.Write("plant.rtu", "; line test\nC3,38400,8,N,1\nF902\nI100\n1,3,1,2,500\n");
  } else {
    MODBUSConf conf;
    conf.Protocol = GetParam().protocol;
    conf.ComPort = 3;
    conf.BaudIndex = 5;
    conf.DataBitsIndex = 1;
    conf.FailPoint = 902;
    conf.ScanInterval = 100;
    conf.Commands[0] = TcpCommand("1", 1, ReadHoldingRegister, 1, 2, 500);
    config = SaveConfig(conf);
  }
  auto driver = StartDriver(config);
  ASSERT_TRUE(WaitFor([&] { return Point(500).value == 31.0 && Point(501).value == 32.0; }))
      << driver->Errors();

  ClearFailedBits({500});
  device.reset();
  ASSERT_TRUE(WaitFor([&] { return Point(902).value == 1.0; }));
  // Further failing cycles (each read waits out two reply time-outs) post nothing more.
  std::this_thread::sleep_for(milliseconds(4500));
  EXPECT_NE(Point(500).status & kFailedBit, 0);
  const std::vector<std::string> expected =
      GetParam().no_sys_message ? std::vector<std::string>{}
                                : std::vector<std::string>{"Modbus: Com fail on port 3"};
  EXPECT_EQ(test_support::SystemMessagesContaining("Com fail"), expected);

  device = std::make_unique<Device>(
      StartDevice(GetParam().framing, line.device_end().string(), {"--holding", "0:33,34"}));
  EXPECT_TRUE(WaitFor([&] { return Point(500).value == 33.0 && Point(902).value == 0.0; }));
  EXPECT_EQ(driver->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, DriverSerial,
                         testing::Values(SerialCase{"Rtu", "rtu", 1, false},
                                         SerialCase{"Ascii", "ascii", 2, false},
                                         SerialCase{"RtuNoSysMessage", "rtu", 1, true}),
                         [](const testing::TestParamInfo<SerialCase>& param_info) {
                           return std::string(param_info.param.what);
                         });

// brumet given the name in capitals (PLANT.RT3 beside plant.rt3, as engineers from the
// original platform write it) runs on the lower-cased file and says which it loaded.
TEST_F(DriverEndToEnd, NameInCapitalsRunsOnTheLowerCasedFile) {
  Device device = StartDevice("tcp", "127.0.0.1:0", {"--holding", "0:42"});
  MODBUSConf conf;
  conf.Protocol = 0;
  conf.NetworkPort = device.port;
  conf.ScanInterval = 100;
  conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 700);
  const std::string file = SaveConfig(conf, "plant.rt3");
  const std::string name = dir_.Path("PLANT.RT3");
  auto driver = StartDriver(name);
  ASSERT_TRUE(WaitFor([&] { return Point(700).value == 42.0; })) << driver->Errors();
  EXPECT_EQ(driver->Stop(), 0);
  EXPECT_THAT(driver->Errors(), testing::HasSubstr("Modbus: Configuration " + name +
                                                   " does not exist: loading " + file + "\n"));
}

TEST_F(DriverEndToEnd, UnusableConfigurationEndsTheDriverAtOnce) {
  const struct {
    std::string file;
    std::string content;
    std::string message;
  } cases[] = {
      {"bad.rtu", "C1,9600,8,N,1\n; next\nx\n", "Modbus: Bad block at line 3 [x]\n"},
      {"stop.rtu", "C1,9600,8,N,3\n", "Modbus: Bad Stop Bits specification\n"},
      {"cut.rt3", std::string("\x02\x00\x00\x00\x03", 5), "Modbus: Cannot read configuration"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write(c.file, c.content);
    auto driver = StartDriver(path);
    EXPECT_EQ(driver->WaitExit(milliseconds(5000)), 1) << c.file;
    EXPECT_THAT(driver->Errors(), testing::HasSubstr(c.message)) << c.file;
  }
}

}  // namespace
