// The phases of a scan cycle on a fake clock and a fake point database, against a pymodbus
// device on loopback: fail points, the communication state and its global fail point and
// message, write requests, point texts and alarm statuses. Each test runs single cycles and
// looks at every value the driver wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "driver/driver.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/driver/driver_fakes.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using driver_fakes::FakeClock;
using driver_fakes::FakePoints;
using test_support::ModbusPeer;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

constexpr int kGlobalFailPoint = 60;
// Addresses on loopback: the device, and one where nothing listens (refused at once).
constexpr const char* kDevice = "127.0.0.1";
constexpr const char* kNoDevice = "127.0.0.2";

MOD_COMMAND Command(int32_t kind, const std::string& address, const std::string& reg, int32_t count,
                    int32_t point, int32_t fail_point) {
  MOD_COMMAND row;
  row.Address = address;
  row.SlaveID = 1;
  row.Function = kind;
  row.Register = reg;
  row.Count = count;
  row.DatabasePoint = point;
  row.FailPoint = fail_point;
  return row;
}

bool Failed(FakePoints& points, int point) {
  return (points.GetPointStatus(point) & kPointStatusFailed) != 0;
}

// A driver on the fakes, started as PPMain starts it but without entering the loop; the
// engine's pause between attempts moves the fake clock.
class ScanPhases : public testing::Test {
 protected:
  // One device for the suite, started by the first test that needs it.
  static ModbusPeer& Device() {
    if (!device_) {
      device_ = std::make_unique<ModbusPeer>(test_support::PeerKind::kPymodbus,
                                             test_support::PeerFraming::kTcp);
    }
    return *device_;
  }
  static void TearDownTestSuite() { device_.reset(); }

  void Start(MODBUSConf& conf, bool no_sys_message = false) {
    const std::string path = dir_.Path("plant.rt3");
    conf.Save(path);
    driver_ = std::make_unique<driver::ModbusDriver>(
        engine_,
        driver::DriverOptions{
            .no_sys_message = no_sys_message, .concurrent_devices = false, .backoff = {}},
        points_, clock_);
    ASSERT_TRUE(driver_->Configure(path.c_str()));
    driver_->OpenChannels();
    driver_->ClaimPoints();
    driver_->PrepareTextSlots();
    // Only what the cycles set counts.
    points_.statuses.clear();
  }

  MODBUSConf TcpConf() const {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = Device().port();
    conf.FailPoint = kGlobalFailPoint;
    return conf;
  }

  // The device's holding registers from protocol address `first` on.
  static std::vector<int> Holding(int first, int count) {
    const auto tables = Device().Tables();
    std::vector<int> registers;
    for (int a = first; a < first + count; ++a)
      registers.push_back(tables["holding_registers"][a].get<int>());
    return registers;
  }

  static std::unique_ptr<ModbusPeer> device_;
  test_support::TempFolder dir_;
  FakeClock clock_;
  FakePoints points_{clock_};
  ModbusMainProtocol engine_{
      {.FindVirtualCom = {}, .Pause = [this](int ms) { clock_.now += static_cast<uint32_t>(ms); }}};
  std::unique_ptr<driver::ModbusDriver> driver_;
};

std::unique_ptr<ModbusPeer> ScanPhases::device_;

