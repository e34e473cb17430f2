// Cost of one driver scan against a libmodbus master loop making the same reads. The scan
// is the driver's own cycle in-process (output phases with nothing to send, 100 reads of
// 125 holding registers over Modbus/TCP into 12,500 points, end of scan on a real database
// file, the scan-period point); the loop is 100 modbus_read_registers calls of 125
// registers. Each side talks to its own libmodbus slave (a slave serves one connection at
// a time); the slaves share one core, driver and loop share the other, and scans and loops
// alternate so that both see the same machine. Two cases: the device's values stay the
// same, and every value changes before every scan. Prints driver/loop ratios.
#include <modbus.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "driver/app.h"
#include "driver/driver.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCommands = 100;
constexpr int kRegisters = 125;
constexpr int kWarmUpPairs = 10;
constexpr int kDefaultPairs = 300;
constexpr int kScanPeriodPoint = 20000;
constexpr int kDriverCore = 0;

// Holding register a of the libmodbus slave holds 1000 + a until written.
constexpr uint16_t kFirstSlaveValue = 1000;

// The slaves go on the other core when there is one, so that driver and loop never wait
// for their peer to be scheduled on their own core.
std::string SlaveCore() {
  return sysconf(_SC_NPROCESSORS_ONLN) > 1 ? "1" : "0";
}

class PinnedTcpSlave {
 public:
  PinnedTcpSlave()
      : process_({"/usr/bin/taskset", "-c", SlaveCore(), test_support::LibmodbusSlavePath(),
                  "--tcp", "0"}) {
    const std::optional<int> port = test_support::WaitForReady(process_);
    if (!port) throw std::runtime_error("libmodbus slave did not start: " + process_.Errors());
    port_ = *port;
  }
  int port() const { return port_; }

 private:
  test_support::ChildProcess process_;
  int port_ = 0;
};

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Point of register j of command i: the commands fill consecutive blocks from point 1.
int PointOf(int command, int j) {
  return 1 + command * kRegisters + j;
}

// Register j's value after the device values were set for the `changes`-th time: the
// slave's own value before the first change, a different one after every change.
uint16_t DeviceValue(int changes, int j) {
  return static_cast<uint16_t>(kFirstSlaveValue + changes * kRegisters + j);
}

struct ModbusContextFree {
  void operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
  }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusContextFree>;

class Bench {
 public:
  explicit Bench(const test_support::TempFolder& folder) : driver_(engine_, {}) {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = driver_slave_.port();
    conf.ScanInterval = 0;  // no pacing wait inside the timed cycle
    conf.SignalEOS = 1;
    conf.ScanPeriodPoint = kScanPeriodPoint;
    MOD_COMMAND row;
    row.Address = "127.0.0.1";
    row.SlaveID = 1;
    row.Function = ReadHoldingRegister;
    row.Register = "1";
    row.Count = kRegisters;
    for (int i = 0; i < kCommands; ++i) {
      row.DatabasePoint = PointOf(i, 0);
      conf.Commands[static_cast<std::size_t>(i)] = row;
    }
    const std::string path = (folder.path() / "scan.rt3").string();
    conf.Save(path);

    if (InitDriverClient(3, 0) != 0) throw std::runtime_error("no point database");
    if (!driver_.Configure(path.c_str())) throw std::runtime_error("configuration refused");
    driver_.OpenChannels();
    if (!driver_.TcpChannel(0)) throw std::runtime_error("driver cannot connect");
    driver_.ClaimPoints();
    driver_.PrepareTextSlots();

    loop_.reset(modbus_new_tcp("127.0.0.1", loop_slave_.port()));
    if (!loop_ || modbus_set_slave(loop_.get(), 1) != 0 || modbus_connect(loop_.get()) != 0) {
      throw std::runtime_error(std::string("libmodbus master: ") + modbus_strerror(errno));
    }
    registers_.resize(kRegisters);
  }

