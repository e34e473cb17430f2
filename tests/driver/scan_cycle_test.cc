// The scan loop's pacing against a fake clock and a fake point database: the cycle's work
// is a number of milliseconds the fake clock moves on, and every pause moves it as well, so
// the schedule is exact and the tests take no wall-clock time.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/modbus_conf.h"
#include "driver/driver.h"
#include "driver/point_database.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/support/temp_folder.h"

namespace {

class FakeClock final : public driver::Clock {
 public:
  uint32_t TickCountMs() override { return now; }
  uint32_t now = 0xFFFFF000u;  // close to the wrap of the 32-bit counter
};

// Points in memory. A cycle reads the event queue head once (the alarm phase): the fake
// notes the time of each as a cycle start, moves the clock by the cycle's work, and asks
// the driver to stop after `cycles` cycles.
class FakePoints final : public driver::PointDatabase {
 public:
  FakePoints(FakeClock& clock, uint32_t work_ms, int cycles)
      : clock_(clock), work_ms_(work_ms), cycles_(cycles) {}

  int InitDriverClient(int, int) override { return 0; }
  void WritePointValue(int point, float value) override { values[point].push_back(value); }
  double ReadPointValue(int) override { return 0.0; }
  void WritePointText(int, const char*) override {}
  void GetPointDescriptor(int, char* buffer) override { buffer[0] = '\0'; }
  void GetPointTag(int, char* buffer) override { buffer[0] = '\0'; }
  void GetPointUnits(int, char* buffer) override { buffer[0] = '\0'; }
  void SetPointStatus(int point, int status) override { statuses[point] = status; }
  int GetPointStatus(int point) override { return statuses[point]; }
  unsigned char GetPointAlarmState(int) override { return 0; }
  void SignalEndOfScan() override { ++ends_of_scan; }
  void WaitMilliseconds(int ms) override {
    waits.push_back(ms);
    clock_.now += static_cast<uint32_t>(ms);
  }
  int FirstWriteRequest() override { return 0; }
  int NextWriteRequest(int) override { return 0; }
  void PostSystemMessage(const char* text) override { messages.emplace_back(text); }
  int GetEventQueueHead() override {
    if (started_) {
      cycle_starts.push_back(clock_.now);
      clock_.now += work_ms_;
    }
    started_ = true;  // the first call is the start-up's
    return 0;
  }
  void ReadEventQueueEntry(int, void*) override {}
  int TerminationRequested() override {
    return static_cast<int>(cycle_starts.size()) >= cycles_ ? 1 : 0;
  }
  void PublishDeviceStatistics(std::span<const DeviceStatistics>) override {}

  std::map<int, std::vector<float>> values;
  std::map<int, int> statuses;
  std::vector<int> waits;
  std::vector<std::string> messages;
  std::vector<uint32_t> cycle_starts;
  int ends_of_scan = 0;

 private:
  FakeClock& clock_;
  const uint32_t work_ms_;
  const int cycles_;
  bool started_ = false;
};

struct PacingCase {
  const char* what;
  int scan_interval_ms;
  uint32_t work_ms;
  double min_period_ms;
  double max_period_ms;
  uint32_t period_ms;       // every period after the first
  float scan_period_point;  // the cycle time each cycle writes
};

class ScanPacing : public testing::TestWithParam<PacingCase> {};

// A configuration without commands: each cycle's read phase finds nothing to read and
// waits 20 ms, and the cycle's own work is the fake's.
TEST_P(ScanPacing, CyclesStartOnSchedule) {
  const PacingCase& c = GetParam();
  test_support::TempFolder dir;
  MODBUSConf conf;
  conf.ScanInterval = c.scan_interval_ms;
  conf.ScanPeriodPoint = 900;
  conf.SignalEOS = 1;
  const std::string path = dir.Path("plant.rt3");
  conf.Save(path);

  FakeClock clock;
  FakePoints points(clock, c.work_ms, 6);
  ModbusMainProtocol engine;
  driver::ModbusDriver driver(engine, false, points, clock);
  ASSERT_EQ(driver.Main(path.c_str()), 0);

  ASSERT_EQ(points.cycle_starts.size(), 6u);
  for (std::size_t i = 2; i < points.cycle_starts.size(); ++i) {
    // Tick arithmetic wraps; the period is the unsigned difference.
    const uint32_t period = points.cycle_starts[i] - points.cycle_starts[i - 1];
    EXPECT_GE(period, c.min_period_ms) << "cycle " << i;
    EXPECT_LE(period, c.max_period_ms) << "cycle " << i;
    EXPECT_EQ(period, c.period_ms) << "cycle " << i;
  }
  EXPECT_EQ(points.values[900], std::vector<float>(6, c.scan_period_point));
  EXPECT_EQ(points.ends_of_scan, 6);
  // No single pause is longer than 100 ms, so that a stop is seen soon.
  for (const int wait : points.waits) EXPECT_LE(wait, 100);
  EXPECT_TRUE(points.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Schedules, ScanPacing,
                         testing::Values(PacingCase{"Fits", 1000, 0, 900, 1100, 1000, 20.0f},
                                         // 420 ms of work in a 300 ms period: the next cycle starts
                                         // after the loop's 50 ms pause.
                                         PacingCase{"Overruns", 300, 400, 430, 560, 470, 420.0f}),
                         [](const testing::TestParamInfo<PacingCase>& param_info) {
                           return std::string(param_info.param.what);
                         });

}  // namespace
