// How long healthy devices wait for their values while other devices never answer. The
// driver host runs the plug-in on ten Modbus/TCP devices at 127.0.0.1 to 127.0.0.10, one read
// command each, ScanInterval 1000 ms, on a real database file. Each healthy device (a
// pymodbus slave) logs the time of every read it serves; the update period is the mean gap
// between two reads of one healthy device, over a window after the start-up cycles. Rows:
// every device healthy; the last three silent (they accept connections and never answer)
// with one read after another; the same with ConcurrentDevices; and with ConcurrentDevices
// and back-off (BackoffAfterFailures 3, BackoffEvery 10). Prints each row's period and its
// ratio to the all-healthy period.
#include <time.h>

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
#include "tests/support/child_process.h"
#include "tests/support/driver_registry.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr int kDevices = 10;
constexpr int kSilent = 3;

struct Row {
  const char* name;
  bool silent;
  // DWORD values of the driver's registry key.
  std::vector<std::pair<std::string, uint32_t>> registry;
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
    for (int i = 0; i < kDevices; ++i) StartHealthy(i);
  }

  // The healthy devices' mean update period in seconds.
  double Run(const Row& row) {
    for (int i = kDevices - kSilent; i < kDevices; ++i) {
      if (row.silent) {
        StartSilent(i);
      } else {
        StartHealthy(i);
      }
    }
    test_support::WriteDriverRegistry(folder_, row.registry);

    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port_;
    conf.ScanInterval = 1000;
    for (int i = 0; i < kDevices; ++i) {
      MOD_COMMAND& c = conf.Commands[static_cast<std::size_t>(i)];
      c.Address = Host(i);
      c.SlaveID = 1;
      c.Function = ReadHoldingRegister;
      c.Register = "1";
      c.Count = 1;
      c.DatabasePoint = 100 + 10 * i;
    }
    const std::string config = folder_.Path("plant.rt3");
    conf.Save(config);

    const double start = MonotonicSeconds();
    ChildProcess driver({test_support::BinFolder() + "/brumet", "Modbus", config});
    std::this_thread::sleep_for(std::chrono::seconds(warm_up_s_ + window_s_));
    if (driver.Stop(milliseconds(15000)) != 0) {
      throw std::runtime_error(std::string("driver failed: ") + driver.Errors());
    }
    const double from = start + warm_up_s_;
    const double to = from + window_s_;
    double sum = 0;
    int gaps = 0;
    for (int i = 0; i < (row.silent ? kDevices - kSilent : kDevices); ++i) {
      double last = -1;
      std::ifstream log(devices_[static_cast<std::size_t>(i)].log);
      for (std::string line; std::getline(log, line);) {
        const nlohmann::json read = nlohmann::json::parse(line, nullptr, false);
        if (read.is_discarded() || read["fn"] != 3 || !read.contains("count")) continue;
        const double t = read["t"];
        if (t < from || t > to) continue;
        if (last >= 0) {
          sum += t - last;
          ++gaps;
        }
        last = t;
      }
    }
    if (gaps == 0) throw std::runtime_error(std::string(row.name) + ": no healthy device read");
    return sum / gaps;
  }

 private:
  struct Device {
    std::unique_ptr<ChildProcess> process;
    std::string log;
  };

  static std::string Host(int i) { return "127.0.0." + std::to_string(i + 1); }

  void Started(int i, std::vector<std::string> argv) {
    Device& device = devices_[static_cast<std::size_t>(i)];
    device.process.reset();
    argv.insert(argv.end(), {"--host", Host(i), "--port", std::to_string(port_)});
    device.process = std::make_unique<ChildProcess>(argv);
    const std::optional<int> port = test_support::WaitForReady(*device.process);
    if (!port || *port <= 0) {
      throw std::runtime_error("device " + Host(i) + " did not start: " + device.process->Errors());
    }
    port_ = *port;
  }

  void StartHealthy(int i) {
    Device& device = devices_[static_cast<std::size_t>(i)];
    device.log = folder_.Path("device-" + std::to_string(i) + ".log");
    Started(i, {"/usr/bin/python3", test_support::PeerScript("driver_device.py"), "--framing",
                "tcp", "--log", device.log});
  }

  void StartSilent(int i) {
    Started(i,
            {"/usr/bin/python3", test_support::PeerScript("fault_device.py"), "--fault", "silent"});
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
  const std::vector<Row> rows = {
      {"all healthy", false, {}},
      {"three silent, one read after another", true, {}},
      {"three silent, ConcurrentDevices", true, {{"ConcurrentDevices", 1}}},
      {"three silent, ConcurrentDevices and back-off",
       true,
       {{"ConcurrentDevices", 1}, {"BackoffAfterFailures", 3}, {"BackoffEvery", 10}}},
  };
  try {
    const test_support::TestEnvironment folder;
    Bench bench(folder, warm_up_s, window_s);
    double healthy = 0;
    for (const Row& row : rows) {
      const double period = bench.Run(row);
      if (healthy == 0) healthy = period;
      std::printf("%-46s  healthy devices' update period %6.3f s  ratio %5.2f\n", row.name, period,
                  period / healthy);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "silent_devices_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
