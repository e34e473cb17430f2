// The read phase with the devices read one after another and with every Modbus TCP device
// at once comes to the same: each case runs one plant in both modes, cycle by cycle side by
// side, against real peers on loopback, and compares everything the two drivers left: every
// value written to every point in order (fail points and the global fail point among them),
// the point statuses, the system messages in order, the device statistics each scan
// published, and the communication state. A few points of each case are checked against what
// the plant must show as well, so that two drivers wrong alike do not pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "driver/dead_device_backoff.h"
#include "driver/driver.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/driver/driver_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using driver::BackoffSettings;
using driver_fakes::FakeClock;

// The plant's hosts, each at its own loopback address and all on one port.
enum Host : int {
  kHealthy,   // a pymodbus device that answers at once
  kSlow,      // a pymodbus device that answers each request after 100 ms
  kSilent,    // a listening socket that takes connections and never answers
  kHanging,   // a listening socket whose full accept queue leaves every connect hanging
  kRefused,   // nothing listens: connects are refused
  kFlapping,  // a pymodbus device that the case's schedule stops, continues, kills and restarts
  kHosts
};
constexpr std::array<const char*, kHosts> kAddresses = {"127.0.0.41", "127.0.0.42", "127.0.0.43",
                                                        "127.0.0.44", "127.0.0.45", "127.0.0.46"};

// Holding register r (protocol address) of each pymodbus host holds base + r, so that a
// value tells which host it came from.
constexpr std::array<int, kHosts> kHoldingBase = {100, 200, 0, 0, 0, 300};
constexpr int kDeviceRegisters = 40;

constexpr int kGlobalFailPoint = 990;

struct Row {
  Host host;
  int32_t reference;  // 1-based; past the device's 1000 registers it answers exception 2
  int32_t count;
  int32_t point;
  int32_t fail_point;
  int32_t kind = ReadHoldingRegister;
};

struct ModesCase {
  const char* what;
  std::vector<Row> rows;
  BackoffSettings backoff;
  int cycles;
  // The flapping host per cycle: '+' answers, 's' stopped (takes connections, answers
  // nothing), '-' gone (connects refused). Empty: the plant has none.
  std::string flapping;
  // Points and the last value both drivers must have left on them.
  std::vector<std::pair<int, float>> last_values;
  // Points both drivers must have left failed.
  std::vector<int> failed;
  // The cycle (from 1) before which the first write row's point gets a setpoint of 77; 0:
  // none.
  int setpoint_cycle = 0;
};

void PrintTo(const ModesCase& c, std::ostream* os) {
  *os << c.what;
}

// The fake points, keeping also what each scan published of the device statistics (without
// times, which are the wall clock's).
class ComparedPoints final : public driver_fakes::FakePoints {
 public:
  explicit ComparedPoints(FakeClock& clock) : driver_fakes::FakePoints(clock) {}

  void PublishDeviceStatistics(std::span<const DeviceStatistics> devices) override {
    std::string scan;
    for (const DeviceStatistics& d : devices) {
      scan += std::string(d.device) + " unit " + std::to_string(d.unit) + ": " +
              std::to_string(d.requests) + " requests, " + std::to_string(d.good) + " good, " +
              std::to_string(d.timeouts) + " time-outs, " + std::to_string(d.exceptions) +
              " exceptions, " + std::to_string(d.errors) + " errors, last \"" + d.last_error +
              "\"; ";
    }
    published.push_back(scan);
  }

  std::vector<std::string> published;
};

// A driver on its own fakes and engine, started on the plant as PPMain starts it; its cycles
// are run one at a time.
class ModeRun {
 public:
  ModeRun(const std::string& config, BackoffSettings backoff, bool concurrent)
      : points_(clock_),
        driver_(engine_, {.concurrent_devices = concurrent, .backoff = backoff}, points_, clock_) {
    EXPECT_TRUE(driver_.Configure(config.c_str()));
    driver_.OpenChannels();
    driver_.ClaimPoints();
    driver_.PrepareTextSlots();
  }
  void Cycle() { driver_.RunCycle(); }
  void SetPoint(int point, double value) {
    points_.setpoints[point] = value;
    points_.write_requests.insert(point);
  }
  const ComparedPoints& points() const { return points_; }
  int CommunicationState() const { return driver_.CommunicationState(); }

 private:
  FakeClock clock_;
  ComparedPoints points_;
  ModbusMainProtocol engine_;
  driver::ModbusDriver driver_;
};