  // `pairs` timed rounds after a few untimed ones. A round times the driver's scan, the
  // libmodbus loop and, to tell the engine's share from the database's, the same 100 reads
  // through the engine alone.
  void Run(const char* what, bool changing, int pairs) {
    const std::function<void()> sides[] = {[&] { Scan(); }, [&] { Loop(); }, [&] { KitLoop(); }};
    std::vector<double> seconds[3];
    for (int pair = 0; pair < kWarmUpPairs + pairs; ++pair) {
      if (changing) SetDeviceValues(++changes_);
      // Rotate which side goes first, so none always meets another's leftovers.
      double round[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int side = (pair + k) % 3;
        round[side] = Seconds(sides[side]);
      }
      if (pair < kWarmUpPairs) continue;
      for (int side = 0; side < 3; ++side) seconds[side].push_back(round[side]);
    }
    CheckPoints();

    double totals[3] = {};
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
      for (int side = 0; side < 3; ++side)
        totals[side] += seconds[side][static_cast<std::size_t>(i)];
      ratios.push_back(seconds[0][static_cast<std::size_t>(i)] /
                       seconds[1][static_cast<std::size_t>(i)]);
    }
    std::nth_element(ratios.begin(), ratios.begin() + pairs / 2, ratios.end());
    const double driver_ms = totals[0] * 1000 / pairs;
    std::printf(
        "%-16s driver scan %7.3f ms  libmodbus loop %7.3f ms  ratio %.3f  median %.3f  "
        "(engine loop %7.3f ms, ratio %.3f)\n",
        what, driver_ms, totals[1] * 1000 / pairs, totals[0] / totals[1],
        ratios[static_cast<std::size_t>(pairs / 2)], totals[2] * 1000 / pairs,
        totals[2] / totals[1]);
    if (changing) {
      std::printf("%-16s database adds %.3f ms per scan over the steady case, %.2f us per value\n",
                  "", driver_ms - steady_driver_ms_,
                  (driver_ms - steady_driver_ms_) * 1000 / (kCommands * kRegisters));
    } else {
      steady_driver_ms_ = driver_ms;
    }
  }

 private:
  void Scan() {
    driver_.RunCycle();
    if (driver_.CommunicationState() != 1) throw std::runtime_error("a driver read failed");
  }

  void Loop() {
    for (int i = 0; i < kCommands; ++i) {
      if (modbus_read_registers(loop_.get(), 0, kRegisters, registers_.data()) != kRegisters) {
        throw std::runtime_error(std::string("libmodbus read: ") + modbus_strerror(errno));
      }
    }
  }

  // The driver's reads without the driver: the engine over the driver's own channel.
  void KitLoop() {
    for (int i = 0; i < kCommands; ++i) {
      if (test_support::ReadRegisters(engine_, driver_.TcpChannel(0), wire::kHoldingRegister, 1, 1,
                                      registers_) != TransferSuccess) {
        throw std::runtime_error("engine read failed");
      }
    }
  }

  // Untimed: the same new values into both slaves, the driver's through its own channel.
  // One write request carries at most 123 registers, so the 125 go in two.
  void SetDeviceValues(int changes) {
    for (int j = 0; j < kRegisters; ++j) {
      registers_[static_cast<std::size_t>(j)] = DeviceValue(changes, j);
    }
    constexpr int kFirstPart = 100;
    const std::span<const uint16_t> values(registers_);
    if (test_support::WriteRegisters(engine_, driver_.TcpChannel(0), 1, 1,
                                     values.first(kFirstPart)) != TransferSuccess ||
        test_support::WriteRegisters(engine_, driver_.TcpChannel(0), 1, kFirstPart + 1,
                                     values.subspan(kFirstPart)) != TransferSuccess ||
        modbus_write_registers(loop_.get(), 0, kFirstPart, registers_.data()) != kFirstPart ||
        modbus_write_registers(loop_.get(), kFirstPart, kRegisters - kFirstPart,
                               registers_.data() + kFirstPart) != kRegisters - kFirstPart) {
      throw std::runtime_error("cannot set the devices' values");
    }
  }

  // The points hold what the device held at the last scan: the scans did real work.
  void CheckPoints() const {
    for (int i = 0; i < kCommands; ++i) {
      for (int j = 0; j < kRegisters; ++j) {
        const double expected = DeviceValue(changes_, j);
        const double value = ReadPointValue(PointOf(i, j));
        if (value != expected) {
          throw std::runtime_error("point " + std::to_string(PointOf(i, j)) + " holds " +
                                   std::to_string(value) + ", not " + std::to_string(expected));
        }
      }
    }
  }

  PinnedTcpSlave driver_slave_;
  PinnedTcpSlave loop_slave_;
  ModbusMainProtocol engine_{driver::DriverEngineServices()};
  driver::ModbusDriver driver_;
  ModbusContext loop_;
  std::vector<uint16_t> registers_;
  int changes_ = 0;
  double steady_driver_ms_ = 0;
};

}  // namespace

// driver_scan_bench [PAIRS]: fewer pairs for a run under a profiler.
int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : kDefaultPairs;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: driver_scan_bench [PAIRS]  (PAIRS at least 1)\n");
    return 2;
  }
  cpu_set_t core;
  CPU_ZERO(&core);
  CPU_SET(kDriverCore, &core);
  if (sched_setaffinity(0, sizeof core, &core) != 0) std::perror("sched_setaffinity");
  try {
    const test_support::TestEnvironment folder;
    Bench bench(folder);
    bench.Run("steady values", false, pairs);
    bench.Run("every value new", true, pairs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driver_scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
