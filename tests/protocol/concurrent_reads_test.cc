// Reads of many devices at once (the driver's ConcurrentDevices read phase) beside devices
// that would hold the one poll loop up: hosts whose connects nobody answers, re-opened after
// every failed read as the driver does, and devices that trickle their reply a byte at a
// time or answer under another transaction identifier. The healthy devices' reads all
// succeed all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/modbus_main_protocol.h"
#include "tests/protocol/protocol_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;
using test_support::HangingListener;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A tests/peers/fault_device.py device with one fault on a free loopback port. Its holding
// register r (protocol address) holds r + 1000.
class FaultDevice {
 public:
  explicit FaultDevice(const std::string& fault)
      : process_({"/usr/bin/python3", test_support::PeerScript("fault_device.py"), "--fault", fault,
                  "--port", "0"}),
        port_(test_support::WaitForReady(process_).value_or(0)) {}
  int port() const { return port_; }
  std::string Errors() const { return process_.Errors(); }

 private:
  ChildProcess process_;
  int port_;
};

// One source of the concurrent reads: a device on loopback read `reads` times (holding
// registers 1 and 2, unit 1), and what each read ended with.
struct Device {
  Device(int device_port, int read_count, Channel device_channel, bool reopen_after_failure)
      : port(device_port),
        reads(read_count),
        channel(std::move(device_channel)),
        reopen(reopen_after_failure) {}

  int port;
  int reads;
  Channel channel;
  // After a failed read the channel is closed and opened again, as the driver does.
  bool reopen;
  std::vector<int> results;
  std::vector<int> attempt_results;
  std::vector<std::vector<uint16_t>> values;
  // From handing each read over to its end, in ms.
  std::vector<long long> durations;
  // Each connect of the loop for the device's channel as it was told: "open", or why it
  // failed.
  std::vector<std::string> connects;
  std::vector<uint16_t> registers = std::vector<uint16_t>(2);
  Clock::time_point started;
};

void ReadAll(ModbusMainProtocol& engine, std::vector<Device>& devices) {
  engine.ReadConcurrently(
      static_cast<int>(devices.size()),
      [&](int source, ModbusMainProtocol::ReadRequest& request) {
        Device& device = devices[static_cast<std::size_t>(source)];
        if (device.results.size() == static_cast<std::size_t>(device.reads)) return false;
        std::fill(device.registers.begin(), device.registers.end(), 0xDEAD);
        device.started = Clock::now();
        request = {.channel = device.channel,
                   .type = wire::kHoldingRegister,
                   .slave = 1,
                   .start_ref = 1,
                   .registers = device.registers};
        return true;
      },
      [&](int source, int result, int attempt_result) {
        Device& device = devices[static_cast<std::size_t>(source)];
        device.results.push_back(result);
        device.attempt_results.push_back(attempt_result);
        device.values.push_back(device.registers);
        device.durations.push_back(MillisecondsSince(device.started));
        if (result != TransferSuccess && device.reopen) {
          engine.CloseTcp(device.channel);
          device.channel = engine.OpenTcp("127.0.0.1", device.port);
        }
      },
      [&](const Channel& channel) {
        const auto device = std::find_if(devices.begin(), devices.end(),
                                         [&](const Device& d) { return d.channel == channel; });
        ASSERT_NE(device, devices.end());
        device->connects.push_back(engine.IsChannelOpen(channel) ? "open"
                                                                 : engine.LastOpenFailure());
      });
}

