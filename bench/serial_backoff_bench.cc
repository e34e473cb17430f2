// What a silent slave costs the healthy one on a serial line once back-off is on. The
// driver runs its own scan loop in-process on Modbus RTU over a socat pty pair, against the
// fault device peer, with two read commands: slave 1 and slave 2. First both answer; then
// slave 2 never answers, with BackoffAfterFailures 3 and BackoffEvery 10. Each run reports
// the mean period between the healthy slave's value updates; the second counts only the
// periods that follow a cycle that did not retry the silent slave (a retry costs its
// two time-outs, which back-off only makes rarer). Prints the ratio of the two periods.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "driver/app.h"
#include "driver/driver.h"
#include "driver/point_database.h"
#include "tests/support/child_process.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kComPort = 3;
constexpr int kScanIntervalMs = 200;
constexpr int kDefaultCycles = 40;
constexpr driver::BackoffSettings kBackoff{.after_failures = 3, .every = 10};

// The process's point database, watched: the time of each of the healthy slave's value
// writes and the cycles in which the silent slave's read was tried (it marks its point
// failed). A cycle reads the event queue head once; the first read is the start-up's.
class WatchedPoints final : public driver::PointDatabase {
 public:
  WatchedPoints(int healthy_point, int silent_point, int cycles)
      : healthy_point_(healthy_point), silent_point_(silent_point), cycles_(cycles) {}

  int InitDriverClient(int kind, int reserved) override {
    return real_.InitDriverClient(kind, reserved);
  }
  void WritePointValue(int point, float value) override {
    if (point == healthy_point_ && cycle > 0) updates[cycle] = SteadyClock::now();
    real_.WritePointValue(point, value);
  }
  double ReadPointValue(int point) override { return real_.ReadPointValue(point); }
  void WritePointText(int point, const char* text) override { real_.WritePointText(point, text); }
  void GetPointDescriptor(int point, char* buffer) override {
    real_.GetPointDescriptor(point, buffer);
  }
  void GetPointTag(int point, char* buffer) override { real_.GetPointTag(point, buffer); }
  void GetPointUnits(int point, char* buffer) override { real_.GetPointUnits(point, buffer); }
  void SetPointStatus(int point, int status) override {
    if (point == silent_point_ && cycle > 0) silent_tried[cycle] = true;
    real_.SetPointStatus(point, status);
  }
  int GetPointStatus(int point) override { return real_.GetPointStatus(point); }
  unsigned char GetPointAlarmState(int point) override { return real_.GetPointAlarmState(point); }
  void SignalEndOfScan() override { real_.SignalEndOfScan(); }
  void WaitMilliseconds(int ms) override { real_.WaitMilliseconds(ms); }
  int FirstWriteRequest() override { return real_.FirstWriteRequest(); }
  int NextWriteRequest(int point) override { return real_.NextWriteRequest(point); }
  void ReportWriteResult(int point, bool delivered) override {
    real_.ReportWriteResult(point, delivered);
  }
  void PostSystemMessage(const char* text) override { real_.PostSystemMessage(text); }
  int GetEventQueueHead() override {
    if (started_) ++cycle;
    started_ = true;
    return real_.GetEventQueueHead();
  }
  void ReadEventQueueEntry(int position, void* record) override {
    real_.ReadEventQueueEntry(position, record);
  }
  void PublishDeviceStatistics(std::span<const DeviceStatistics> devices) override {
    real_.PublishDeviceStatistics(devices);
  }
  int TerminationRequested() override {
    return cycle >= cycles_ ? 1 : real_.TerminationRequested();
  }

  int cycle = 0;
  std::map<int, SteadyClock::time_point> updates;
  std::map<int, bool> silent_tried;

 private:
  driver::PointDatabase& real_ = driver::VomrelPoints();
  const int healthy_point_;
  const int silent_point_;
  const int cycles_;
  bool started_ = false;
};