// Modbus TCP: a read's own fail point follows each read; the global fail point goes to 1 when
// a phase fails everywhere and back to 0 at the first success after it, and is not written
// while the state holds. A write's fail point follows the write.
TEST_F(ScanPhases, TcpFailPointsFollowTheirCommandsAndTheGlobalOneTheState) {
  MODBUSConf conf = TcpConf();
  conf.Commands[0] = Command(ReadHoldingRegister, kDevice, "1", 2, 100, 50);
  conf.Commands[1] = Command(ReadHoldingRegister, kNoDevice, "1", 1, 200, 51);
  conf.Commands[2] = Command(PresetSingleRegister, kNoDevice, "11", 1, 300, 52);
  conf.Commands[3] = Command(PresetSingleRegister, kDevice, "11", 1, 310, 53);
  testing::internal::CaptureStderr();  // the failed opens' causes
  Start(conf);

  driver_->RunCycle();
  EXPECT_THAT(points_.values[100], ElementsAre(1000.0f));
  EXPECT_THAT(points_.values[101], ElementsAre(1001.0f));
  EXPECT_THAT(points_.values[50], ElementsAre(0.0f));
  EXPECT_THAT(points_.values[51], ElementsAre(1.0f));
  EXPECT_FALSE(Failed(points_, 100));
  EXPECT_TRUE(Failed(points_, 200));
  // One read succeeded: the phase succeeded, and the run's first success clears what an
  // earlier run may have left on the global fail point.
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f));
  EXPECT_EQ(driver_->CommunicationState(), 1);

  // A write request to the absent device fails the write phase; the read phase after it
  // succeeds on the device.
  points_.setpoints[300] = 77;
  points_.write_requests = {300};
  driver_->RunCycle();
  EXPECT_THAT(points_.values[52], ElementsAre(1.0f));
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(driver_->CommunicationState(), 1);

  points_.setpoints[310] = 1234.9;
  points_.write_requests = {310};
  driver_->RunCycle();
  EXPECT_THAT(points_.values[53], ElementsAre(0.0f));
  EXPECT_THAT(Holding(10, 1), ElementsAre(1234));
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f, 1.0f, 0.0f));
  EXPECT_THAT(points_.values[51], ElementsAre(1.0f, 1.0f, 1.0f));
  // The communication-failure message is the serial line's; the absent device is told once,
  // and so is the write it did not take.
  const std::string absent = std::string(kNoDevice) + ":" + std::to_string(Device().port());
  ASSERT_EQ(points_.messages.size(), 2u);
  EXPECT_THAT(points_.messages[0], testing::StartsWith("Modbus: Device " + absent +
                                                       " unit 1 not answering: No channel: "));
  EXPECT_THAT(points_.messages[0], testing::HasSubstr("Connection refused"));
  EXPECT_THAT(points_.messages[1], testing::StartsWith("Modbus: Write of point 300 = 77 to " +
                                                       absent + " unit 1 failed: No channel: "));
  EXPECT_TRUE(Failed(points_, 300));
  EXPECT_FALSE(Failed(points_, 310));
  EXPECT_THAT(points_.write_results, ElementsAre(Pair(300, false), Pair(310, true)));
  testing::internal::GetCapturedStderr();
}

// Each write request sends the command that covers its point: a coil and a single register
// take the command's first point, a multiple write all of its points, each value truncated
// toward zero into 16 bits. A request no command covers sends nothing.
TEST_F(ScanPhases, WriteRequestsSendTheirCommandsValues) {
  MODBUSConf conf = TcpConf();
  conf.Commands[0] = Command(ForceSingleCoil, kDevice, "51", 1, 600, 0);
  conf.Commands[1] = Command(PresetSingleRegister, kDevice, "61", 1, 610, 0);
  conf.Commands[2] = Command(PresetMultipleRegisters, kDevice, "71", 3, 620, 0);
  Start(conf);
  points_.setpoints = {{600, 1.7}, {610, -2.5}, {620, 7.9}, {621, 65535.0}, {622, -32768.0}};
  points_.write_requests = {600, 610, 621, 999};
  driver_->RunCycle();
  EXPECT_EQ(Device().Tables()["coils"][50].get<int>(), 1);
  EXPECT_THAT(Holding(60, 1), ElementsAre(65534));
  EXPECT_THAT(Holding(70, 3), ElementsAre(7, 65535, 32768));
  EXPECT_EQ(driver_->CommunicationState(), 1);
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f));
  EXPECT_THAT(points_.messages, IsEmpty());
  EXPECT_THAT(points_.write_results,
              ElementsAre(Pair(600, true), Pair(610, true), Pair(621, true)));
}