// Every read of the device succeeded at its first attempt, within the reply time-out.
void ExpectAllGood(const Device& device, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(device.results,
            std::vector<int>(static_cast<std::size_t>(device.reads), TransferSuccess));
  for (const std::vector<uint16_t>& values : device.values) {
    EXPECT_EQ(values, (std::vector<uint16_t>{1000, 1001}));
  }
  for (long long duration : device.durations) EXPECT_LT(duration, 1000);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A device answering in 300 ms beside three hosts whose connects hang: after each of their
// failed reads their channel is re-opened from `done`, and each re-open connects in the loop
// for its 1000 ms while the device's reads go on. A fourth device whose channel is missing at
// first is re-opened in the loop too and answers from its second read on.
TEST(ConcurrentReads, ReopensOfHostsThatDoNotAnswerHoldUpNoOtherDevice) {
  FaultDevice slow("delay:300");
  FaultDevice revived("none");
  ASSERT_GT(slow.port(), 0) << slow.Errors();
  ASSERT_GT(revived.port(), 0) << revived.Errors();
  const HangingListener hanging[3];
  ModbusMainProtocol engine;
  std::vector<Device> devices;
  devices.emplace_back(slow.port(), 8, engine.OpenTcp("127.0.0.1", slow.port()), false);
  ASSERT_TRUE(devices[0].channel);
  // As hosts whose open at the driver's start failed: no channel to begin with.
  for (const HangingListener& host : hanging) devices.emplace_back(host.port(), 3, Channel(), true);
  devices.emplace_back(revived.port(), 3, Channel(), true);

  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  ReadAll(engine, devices);
  const long long elapsed = MillisecondsSince(start);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  ExpectAllGood(devices[0], "answers in 300 ms");
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE("hanging " + std::to_string(i));
    // The first read finds no channel; each later one a channel whose connect gave up.
    EXPECT_EQ(devices[i].results, (std::vector<int>{TransferFailed, NoChannel, NoChannel}));
    EXPECT_EQ(devices[i].attempt_results, std::vector<int>(3, kMbusSuccess));
    // The connect begun after the last read has ended as well: nothing outlives the loop.
    std::vector<uint16_t> registers(1);
    EXPECT_FALSE(engine.IsChannelOpen(devices[i].channel));
    EXPECT_EQ(test_support::ReadRegisters(engine, devices[i].channel, wire::kHoldingRegister, 1, 1,
                                          registers),
              NoChannel);
    // Each of the three connects was told as it gave up, with its own cause.
    EXPECT_EQ(devices[i].connects,
              std::vector<std::string>(3, "TCP/IP connection error: Connection timed out"));
  }
  EXPECT_EQ(devices[4].results,
            (std::vector<int>{TransferFailed, TransferSuccess, TransferSuccess}));
  EXPECT_EQ(devices[4].values[2], (std::vector<uint16_t>{1000, 1001}));
  EXPECT_TRUE(engine.IsChannelOpen(devices[4].channel));
  EXPECT_EQ(devices[4].connects, std::vector<std::string>{"open"});
  EXPECT_TRUE(devices[0].connects.empty());
  // Each host's failed opens are written once, when its first connect gives up.
  std::vector<std::string> expected;
  for (const HangingListener& host : hanging) {
    expected.push_back(
        "Error opening TCP protocol: TCP/IP connection error! (TCP protocol to "
        "127.0.0.1 port " +
        std::to_string(host.port()) + ": Connection timed out)");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Lines(errors), expected);
  // Every host's three connects of 1000 ms ran beside the other hosts' and the reads, not
  // one after another (nine seconds).
  EXPECT_GE(elapsed, 3000);
  EXPECT_LT(elapsed, 6000);
}

// A stop from another thread while re-opens connect in the loop ends the loop and those
// connects at once, without a word about them; the channels they were for are closed.
TEST(ConcurrentReads, StopEndsTheConnectsOfTheLoop) {
  const HangingListener hanging[2];
  ModbusMainProtocol engine;
  std::vector<Device> devices;
  for (const HangingListener& host : hanging) devices.emplace_back(host.port(), 2, Channel(), true);
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [&] { ReadAll(engine, devices); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  engine.Stop();
  run.get();
  EXPECT_LT(MillisecondsSince(start), 300);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const Device& device : devices) {
    // The first read found no channel; the second never started. The connects the stop
    // ended are not told.
    EXPECT_EQ(device.results, std::vector<int>{TransferFailed});
    EXPECT_TRUE(device.connects.empty());
    std::vector<uint16_t> registers(1);
    EXPECT_EQ(test_support::ReadRegisters(engine, device.channel, wire::kHoldingRegister, 1, 1,
                                          registers),
              NoChannel);
  }
}

// A device that trickles each reply a byte every 400 ms (never whole within an attempt)
// and one that answers under the previous transaction identifier keep their
// reads waiting to the last moment; devices beside them answering at once and in 100 ms
// are read without a single failure.
TEST(ConcurrentReads, DevicesThatTrickleOrAnswerOtherRequestsFailOnlyThemselves) {
  FaultDevice quick("none");
  FaultDevice slow("delay:100");
  FaultDevice trickle("trickle:400");
  FaultDevice wrong_tid("wrong-tid");
  for (const FaultDevice* device : {&quick, &slow, &trickle, &wrong_tid}) {
    ASSERT_GT(device->port(), 0) << device->Errors();
  }
  ModbusMainProtocol engine;
  const auto open = [&](const FaultDevice& device, int reads) {
    return Device(device.port(), reads, engine.OpenTcp("127.0.0.1", device.port()), false);
  };
  std::vector<Device> devices = {open(quick, 300), open(slow, 30), open(trickle, 2),
                                 open(wrong_tid, 2)};
  ReadAll(engine, devices);

  ExpectAllGood(devices[0], "answers at once");
  ExpectAllGood(devices[1], "answers in 100 ms");
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i == 2 ? "trickles" : "wrong transaction identifier");
    EXPECT_EQ(devices[i].results, std::vector<int>(2, TransferFailed));
    EXPECT_EQ(devices[i].attempt_results, std::vector<int>(2, kMbusReplyTimeout));
  }
}

}  // namespace