class ReadModes : public testing::TestWithParam<ModesCase> {
 protected:
  // The hosts the case's rows name, the healthy one always: its free port is the plant's.
  void StartHosts(const ModesCase& c) {
    StartDevice(kHealthy, 0);
    port_ = devices_[kHealthy]->port;
    for (const Row& row : c.rows) {
      switch (row.host) {
        case kSlow:
          if (!devices_[kSlow]) StartDevice(kSlow, port_, {"--delay-ms", "100"});
          break;
        case kSilent:
          if (!silent_)
            silent_ = std::make_unique<test_support::SilentListener>(kAddresses[kSilent], port_);
          break;
        case kHanging:
          if (!hanging_) {
            hanging_ = std::make_unique<test_support::HangingListener>(kAddresses[kHanging], port_);
          }
          break;
        default:
          break;
      }
    }
  }

  void StartDevice(Host host, int port, std::vector<std::string> options = {}) {
    std::string holding = "0:";
    for (int r = 0; r < kDeviceRegisters; ++r) {
      holding += (r > 0 ? "," : "") + std::to_string(kHoldingBase[host] + r);
    }
    options.insert(options.end(), {"--holding", holding});
    devices_[host].reset();
    devices_[host] = std::make_unique<test_support::DriverDevice>(test_support::StartDriverDevice(
        "tcp", std::string(kAddresses[host]) + ":" + std::to_string(port), "", options));
  }

  // Brings the flapping host to the state the schedule gives it: answering, stopped by
  // SIGSTOP (the kernel still takes connections for it) or gone.
  void SetFlapping(char state) {
    if (state == flapping_state_) return;
    if (flapping_state_ == 's') devices_[kFlapping]->process->Signal(SIGCONT);
    if (state == '-') {
      devices_[kFlapping].reset();
    } else {
      if (flapping_state_ == '-') StartDevice(kFlapping, port_);
      if (state == 's') devices_[kFlapping]->process->Signal(SIGSTOP);
    }
    flapping_state_ = state;
  }

  MODBUSConf Plant(const ModesCase& c) const {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port_;
    conf.ScanInterval = 100;
    conf.FailPoint = kGlobalFailPoint;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      conf.Commands[i] = test_support::TcpCommand(kAddresses[row.host], 1, row.kind, row.reference,
                                                  row.count, row.point, row.fail_point);
    }
    return conf;
  }

  std::array<std::unique_ptr<test_support::DriverDevice>, kHosts> devices_;
  std::unique_ptr<test_support::SilentListener> silent_;
  std::unique_ptr<test_support::HangingListener> hanging_;
  int port_ = 0;
  char flapping_state_ = '-';
};

bool HasFailedBit(const ComparedPoints& points, int point) {
  const auto status = points.statuses.find(point);
  return status != points.statuses.end() && (status->second & kPointStatusFailed) != 0;
}

float LastValue(const ComparedPoints& points, int point) {
  const auto values = points.values.find(point);
  return values == points.values.end() || values->second.empty() ? -1.0f : values->second.back();
}