// A write its device did not take because it did not answer waits to be sent again, for a
// bounded time, and is then given up with a word; an exception reply is the device's answer
// and is not sent again.
TEST_F(ScanPhases, WritesTheDeviceDidNotTakeWaitThenAreGivenUp) {
  MODBUSConf conf = TcpConf();
  conf.Commands[0] = Command(PresetSingleRegister, kNoDevice, "11", 1, 300, 0);
  // The device's holding registers end at address 199.
  conf.Commands[1] = Command(PresetSingleRegister, kDevice, "301", 1, 320, 0);
  testing::internal::CaptureStderr();
  Start(conf);
  points_.setpoints = {{300, 77}, {320, 5}};
  points_.write_requests = {300, 320};
  driver_->RunCycle();
  const std::string absent = std::string(kNoDevice) + ":" + std::to_string(Device().port());
  const std::string device = std::string(kDevice) + ":" + std::to_string(Device().port());
  ASSERT_EQ(points_.messages.size(), 4u) << testing::PrintToString(points_.messages);
  EXPECT_THAT(points_.messages[0],
              testing::MatchesRegex("Modbus: Write of point 300 = 77 to " + absent +
                                    " unit 1 failed: No channel: .*Connection refused; sent again "
                                    "once the device answers, for 300 s"));
  EXPECT_EQ(points_.messages[1], "Modbus: Write of point 320 = 5 to " + device +
                                     " unit 1 failed: Exception 2: Illegal Data Address "
                                     "exception response");
  EXPECT_THAT(points_.messages[2], testing::StartsWith("Modbus: Device " + absent));
  // A device that answers only with exceptions is not working either.
  EXPECT_EQ(points_.messages[3], "Modbus: Device " + device +
                                     " unit 1 not answering: Exception 2: Illegal Data Address "
                                     "exception response");
  EXPECT_THAT(points_.write_results, ElementsAre(Pair(300, false), Pair(320, false)));

  points_.messages.clear();
  for (int cycle = 0; cycle < 3; ++cycle) driver_->RunCycle();
  EXPECT_THAT(points_.messages, IsEmpty());
  clock_.now += 300000;
  driver_->RunCycle();
  driver_->RunCycle();
  EXPECT_THAT(points_.messages,
              ElementsAre("Modbus: Write of point 300 = 77 to " + absent +
                          " unit 1 given up: the device did not answer for 300 s"));
  EXPECT_TRUE(Failed(points_, 300));
  EXPECT_TRUE(Failed(points_, 320));
  EXPECT_EQ(points_.write_results.size(), 2u);
  testing::internal::GetCapturedStderr();
}

struct FitCase {
  int32_t kind;
  double value;
  int sent;  // what the device holds afterwards; -1: refused, nothing sent
};

// A value that does not fit what its command sends is never sent wrapped: the device keeps
// what it held, the point is marked failed and a message says why. The next value that fits
// is sent and ends the mark.
TEST_F(ScanPhases, ValuesThatDoNotFitAreRefusedUnsent) {
  MODBUSConf conf = TcpConf();
  conf.Commands[0] = Command(ForceSingleCoil, kDevice, "81", 1, 700, 0);
  conf.Commands[1] = Command(PresetSingleRegister, kDevice, "91", 1, 710, 0);
  conf.Commands[2] = Command(PresetMultipleRegisters, kDevice, "96", 2, 720, 0);
  Start(conf);
  const FitCase cases[] = {
      {ForceSingleCoil, 2, -1},
      {ForceSingleCoil, -1, -1},
      {ForceSingleCoil, 1.9, 1},
      {PresetSingleRegister, 99999, -1},
      {PresetSingleRegister, 65535.9, 65535},
      {PresetSingleRegister, 65536, -1},
      {PresetSingleRegister, -1, 65535},
      {PresetSingleRegister, -32769, -1},
      {PresetSingleRegister, -32768, 32768},
      {PresetSingleRegister, std::nan(""), -1},
      {PresetMultipleRegisters, 1e10, -1},
      {PresetMultipleRegisters, 1234, 1234},
  };
  ModbusMainProtocol other;
  const Channel h = other.OpenTcp(kDevice, Device().port());
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value " << c.value);
    const bool coil = c.kind == ForceSingleCoil;
    const int point = coil ? 700 : c.kind == PresetSingleRegister ? 710 : 720;
    const int16_t address = coil ? 80 : c.kind == PresetSingleRegister ? 90 : 95;
    // What the device held before: a coil the opposite of what is sent, a register 4321.
    const int before = coil ? 0 : 4321;
    const auto reference = static_cast<int16_t>(address + 1);
    ASSERT_EQ(
        coil ? test_support::WriteSingle(other, h, wire::kCoil, 1, reference, before)
             : test_support::WriteSingle(other, h, wire::kHoldingRegister, 1, reference, before),
        TransferSuccess);
    points_.messages.clear();
    points_.write_results.clear();
    points_.setpoints[point] = c.value;
    points_.setpoints[721] = 5;
    points_.write_requests = {point};
    driver_->RunCycle();
    const int held = coil ? Device().Tables()["coils"][address].get<int>() : Holding(address, 1)[0];
    EXPECT_THAT(points_.write_results, ElementsAre(Pair(point, c.sent >= 0)));
    if (c.sent < 0) {
      EXPECT_EQ(held, before);
      EXPECT_TRUE(Failed(points_, point));
      ASSERT_EQ(points_.messages.size(), 1u);
      EXPECT_THAT(points_.messages[0],
                  testing::MatchesRegex("Modbus: Write of point " + std::to_string(point) +
                                        " = .* to 127\\.0\\.0\\.1:[0-9]+ unit 1 refused: point " +
                                        std::to_string(point) +
                                        " holds .* and a (coil|register) takes .*"));
    } else {
      EXPECT_EQ(held, c.sent);
      EXPECT_FALSE(Failed(points_, point));
      EXPECT_THAT(points_.messages, IsEmpty());
    }
  }
  EXPECT_THAT(Holding(95, 2), ElementsAre(1234, 5));
  // A refused value says nothing of the line: only the run's first success (a cycle without
  // reads) wrote the global fail point.
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f));
}

