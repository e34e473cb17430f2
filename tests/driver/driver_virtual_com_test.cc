// End to end through the virtual COM map: brumet runs libModbus.so on a Modbus RTU
// configuration whose port COM5 the Ombrisk map names as a pymodbus RTU-over-TCP device on
// loopback. The driver must reach the device through the map, show its loss and find it
// again when it comes back, re-reading the map on every re-open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/archive.h"
#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "platform/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr int kFailedBit = 0x10;
constexpr int kComPort = 5;
constexpr int kMapEntries = 255;
// Points of the two read commands, their fail point and the global fail point.
constexpr int kHoldingPoint = 600;
constexpr int kInputPoint = 610;
constexpr int kCommandFailPoint = 950;
constexpr int kGlobalFailPoint = 902;

struct MapEntry {
  int com_number;
  int tcp_port;
  std::string address;
};

// The Ombrisk map file: two header values, then 255 entries of COM number, TCP port,
// address, three further numbers and three further texts. Entries after `entries` are empty.
std::vector<uint8_t> MapBytes(const std::vector<MapEntry>& entries) {
  ArchiveWriter writer;
  writer.WriteInt32(1);
  writer.WriteInt32(0);
  for (int i = 0; i < kMapEntries; ++i) {
    const MapEntry entry =
        i < static_cast<int>(entries.size()) ? entries[static_cast<std::size_t>(i)] : MapEntry{};
    writer.WriteInt32(entry.com_number);
    writer.WriteInt32(entry.tcp_port);
    writer.WriteText(entry.address);
    for (int further = 0; further < 3; ++further) writer.WriteInt32(0);
    for (int further = 0; further < 3; ++further) writer.WriteText("");
  }
  return writer.Bytes();
}

// A pymodbus device speaking RTU frames over TCP on loopback; port 0 picks a free one.
// Holding register a holds 1000 + a, input register a 2000 + a.
struct RtuOverTcpDevice {
  explicit RtuOverTcpDevice(int wanted_port)
      : process(std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", test_support::PeerScript("modbus_server.py"), "--framing",
            "rtu-over-tcp", "--port", std::to_string(wanted_port)})) {
    port = test_support::WaitForReady(*process).value_or(0);
  }
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

struct ComebackCase {
  const char* what;
  // The device comes back on another port, which only the rewritten map tells.
  bool moves;
};

void PrintTo(const ComebackCase& c, std::ostream* out) {
  *out << c.what;
}

class DriverVirtualCom : public testing::TestWithParam<ComebackCase> {
 protected:
  void SetUp() override {
    store_ = vomrel::OpenStore(env_.Path("vomrel.db"));
    // The map file's name is cut at the first dot of the whole configuration path.
    ASSERT_EQ(env_.path().string().find('.'), std::string::npos) << env_.path();
    std::filesystem::create_directory(env_.path() / "ombrisk");
    env_.Write("registry.reg",
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
               "\"ConfigPath\"=\"" +
                   (env_.path() / "ombrisk" / "Ports.cfg").string() + "\"\r\n");
    // Should the map not be used, COM5 is a line that does not exist, never a port of the
    // machine.
    std::filesystem::create_symlink(env_.path() / "no-such-line", env_.dosdevices() / "com5");
  }

  void WriteMap(int device_port) {
    // COM3 is a decoy before the entry that counts. Replaced whole, as the tools replace it,
    // since the running driver reads the map again at every re-open.
    std::filesystem::create_directories(env_.path() / "ombrisk");
    platform::ReplaceFile((env_.path() / "ombrisk" / "Ports.vct").string(),
                          MapBytes({{3, 1, "192.0.2.1"}, {kComPort, device_port, "127.0.0.1"}}));
  }

  std::string SaveConfig() {
    MODBUSConf conf;
    conf.Protocol = 1;  // Modbus RTU
    conf.ComPort = kComPort;
    conf.BaudIndex = 5;      // 38400
    conf.DataBitsIndex = 1;  // 8
    conf.ScanInterval = 100;
    conf.FailPoint = kGlobalFailPoint;
    conf.SignalEOS = 1;
    conf.Commands[0] =
        test_support::SerialCommand(1, ReadHoldingRegister, 1, 3, kHoldingPoint, kCommandFailPoint);
    conf.Commands[1] =
        test_support::SerialCommand(1, ReadInputRegister, 5, 2, kInputPoint, kCommandFailPoint);
    const std::string path = env_.Path("plant.rt3");
    conf.Save(path);
    return path;
  }