TEST_P(ReadModes, BothModesLeaveTheSameResults) {
  const ModesCase& c = GetParam();
  StartHosts(c);
  if (!c.flapping.empty()) SetFlapping(c.flapping[0]);
  test_support::TempFolder folder;
  const std::string config = folder.Path("plant.rt3");
  Plant(c).Save(config);
  testing::internal::CaptureStderr();  // the failed opens' causes
  {
    // The two drivers start one after the other: each may wait out a hanging connect.
    ModeRun one_after_another(config, c.backoff, false);
    ModeRun at_once(config, c.backoff, true);
    for (int cycle = 0; cycle < c.cycles; ++cycle) {
      if (!c.flapping.empty()) SetFlapping(c.flapping[static_cast<std::size_t>(cycle)]);
      if (cycle + 1 == c.setpoint_cycle) {
        const auto write = std::find_if(c.rows.begin(), c.rows.end(), [](const Row& row) {
          return row.kind != ReadHoldingRegister;
        });
        ASSERT_NE(write, c.rows.end());
        one_after_another.SetPoint(write->point, 77);
        at_once.SetPoint(write->point, 77);
      }
      // Side by side, so that the case waits out each time-out once.
      std::thread beside([&] { at_once.Cycle(); });
      one_after_another.Cycle();
      beside.join();
    }
    const ComparedPoints& expected = one_after_another.points();
    const ComparedPoints& actual = at_once.points();
    EXPECT_EQ(actual.values, expected.values);
    EXPECT_EQ(actual.texts, expected.texts);
    EXPECT_EQ(actual.statuses, expected.statuses);
    EXPECT_EQ(actual.messages, expected.messages);
    EXPECT_EQ(actual.published, expected.published);
    EXPECT_EQ(actual.write_results, expected.write_results);
    EXPECT_EQ(at_once.CommunicationState(), one_after_another.CommunicationState());
    for (const ComparedPoints* points : {&expected, &actual}) {
      SCOPED_TRACE(points == &expected ? "one after another" : "at once");
      for (const auto& [point, value] : c.last_values) {
        EXPECT_EQ(LastValue(*points, point), value) << "point " << point;
      }
      for (const int point : c.failed) EXPECT_TRUE(HasFailedBit(*points, point)) << point;
      // The device took the setpoint.
      if (c.setpoint_cycle > 0) {
        EXPECT_EQ(points->write_results.size(), 1u);
        for (const auto& [point, delivered] : points->write_results)
          EXPECT_TRUE(delivered) << point;
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

// Fail points 500 to 599, the points below them.
INSTANTIATE_TEST_SUITE_P(
    Plants, ReadModes,
    testing::Values(
        // A fail point shared by devices that do not answer and one that does ends at 0.0
        // when the answering device's row comes last; the devices that do not answer are
        // told in row order. The second cycle waits out both.
        ModesCase{
            "SilentHangingAndHealthyShareAFailPoint",
            {{kSilent, 1, 2, 100, 500}, {kHanging, 1, 2, 110, 500}, {kHealthy, 1, 2, 120, 500}},
            {1, 10},
            2,
            "",
            {{500, 0.0f}, {120, 100.0f}, {121, 101.0f}},
            {100, 101, 110, 111}},
        // Two rows reading into one point: the later row's value stays, whichever device
        // answers first.
        ModesCase{"TwoRowsReadIntoOnePoint",
                  {{kSlow, 1, 2, 200, 0},
                   {kHealthy, 1, 2, 200, 0},
                   {kHealthy, 11, 1, 210, 0},
                   {kSlow, 11, 1, 210, 0}},
                  {},
                  2,
                  "",
                  {{200, 100.0f}, {201, 101.0f}, {210, 210.0f}},
                  {}},
        // An exception reply after a slow read, and an answering device after it on the
        // same fail point.
        ModesCase{"ExceptionReplyAndHealthyShareAFailPoint",
                  {{kSlow, 1, 1, 300, 0}, {kSlow, 2001, 1, 310, 510}, {kHealthy, 1, 1, 320, 510}},
                  {},
                  2,
                  "",
                  {{300, 200.0f}, {510, 0.0f}, {320, 100.0f}},
                  {310}},
        // A host whose connects hang, with two reads: one connect in each cycle it is tried,
        // and both reads fail for want of a channel, with the connect's cause.
        ModesCase{
            "HangingHostWithTwoReads",
            {{kHanging, 1, 1, 400, 520}, {kHanging, 3, 1, 410, 521}, {kHealthy, 1, 1, 420, 0}},
            {1, 3},
            4,
            "",
            {{520, 1.0f}, {521, 1.0f}, {420, 100.0f}},
            {400, 410}},
        // A host that refuses connections, with and without back-off.
        ModesCase{
            "RefusedHostWithTwoReads",
            {{kRefused, 1, 1, 450, 530}, {kRefused, 3, 1, 460, 530}, {kHealthy, 1, 1, 470, 530}},
            {},
            3,
            "",
            {{530, 0.0f}, {470, 100.0f}},
            {450, 460}},
        ModesCase{
            "RefusedHostWithTwoReadsAndBackoff",
            {{kRefused, 1, 1, 450, 530}, {kRefused, 3, 1, 460, 530}, {kHealthy, 1, 1, 470, 530}},
            {1, 2},
            4,
            "",
            {{530, 0.0f}, {470, 100.0f}},
            {450, 460}},
        // A device that answers every other cycle and keeps its connection between.
        ModesCase{"DeviceAnsweringEveryOtherCycle",
                  {{kFlapping, 1, 2, 600, 540}, {kHealthy, 1, 1, 610, 0}},
                  {},
                  4,
                  "+s+s",
                  {{600, 300.0f}, {601, 301.0f}, {540, 1.0f}},
                  {600, 601}},
        // A device that goes away while it is waited out and is back when it is tried again:
        // its channel opens in that cycle, and it is read in the next.
        ModesCase{"DeviceBackWhileWaitedOut",
                  {{kFlapping, 1, 2, 600, 540}, {kHealthy, 1, 1, 610, 0}},
                  {1, 2},
                  6,
                  "+-++++",
                  {{600, 300.0f}, {601, 301.0f}, {540, 0.0f}},
                  {}},
        // A setpoint for a device that is back while it is waited out: the write opens its
        // channel and is taken, which ends the wait; the same cycle reads it.
        ModesCase{"SetpointEndsTheWait",
                  {{kFlapping, 1, 2, 600, 540},
                   {kFlapping, 11, 1, 620, 0, PresetSingleRegister},
                   {kHealthy, 1, 1, 610, 0}},
                  {1, 10},
                  3,
                  "+-+",
                  {{600, 300.0f}, {601, 301.0f}, {540, 0.0f}},
                  {},
                  3}),
    [](const testing::TestParamInfo<ModesCase>& param_info) {
      return std::string(param_info.param.what);
    });

}  // namespace