// A point text is sent when it differs from the text last sent, and only then; an event
// sends the alarm status of every point of the command that covers the event's point.
TEST_F(ScanPhases, TextsWhenChangedAndAlarmStatusesOnEvents) {
  MODBUSConf conf = TcpConf();
  conf.Commands[0] = Command(PresetFromDescriptor, kDevice, "21", 1, 400, 0);
  conf.Commands[1] = Command(PresetFromAlarmStatus, kDevice, "101", 3, 500, 54);
  Start(conf);
  const int text_registers = FindFunctionKind(PresetFromDescriptor)->text_registers;
  ASSERT_GE(text_registers, 2);
  std::vector<int> ab(static_cast<std::size_t>(text_registers), 0);
  ab[0] = 'A' | 'B' << 8;

  points_.descriptors[400] = "AB";
  driver_->RunCycle();
  EXPECT_EQ(Holding(20, text_registers), ab);

  // The same text again is not sent: a value put there since stays.
  ModbusMainProtocol other;
  const Channel h = other.OpenTcp(kDevice, Device().port());
  ASSERT_EQ(test_support::WriteSingle(other, h, wire::kHoldingRegister, 1, 21, 999),
            TransferSuccess);
  points_.alarm_states = {{500, 0x80}, {501, 0x20}, {502, 0x00}};
  points_.events = {501};
  driver_->RunCycle();
  EXPECT_THAT(Holding(20, 1), ElementsAre(999));
  EXPECT_THAT(Holding(100, 3), ElementsAre(2, 1, 0));
  EXPECT_THAT(points_.values[54], ElementsAre(0.0f));

  points_.descriptors[400] = "CD";
  driver_->RunCycle();
  EXPECT_THAT(Holding(20, 1), ElementsAre('C' | 'D' << 8));
  // No further event: the alarm statuses are not sent again.
  EXPECT_THAT(points_.values[54], ElementsAre(0.0f));
  EXPECT_THAT(points_.messages, IsEmpty());
}

struct ComFailCase {
  const char* what;
  bool no_sys_message;
  std::vector<std::string> messages;
};

void PrintTo(const ComFailCase& c, std::ostream* out) {
  *out << c.what;
}

class SerialComFail : public ScanPhases, public testing::WithParamInterface<ComFailCase> {};

// A serial line whose port does not open: every read fails in every cycle. The global fail
// point and the message come once for the run of failures; each read's own fail point and
// its points' failed bit come every time.
TEST_P(SerialComFail, ReportedOncePerRunOfFailures) {
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 200;  // no link and no /dev/ttyS199
  conf.BaudIndex = 3;
  conf.DataBitsIndex = 1;
  conf.FailPoint = kGlobalFailPoint;
  conf.Commands[0] = Command(ReadHoldingRegister, "17", "1", 2, 100, 50);
  testing::internal::CaptureStderr();
  Start(conf, GetParam().no_sys_message);
  for (int cycle = 0; cycle < 3; ++cycle) driver_->RunCycle();
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(1.0f));
  EXPECT_THAT(points_.values[50], ElementsAre(1.0f, 1.0f, 1.0f));
  EXPECT_TRUE(Failed(points_, 100));
  EXPECT_TRUE(Failed(points_, 101));
  EXPECT_EQ(points_.values.count(100), 0u);
  EXPECT_EQ(driver_->CommunicationState(), 0);
  EXPECT_EQ(points_.messages, GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SerialComFail,
    testing::Values(
        ComFailCase{"Posted",
                    false,
                    {"Modbus: Com fail on port 200",
                     "Modbus: Device \\\\.\\COM200 slave 17 not answering: No channel: "
                     "Port or socket open error: /dev/ttyS199: No such file or directory"}},
        ComFailCase{"NoSysMessage", true, {}}),
    [](const testing::TestParamInfo<ComFailCase>& param_info) {
      return std::string(param_info.param.what);
    });