  vomrel::PointState Point(int point) { return store_->ReadPoint(point); }

  std::vector<double> Values(int first, int count) {
    std::vector<double> values;
    for (int point = first; point < first + count; ++point) values.push_back(Point(point).value);
    return values;
  }

  // Written as another process would: the driver then sees the change and writes again.
  void SetPoints(int first, int count, std::optional<double> value, std::optional<int> status) {
    std::vector<vomrel::PointWrite> writes;
    for (int point = first; point < first + count; ++point) {
      writes.push_back({.point = point, .status = status, .value = value});
    }
    store_->CommitPointWrites(writes, false);
  }

  static bool WaitFor(const std::function<bool()>& condition,
                      milliseconds timeout = milliseconds(10000)) {
    return test_support::WaitFor(condition, timeout);
  }

  test_support::TestEnvironment env_;
  std::unique_ptr<vomrel::Store> store_;
};

TEST_P(DriverVirtualCom, ReadsThroughTheMapShowsTheLossAndRecovers) {
  auto device = std::make_unique<RtuOverTcpDevice>(0);
  ASSERT_GT(device->port, 0) << device->process->Errors();
  WriteMap(device->port);
  ChildProcess driver({test_support::BinFolder() + "/brumet", "Modbus", SaveConfig()});

  ASSERT_TRUE(WaitFor([&] {
    return Values(kHoldingPoint, 3) == std::vector<double>{1000, 1001, 1002} &&
           Values(kInputPoint, 2) == std::vector<double>{2004, 2005};
  })) << driver.Errors();
  EXPECT_THAT(test_support::SystemMessagesContaining("Virtual COM to TCP"), testing::IsEmpty());

  // A read point is claimed with status 25, which carries the failed bit already; a plain
  // owned status lets the loss show.
  SetPoints(kHoldingPoint, 3, std::nullopt, 0x08);
  const int old_port = device->port;
  device.reset();
  ASSERT_TRUE(WaitFor([&] {
    return (Point(kHoldingPoint).status & kFailedBit) != 0 &&
           (Point(kHoldingPoint + 2).status & kFailedBit) != 0 &&
           Point(kCommandFailPoint).value == 1.0 && Point(kGlobalFailPoint).value == 1.0;
  })) << driver.Errors();
  EXPECT_EQ(test_support::SystemMessagesContaining("Com fail"),
            std::vector<std::string>{"Modbus: Com fail on port 5"});

  // Values from before the loss must not pass for values read after it.
  SetPoints(kHoldingPoint, 3, 0.0, std::nullopt);
  device = std::make_unique<RtuOverTcpDevice>(GetParam().moves ? 0 : old_port);
  ASSERT_GT(device->port, 0) << device->process->Errors();
  if (GetParam().moves) {
    ASSERT_NE(device->port, old_port);
    WriteMap(device->port);
  }
  EXPECT_TRUE(WaitFor([&] {
    return Values(kHoldingPoint, 3) == std::vector<double>{1000, 1001, 1002} &&
           Point(kCommandFailPoint).value == 0.0 && Point(kGlobalFailPoint).value == 0.0;
  })) << driver.Errors();
  EXPECT_EQ(test_support::SystemMessagesContaining("Com fail").size(), 1u);
  EXPECT_THAT(test_support::SystemMessagesContaining("Virtual COM to TCP"), testing::IsEmpty());
  EXPECT_EQ(driver.Stop(), 0) << driver.Errors();
}

INSTANTIATE_TEST_SUITE_P(Comebacks, DriverVirtualCom,
                         testing::Values(ComebackCase{"SamePort", false},
                                         ComebackCase{"MovedPortInTheMap", true}),
                         [](const testing::TestParamInfo<ComebackCase>& param_info) {
                           return std::string(param_info.param.what);
                         });

}  // namespace
