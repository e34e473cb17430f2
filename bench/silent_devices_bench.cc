// How long answering devices wait for their values while other devices never answer. The
// driver host runs the plug-in on thirteen Modbus/TCP devices at 127.0.0.1 to 127.0.0.13, one
// read command each, ScanInterval 1000 ms, on a real database file. Seven devices always
// answer (pymodbus slaves): six at once and one 300 ms after each request. Of the other six,
// in the rows with dead devices, three are silent (they take connections and never answer)
// and three unreachable (listening sockets whose accept queue the bench fills, so that every
// connect hangs, as to a host behind a firewall that drops it); in the all-answering rows
// they answer at once too. Each answering device logs the time of every read it serves; its
// update period is the gap between two reads of it, over a window after the start-up cycles.
// For each row the bench prints the answering devices' mean and longest period, the mean's
// ratio to the first row's (every device answering, one read after another), the scans of
// the window in which any answering device's point carried the failed bit 0x10, and the
// answering devices' failed requests as their statistics count them.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_registry.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr int kAnswering = 7;  // the last of them answers after 300 ms
constexpr int kSilent = 3;
constexpr int kUnreachable = 3;
constexpr int kDevices = kAnswering + kSilent + kUnreachable;
constexpr int kFirstPoint = 100;

struct Row {
  const char* name;
  bool dead;  // the silent and unreachable devices do not answer
  // DWORD values of the driver's registry key.
  std::vector<std::pair<std::string, uint32_t>> registry;
};

struct Result {
  double mean_period = 0;  // s
  double max_period = 0;   // s
  int scans = 0;           // scans ended in the window
  int failed_bit_scans = 0;
  int64_t failed_requests = 0;  // of the answering devices, the whole run
};

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Bench {
 public:
  Bench(const test_support::TestEnvironment& folder, int warm_up_s, int window_s)
      : folder_(folder), warm_up_s_(warm_up_s), window_s_(window_s) {
    devices_.resize(kDevices);
    for (int i = 0; i < kDevices; ++i) StartAnswering(i);
  }

  Result Run(const Row& row) {
    for (int i = kAnswering; i < kDevices; ++i) {
      if (!row.dead) {
        StartAnswering(i);
      } else if (i < kAnswering + kSilent) {
        StartSilent(i);
      } else {
        StartUnreachable(i);
      }
    }
    test_support::WriteDriverRegistry(folder_, row.registry);

    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port_;
    conf.ScanInterval = 1000;
    conf.SignalEOS = 1;  // each scan's end is counted, for the watch of the points below
    for (int i = 0; i < kDevices; ++i) {
      MOD_COMMAND& c = conf.Commands[static_cast<std::size_t>(i)];
      c.Address = Host(i);
      c.SlaveID = 1;
      c.Function = ReadHoldingRegister;
      c.Register = "1";
      c.Count = 1;
      c.DatabasePoint = Point(i);
    }
    const std::string config = folder_.Path("plant.rt3");
    conf.Save(config);

    Result result;
    const double start = MonotonicSeconds();
    const double from = start + warm_up_s_;
    const double to = from + window_s_;
    ChildProcess driver({test_support::BinFolder() + "/brumet", "Modbus", config});
    int slot = vomrel::kNoSlot;
    {
      // Every scan of the window, as its end is committed: the answering devices' points.
      const std::unique_ptr<vomrel::Store> store = vomrel::OpenStore(folder_.Path("vomrel.db"));
      int64_t scans = store->ScanCount();
      for (double now = MonotonicSeconds(); now < to; now = MonotonicSeconds()) {
        if (!store->WaitForChange(vomrel::Change::kScan, 100)) {
          std::this_thread::sleep_for(milliseconds(20));
        }
        const int64_t count = store->ScanCount();
        if (count == scans || MonotonicSeconds() < from) {
          scans = count;
          continue;
        }
        scans = count;
        ++result.scans;
        for (const vomrel::DriverSlot& held : store->ListSlots()) {
          if (held.pid == driver.pid()) slot = held.slot;
        }
        const std::vector<vomrel::PointState> points =
            store->ListPoints(Point(0), Point(kAnswering - 1));
        if (std::any_of(points.begin(), points.end(), [](const vomrel::PointState& p) {
              return (p.status & kPointStatusFailed) != 0;
            })) {
          ++result.failed_bit_scans;
        }
      }
    }
    if (driver.Stop(milliseconds(15000)) != 0) {
      throw std::runtime_error(std::string("driver failed: ") + driver.Errors());
    }
    const std::unique_ptr<vomrel::Store> store = vomrel::OpenStore(folder_.Path("vomrel.db"));
    // A freed slot keeps its driver's device rows: this row's are those of its driver's slot.
    for (const vomrel::DeviceRecord& device : store->ListDevices()) {
      for (int i = 0; i < kAnswering; ++i) {
        if (device.slot == slot && device.device == Host(i) + ":" + std::to_string(port_)) {
          result.failed_requests += device.requests - device.good;
        }
      }
    }

    double sum = 0;
    int gaps = 0;
    for (int i = 0; i < kAnswering; ++i) {
      double last = -1;
      std::ifstream log(devices_[static_cast<std::size_t>(i)].log);
      for (std::string line; std::getline(log, line);) {
        const nlohmann::json read = nlohmann::json::parse(line, nullptr, false);
        if (read.is_discarded() || read["fn"] != 3 || !read.contains("count")) continue;
        const double t = read["t"];
        if (t < from || t > to) continue;
        if (last >= 0) {
          sum += t - last;
          result.max_period = std::max(result.max_period, t - last);
          ++gaps;
        }
        last = t;
      }
    }
    if (gaps == 0) throw std::runtime_error(std::string(row.name) + ": no answering device read");
    result.mean_period = sum / gaps;
    return result;
  }

 private:
  struct Device {
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<test_support::HangingListener> hanging;
    std::string log;
  };

  static std::string Host(int i) { return "127.0.0." + std::to_string(i + 1); }
  static int Point(int i) { return kFirstPoint + 10 * i; }

  void Started(int i, std::vector<std::string> argv) {
    Device& device = devices_[static_cast<std::size_t>(i)];
    device.process.reset();
    device.hanging.reset();
    argv.insert(argv.end(), {"--host", Host(i), "--port", std::to_string(port_)});
    device.process = std::make_unique<ChildProcess>(argv);
    const std::optional<int> port = test_support::WaitForReady(*device.process);
    if (!port || *port <= 0) {
      throw std::runtime_error("device " + Host(i) + " did not start: " + device.process->Errors());
    }
    port_ = *port;
  }

  void StartAnswering(int i) {
    Device& device = devices_[static_cast<std::size_t>(i)];
    device.log = folder_.Path("device-" + std::to_string(i) + ".log");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     test_support::PeerScript("driver_device.py"),
                                     "--framing",
                                     "tcp",
                                     "--log",
                                     device.log};
    if (i == kAnswering - 1) argv.insert(argv.end(), {"--delay-ms", "300"});
    Started(i, argv);
  }

  void StartSilent(int i) {
    Started(i,
            {"/usr/bin/python3", test_support::PeerScript("fault_device.py"), "--fault", "silent"});
  }

  void StartUnreachable(int i) {
    Device& device = devices_[static_cast<std::size_t>(i)];
    // The address is free again only once whoever listened on it is gone.
    device.process.reset();
    device.hanging.reset();
    device.hanging = std::make_unique<test_support::HangingListener>(Host(i), port_);
  }

  const test_support::TestEnvironment& folder_;
  const int warm_up_s_;
  const int window_s_;
  int port_ = 0;  // 0 until the first device has picked one; then shared by all
  std::vector<Device> devices_;
};

}  // namespace

