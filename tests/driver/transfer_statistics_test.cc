// The driver's per-device statistics: how a failed transfer is classed, and what the scan
// cycle publishes, checked on a fake point database and clock against a pymodbus device.
#include "driver/transfer_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "driver/driver.h"
#include "driver/point_database.h"
#include "mbmaster/mbus_master.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/driver/driver_fakes.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using driver::FailureKind;

struct FailureCase {
  int result;
  int attempt_result;
  FailureKind kind;
  const char* text;
};

TEST(ClassifyFailure, TellsTimeOutsExceptionsAndErrorsApart) {
  const FailureCase cases[] = {
      {TransferFailed, kMbusReplyTimeout, FailureKind::kTimeout, "Reply time-out"},
      {TransferFailed, kMbusSendTimeout, FailureKind::kTimeout, "Send time-out"},
      {TransferFailed, kMbusException + 2, FailureKind::kException,
       "Exception 2: Illegal Data Address exception response"},
      {TransferFailed, kMbusException + 11, FailureKind::kException,
       "Exception 11: Gateway Target Device Failed exception response"},
      // A code the kit has no text of still names itself.
      {TransferFailed, kMbusException + 9, FailureKind::kException,
       "Exception 9: Modbus exception response"},
      {TransferFailed, kMbusConnectionClosed, FailureKind::kError,
       "TCP/IP connection was closed by remote peer"},
      {TransferFailed, kMbusChecksumError, FailureKind::kError, "Checksum error"},
      {TransferFailed, kMbusInvalidReply, FailureKind::kError, "Invalid reply error"},
      {TransferFailed, kMbusInvalidMbapId, FailureKind::kError, "Invalid MPAB indentifer"},
      {ChannelNotOpen, kMbusSuccess, FailureKind::kError,
       "Channel not open: the connection was lost"},
      {NoChannel, kMbusSuccess, FailureKind::kError,
       "No channel: the connection could not be opened"},
      // A negative handle: the transfer fails before any attempt.
      {TransferFailed, kMbusSuccess, FailureKind::kError,
       "No channel: the connection could not be opened"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " after " << c.attempt_result);
    const driver::TransferFailure failure = driver::ClassifyFailure(c.result, c.attempt_result);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.text, c.text);
  }
}

// Every read of the microsecond counter moves it on by 1.5 ms: a transfer, read before and
// after, takes exactly that long.
class SteppingClock final : public driver_fakes::FakeClock {
 public:
  uint32_t TickCountUs() override { return now_us += 1500; }
  int64_t UtcMs() override { return kUtcMs; }

  static constexpr int64_t kUtcMs = 1'765'432'100'987;
  uint32_t now_us = 0xFFFFFF00u;  // a round trip across the wrap of the counter
};

struct Published {
  std::string device;
  int unit;
  long long requests;
  long long good;
  long long exceptions;
  long long errors;
  std::string last_error;
  long long last_good_time;
  double rtt_ms_last;
  double rtt_ms_mean;
  double rtt_ms_max;
};

// The fake points, where point 200 has a write request in the second cycle only and the
// driver is asked to stop after three cycles; they keep what each scan publishes.
class FakePoints final : public driver_fakes::FakePoints {
 public:
  explicit FakePoints(SteppingClock& clock) : driver_fakes::FakePoints(clock) {}

  int FirstWriteRequest() override { return ++cycles_ == 2 ? 200 : 0; }
  int NextWriteRequest(int) override { return 0; }
  int TerminationRequested() override { return cycles_ >= 3 ? 1 : 0; }
  void PublishDeviceStatistics(std::span<const DeviceStatistics> devices) override {
    std::vector<Published> call;
    for (const DeviceStatistics& d : devices) {
      call.push_back({d.device, d.unit, d.requests, d.good, d.exceptions, d.errors, d.last_error,
                      d.last_good_time, d.rtt_ms_last, d.rtt_ms_mean, d.rtt_ms_max});
    }
    published.push_back(call);
  }

  std::vector<std::vector<Published>> published;

 private:
  int cycles_ = 0;
};

// A Modbus TCP command of one value to `unit` on the loopback device.
MOD_COMMAND Command(int unit, int32_t kind, int reference, int32_t point) {
  return test_support::TcpCommand("127.0.0.1", unit, kind, reference, 1, point);
}

