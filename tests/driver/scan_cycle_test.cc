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
#include "tests/driver/driver_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using driver_fakes::FakeClock;

// A cycle reads the event queue head once (the alarm phase): these points note the time of
// each as a cycle start, move the clock by the cycle's work, and ask the driver to stop after
// `cycles` cycles.
class FakePoints final : public driver_fakes::FakePoints {
 public:
  FakePoints(FakeClock& clock, uint32_t work_ms, int cycles)
      : driver_fakes::FakePoints(clock), work_ms_(work_ms), cycles_(cycles) {}

  int GetEventQueueHead() override {
    if (started_) {
      cycle_starts.push_back(clock_.now);
      clock_.now += work_ms_;
    }
    started_ = true;  // the first call is the start-up's
    return 0;
  }
  int TerminationRequested() override {
    return static_cast<int>(cycle_starts.size()) >= cycles_ ? 1 : 0;
  }

  std::vector<uint32_t> cycle_starts;

 private:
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
  driver::ModbusDriver driver(engine, {}, points, clock);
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