int main(int argc, char** argv) {
  const int warm_up_s = argc > 1 ? std::atoi(argv[1]) : 10;
  const int window_s = argc > 2 ? std::atoi(argv[2]) : 30;
  if (warm_up_s < 0 || window_s < 5) {
    std::fprintf(stderr,
                 "usage: silent_devices_bench [WARM_UP_S [WINDOW_S]]  (window 5 s or more)\n");
    return 2;
  }
  const std::vector<std::pair<std::string, uint32_t>> concurrent = {{"ConcurrentDevices", 1}};
  const std::vector<std::pair<std::string, uint32_t>> concurrent_backoff = {
      {"ConcurrentDevices", 1}, {"BackoffAfterFailures", 3}, {"BackoffEvery", 10}};
  const std::vector<Row> rows = {
      {"all answering, one read after another", false, {}},
      {"all answering, ConcurrentDevices and back-off", false, concurrent_backoff},
      {"six dead, one read after another", true, {}},
      {"six dead, ConcurrentDevices", true, concurrent},
      {"six dead, ConcurrentDevices and back-off", true, concurrent_backoff},
  };
  try {
    const test_support::TestEnvironment folder;
    Bench bench(folder, warm_up_s, window_s);
    std::printf("%-46s  %11s  %11s  %5s  %18s  %15s\n", "answering devices' update period",
                "mean [s]", "longest [s]", "ratio", "0x10 scans/window", "failed requests");
    double baseline = 0;
    for (const Row& row : rows) {
      const Result result = bench.Run(row);
      if (baseline == 0) baseline = result.mean_period;
      std::printf("%-46s  %11.3f  %11.3f  %5.2f  %8d of %7d  %15lld\n", row.name,
                  result.mean_period, result.max_period, result.mean_period / baseline,
                  result.failed_bit_scans, result.scans,
                  static_cast<long long>(result.failed_requests));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "silent_devices_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