// A device whose reads run in every scan is published after every scan; a device only
// written to, only after the scan that wrote to it.
TEST(TransferStatistics, EachScanPublishesTheDevicesItTalkedTo) {
  test_support::TempFolder dir;
  test_support::ModbusPeer peer(test_support::PeerKind::kPymodbus, test_support::PeerFraming::kTcp);
  MODBUSConf conf;
  conf.NetworkPort = peer.port();
  conf.Commands[0] = Command(1, ReadHoldingRegister, 1, 100);
  // The peer's holding registers end at address 199.
  conf.Commands[1] = Command(1, ReadHoldingRegister, 301, 110);
  conf.Commands[2] = Command(2, PresetSingleRegister, 10, 200);
  const std::string path = dir.Path("plant.rt3");
  conf.Save(path);

  SteppingClock clock;
  FakePoints points(clock);
  ModbusMainProtocol engine;
  driver::ModbusDriver driver(engine, {}, points, clock);
  ASSERT_EQ(driver.Main(path.c_str()), 0);

  const std::string device = "127.0.0.1:" + std::to_string(peer.port());
  const std::string exception = "Exception 2: Illegal Data Address exception response";
  ASSERT_EQ(points.published.size(), 3u);
  for (std::size_t scan = 0; scan < 3; ++scan) {
    SCOPED_TRACE(testing::Message() << "scan " << scan + 1);
    const std::vector<Published>& call = points.published[scan];
    ASSERT_EQ(call.size(), scan == 1 ? 2u : 1u);
    const Published& reads = call[0];
    EXPECT_EQ(reads.device, device);
    EXPECT_EQ(reads.unit, 1);
    EXPECT_EQ(reads.requests, 2 * static_cast<long long>(scan + 1));
    EXPECT_EQ(reads.good, static_cast<long long>(scan + 1));
    EXPECT_EQ(reads.exceptions, static_cast<long long>(scan + 1));
    EXPECT_EQ(reads.errors, 0);
    EXPECT_EQ(reads.last_error, exception);
    EXPECT_EQ(reads.last_good_time, SteppingClock::kUtcMs);
    EXPECT_EQ(reads.rtt_ms_last, 1.5);
    EXPECT_EQ(reads.rtt_ms_mean, 1.5);
    EXPECT_EQ(reads.rtt_ms_max, 1.5);
  }
  const Published& written = points.published[1][1];
  EXPECT_EQ(written.device, device);
  EXPECT_EQ(written.unit, 2);
  EXPECT_EQ(written.requests, 1);
  EXPECT_EQ(written.good, 1);
  EXPECT_EQ(written.last_error, "");
}

// On a serial line the device is the port, and the unit the slave address that the
// command's Address text names.
TEST(TransferStatistics, SerialDevicesAreThePortAndTheSlaveAddress) {
  // COM7 is linked in the dosdevices folder of the test program's own environment.
  test_support::TempFolder dir;
  test_support::PtyPair line(7);
  test_support::ModbusPeer peer(test_support::PeerKind::kPymodbus, test_support::PeerFraming::kRtu,
                                {.device = line.device_end()});
  MODBUSConf conf;
  conf.Protocol = 1;
  conf.ComPort = 7;
  conf.BaudIndex = 5;  // 38400 baud, the peer's
  conf.DataBitsIndex = 1;
  conf.Commands[0] = Command(0, ReadHoldingRegister, 1, 100);
  conf.Commands[0].Address = "17";
  conf.Commands[1] = Command(0, ReadInputRegister, 1, 110);
  conf.Commands[1].Address = "18";
  const std::string path = dir.Path("plant.rt3");
  conf.Save(path);

  SteppingClock clock;
  FakePoints points(clock);
  ModbusMainProtocol engine;
  driver::ModbusDriver driver(engine, {}, points, clock);
  ASSERT_EQ(driver.Main(path.c_str()), 0);

  ASSERT_EQ(points.published.size(), 3u);
  const std::vector<Published>& last = points.published.back();
  ASSERT_EQ(last.size(), 2u);
  for (std::size_t i = 0; i < last.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "device " << i);
    EXPECT_EQ(last[i].device, "COM7");
    EXPECT_EQ(last[i].unit, 17 + static_cast<int>(i));
    EXPECT_EQ(last[i].requests, 3);
    EXPECT_EQ(last[i].good, 3);
    EXPECT_EQ(last[i].rtt_ms_max, 1.5);
  }
}

}  // namespace