// A serial line clears the global fail point on every successful read phase, where Modbus
// TCP clears it only after a failure; the read's values and fail point arrive every cycle.
TEST_F(ScanPhases, SerialSuccessClearsTheGlobalFailPointEveryCycle) {
  test_support::PtyPair line(7);
  ModbusPeer device(test_support::PeerKind::kPymodbus, test_support::PeerFraming::kRtu,
                    {.device = line.device_end(), .delay_first_ms = 0, .table_size = 0});
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 7;
  conf.BaudIndex = 4;
  conf.DataBitsIndex = 1;
  conf.FailPoint = kGlobalFailPoint;
  conf.Commands[0] = Command(ReadHoldingRegister, "17", "3", 2, 100, 50);
  Start(conf);
  for (int cycle = 0; cycle < 2; ++cycle) driver_->RunCycle();
  EXPECT_THAT(points_.values[100], ElementsAre(1002.0f, 1002.0f));
  EXPECT_THAT(points_.values[101], ElementsAre(1003.0f, 1003.0f));
  EXPECT_THAT(points_.values[50], ElementsAre(0.0f, 0.0f));
  EXPECT_THAT(points_.values[kGlobalFailPoint], ElementsAre(0.0f, 0.0f));
  EXPECT_THAT(points_.messages, IsEmpty());
}

// What a write command of each kind puts on the wire, written out apart from the kind
// table: the function code and the number of values of each request. The alarm statuses
// go one request per point.
struct WireCase {
  int32_t kind;
  int function;
  int values;
};
constexpr WireCase kWireCases[] = {
    {ForceSingleCoil, 5, 1},        {PresetSingleRegister, 6, 1}, {PresetMultipleRegisters, 16, 3},
    {PresetFromDescriptor, 16, 20}, {PresetFromTag, 16, 16},      {PresetFromUnits, 16, 4},
    {PresetFromAlarmStatus, 6, 1},
};

// Every write row of the kind table, each in the output phase that runs it, against a
// device that logs its requests: the function codes and addresses that reach it are the ones
// above. A row whose wire form changes, or a write row added without its line above, fails.
TEST_F(ScanPhases, EveryWriteKindSendsItsFunctionToItsAddress) {
  const std::string log = dir_.Path("requests.log");
  const test_support::DriverDevice device =
      test_support::StartDriverDevice("tcp", "127.0.0.1:0", log);
  MODBUSConf conf;
  conf.Protocol = 0;
  conf.NetworkPort = device.port;
  std::vector<test_support::LoggedWrite> expected;
  int entry = 0;
  for (int32_t kind = 0; kind < kFunctionKindCount; ++kind) {
    const FunctionKindInfo& row = *FindFunctionKind(kind);
    if (!row.is_write) continue;
    const auto wire_case = std::find_if(std::begin(kWireCases), std::end(kWireCases),
                                        [kind](const WireCase& c) { return c.kind == kind; });
    ASSERT_NE(wire_case, std::end(kWireCases)) << "write kind " << kind << " has no wire case";
    // Each command at its own addresses and points, 40 apart.
    const int address = 10 + 40 * entry;
    const int point = 100 + 10 * entry;
    const bool alarm = row.phase == DriverPhase::kAlarmStatus;
    const int count = kind == PresetMultipleRegisters || alarm ? 3 : 1;
    conf.Commands[static_cast<std::size_t>(entry)] =
        Command(kind, kDevice, std::to_string(address + 1), count, point, 0);
    for (int j = 0; j < (alarm ? count : 1); ++j) {
      expected.push_back({wire_case->function, address + j,
                          std::vector<int>(static_cast<std::size_t>(wire_case->values), 0)});
    }
    switch (row.phase) {
      case DriverPhase::kWriteRequest:
        points_.write_requests.insert(point);
        break;
      case DriverPhase::kPointText:
        points_.descriptors[point] = points_.tags[point] = points_.units[point] = "AB";
        break;
      case DriverPhase::kAlarmStatus:
        points_.events.push_back(point);
        break;
      case DriverPhase::kRead:
        FAIL() << "write kind " << kind << " runs in the read phase";
    }
    ++entry;
  }
  EXPECT_EQ(entry, static_cast<int>(std::size(kWireCases)));
  Start(conf);
  driver_->RunCycle();
  EXPECT_THAT(points_.messages, IsEmpty());
  // The values are what the fakes hold (zeros; the texts' "AB" in their first register),
  // which the other tests check; here only their number counts.
  std::vector<test_support::LoggedWrite> sent = test_support::LoggedWrites(log);
  for (test_support::LoggedWrite& write : sent)
    std::fill(write.values.begin(), write.values.end(), 0);
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
}

}  // namespace