MOD_COMMAND HoldingRead(int slave, int point) {
  MOD_COMMAND c;
  c.Address = std::to_string(slave);
  c.Function = ReadHoldingRegister;
  c.Register = "1";
  c.Count = 2;
  c.DatabasePoint = point;
  return c;
}

struct Periods {
  double mean_ms = 0;
  int counted = 0;
  int retries = 0;
};

// One run of the driver's loop for `cycles` cycles; `run` numbers the run, so that each
// claims points of its own in the one database.
Periods RunDriver(const test_support::TestEnvironment& env, int run, bool silent, int cycles) {
  test_support::PtyPair line(kComPort);
  std::vector<std::string> argv = {"/usr/bin/python3", test_support::PeerScript("fault_device.py"),
                                   "--device",         line.device_end().string(),
                                   "--fault",          "none"};
  if (silent) argv.insert(argv.end(), {"--silent-slave", "2"});
  test_support::ChildProcess device(argv);
  if (!test_support::WaitForReady(device)) {
    throw std::runtime_error("fault device did not start: " + device.Errors());
  }

  const int healthy_point = 1000 * run + 1;
  const int silent_point = 1000 * run + 501;
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = kComPort;
  conf.BaudIndex = 5;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = kScanIntervalMs;
  conf.Commands[0] = HoldingRead(1, healthy_point);
  conf.Commands[1] = HoldingRead(2, silent_point);
  const std::string path = env.Path("line" + std::to_string(run) + ".rt3");
  conf.Save(path);

  WatchedPoints points(healthy_point, silent_point, cycles);
  ModbusMainProtocol engine(driver::DriverEngineServices());
  driver::ModbusDriver driver(engine, {.backoff = kBackoff}, points, driver::MonotonicClock());
  if (driver.Main(path.c_str()) != 0) throw std::runtime_error("the driver refused its start");

  // The first cycles settle (and, with the silent slave, count its first failures).
  const int first_counted = static_cast<int>(kBackoff.after_failures) + 2;
  Periods result;
  double total_ms = 0;
  for (const auto& [cycle, tried] : points.silent_tried) result.retries += tried ? 1 : 0;
  for (int cycle = first_counted; cycle <= points.cycle; ++cycle) {
    if (points.silent_tried[cycle - 1]) continue;
    auto now = points.updates.find(cycle);
    auto before = points.updates.find(cycle - 1);
    if (now == points.updates.end() || before == points.updates.end()) {
      throw std::runtime_error("the healthy slave missed cycle " + std::to_string(cycle));
    }
    total_ms += std::chrono::duration<double, std::milli>(now->second - before->second).count();
    ++result.counted;
  }
  if (result.counted == 0) throw std::runtime_error("no period to count");
  result.mean_ms = total_ms / result.counted;
  return result;
}

}  // namespace

// serial_backoff_bench [CYCLES]: cycles of each run (at least 20).
int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : kDefaultCycles;
  if (cycles < 20) {
    std::fprintf(stderr, "usage: serial_backoff_bench [CYCLES]  (CYCLES at least 20)\n");
    return 2;
  }
  try {
    const test_support::TestEnvironment env;
    const Periods healthy = RunDriver(env, 1, false, cycles);
    const Periods backoff = RunDriver(env, 2, true, cycles);
    std::printf("ScanInterval %d ms, %d cycles a run, BackoffAfterFailures %u, BackoffEvery %u\n",
                kScanIntervalMs, cycles, kBackoff.after_failures, kBackoff.every);
    std::printf("both slaves answer:      healthy slave's period %8.1f ms  (%d periods)\n",
                healthy.mean_ms, healthy.counted);
    std::printf(
        "slave 2 silent, back-off: healthy slave's period %8.1f ms  (%d periods between "
        "retries; %d cycles tried slave 2)\n",
        backoff.mean_ms, backoff.counted, backoff.retries);
    std::printf("ratio %.3f (target at most 1.10)\n", backoff.mean_ms / healthy.mean_ms);
    return backoff.mean_ms / healthy.mean_ms <= 1.10 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serial_backoff_bench: %s\n", e.what());
    return 1;
  }
}
