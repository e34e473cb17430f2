// Transactions per second of the kit against a libmodbus master, reading 125 and 1 holding
// registers from libmodbus slaves: Modbus/TCP on loopback and RTU on socat pty pairs. The
// benchmark, the slaves and socat share one core (taskset), and kit and libmodbus run in
// interleaved batches so that both see the same machine. Prints kit/libmodbus ratios.
#include <modbus.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mbmaster/mbus_master.h"
#include "tests/support/peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each side runs this many timed batches, and its rate is taken over all of them together.
constexpr int kRounds = 10;
constexpr int kTcpBatch = 2000;
constexpr int kRtuBatch = 500;
// Core 0 is also the core main pins the benchmark to, so slaves and masters compete for a single
// CPU.
constexpr char kCore[] = "0";

// A libmodbus slave pinned to the benchmark's core; TCP when `device` is empty.
class PinnedSlave {
 public:
  // Builds a taskset command line around the libmodbus slave, with "--tcp 0" when no device is
  // given, or "--rtu" and the pty end otherwise, then waits up to 10 s for the child to report
  // ready.
  explicit PinnedSlave(const std::string& device = {})
      : process_(device.empty()
                     ? std::vector<std::string>{"/usr/bin/taskset", "-c", kCore,
                                                test_support::LibmodbusSlavePath(), "--tcp", "0"}
                     : std::vector<std::string>{"/usr/bin/taskset", "-c", kCore,
                                                test_support::LibmodbusSlavePath(), "--rtu",
                                                device}) {
    const std::optional<int> port = test_support::WaitForReady(process_, std::chrono::seconds(10));
    if (!port) throw std::runtime_error("libmodbus slave did not start: " + process_.Errors());
    port_ = *port;
  }
  int port() const { return port_; }

 private:
  test_support::ChildProcess process_;
  int port_ = 0;
};

// Seconds for `batch` calls of `read`; throws on the first failed read.
double TimeBatch(const std::function<bool()>& read, int batch) {
  const auto start = Clock::now();
  for (int i = 0; i < batch; ++i) {
    if (!read()) throw std::runtime_error("a read failed during the benchmark");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Compare(const char* what, int batch, const std::function<bool()>& kit,
             const std::function<bool()>& libmodbus) {
  double kit_seconds = 0;
  double libmodbus_seconds = 0;
  // One tenth of a batch goes untimed first, for example 200 reads for TCP or 50 for RTU, and its
  // time is thrown away.
  TimeBatch(kit, batch / 10);  // warm-up: connections, caches
  TimeBatch(libmodbus, batch / 10);
  // Kit and libmodbus batches alternate inside each round, so a slow stretch of the machine falls
  // on both sides.
  for (int round = 0; round < kRounds; ++round) {
    kit_seconds += TimeBatch(kit, batch);
    libmodbus_seconds += TimeBatch(libmodbus, batch);
  }
  // With the TCP batch this is 10 × 2000 = 20,000 reads per side; the ratio above 1 means the kit
  // completed more transactions per second.
  const double transactions = static_cast<double>(kRounds) * batch;
  const double kit_rate = transactions / kit_seconds;
  const double libmodbus_rate = transactions / libmodbus_seconds;
  std::printf("%-32s kit %9.0f/s  libmodbus %9.0f/s  ratio %.3f\n", what, kit_rate, libmodbus_rate,
              kit_rate / libmodbus_rate);
}

// A null context from modbus_new_tcp or modbus_new_rtu ends up here too, and errno gives the
// message; unit 1 matches the slave id the kit reads from.
modbus_t* Connected(modbus_t* ctx) {
  if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    throw std::runtime_error(std::string("libmodbus master: ") + modbus_strerror(errno));
  }
  return ctx;
}

void BenchTcp() {
  PinnedSlave kit_slave;
  PinnedSlave libmodbus_slave;
  MbusTcpMasterProtocol kit;
  // Each master gets its own slave, because a slave serves one connection at a time.
  if (kit.SetPort(kit_slave.port()) != kMbusSuccess || kit.OpenProtocol("127.0.0.1") != 0) {
    throw std::runtime_error("kit cannot connect");
  }
  modbus_t* ctx = Connected(modbus_new_tcp("127.0.0.1", libmodbus_slave.port()));
  std::vector<uint16_t> registers(125);
  // Both masters read into the same buffer; the kit writes through a span over its first `count`
  // elements, libmodbus through the raw pointer.
  for (int count : {125, 1}) {
    const std::span<uint16_t> values = std::span(registers).first(count);
    Compare(
        count == 125 ? "Modbus/TCP, 125 registers" : "Modbus/TCP, 1 register", kTcpBatch,
        [&] { return kit.ReadHoldingRegisters(1, 1, values) == kMbusSuccess; },
        [&] { return modbus_read_registers(ctx, 0, count, registers.data()) == count; });
  }
  // Reached only when every comparison returned; a throw skips closing the context.
  modbus_close(ctx);
  modbus_free(ctx);
}

void BenchRtu(const test_support::TestEnvironment& folder) {
  test_support::PtyPair kit_line(1);
  test_support::PtyPair libmodbus_line(2);
  PinnedSlave kit_slave(kit_line.device_end().string());
  PinnedSlave libmodbus_slave(libmodbus_line.device_end().string());
  MbusRtuMasterProtocol kit;
  // Both sides use 38400 baud, 8 data bits and 1 stop bit.
  if (kit.OpenProtocol(kit_line.port_name(), 38400, 8, 1, 0) != kMbusSuccess) {
    throw std::runtime_error("kit cannot open its pty");
  }
  // libmodbus opens the com2 entry under the environment's dosdevices folder, while the kit opens
  // the name its own pair reports.
  const std::string libmodbus_port = (folder.dosdevices() / "com2").string();
  modbus_t* ctx = Connected(modbus_new_rtu(libmodbus_port.c_str(), 38400, 'N', 8, 1));
  std::vector<uint16_t> registers(125);
  for (int count : {125, 1}) {
    const std::span<uint16_t> values = std::span(registers).first(count);
    Compare(
        count == 125 ? "RTU on pty, 125 registers" : "RTU on pty, 1 register", kRtuBatch,
        [&] { return kit.ReadHoldingRegisters(1, 1, values) == kMbusSuccess; },
        [&] { return modbus_read_registers(ctx, 0, count, registers.data()) == count; });
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

}  // namespace

int main() {
  cpu_set_t core;
  CPU_ZERO(&core);
  CPU_SET(0, &core);
  // A failed affinity call is only reported; the benchmark still runs.
  if (sched_setaffinity(0, sizeof core, &core) != 0) std::perror("sched_setaffinity");
  try {
    // The environment outlives both benches, since BenchRtu builds its libmodbus port path from
    // it.
    const test_support::TestEnvironment folder;
    BenchTcp();
    BenchRtu(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mbmaster_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
