// Several brumet hosts running libModbus.so on one database file against pymodbus devices
// on loopback TCP: each host owns the points it claims, is handed only their write
// requests, gives them up when it ends however it ends, and its reads say how fresh the
// points are.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::TcpCommand;

constexpr int kOwned = 0x08;

using Device = test_support::DriverDevice;

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DriverHosts : public testing::Test {
 protected:
  void SetUp() override { store_ = vomrel::OpenStore(dir_.Path("vomrel.db")); }

  // A device on a free loopback port (or the given one), logging its requests.
  Device StartDevice(int port = 0, const std::vector<std::string>& options = {}) {
    return test_support::StartDriverDevice(
        "tcp", "127.0.0.1:" + std::to_string(port),
        dir_.Path("device-" + std::to_string(++devices_) + ".log"), options);
  }

  // A host running the driver on a configuration of `commands` against the device.
  std::unique_ptr<ChildProcess> StartHost(const std::string& name, int port,
                                          const std::vector<MOD_COMMAND>& commands) {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    for (std::size_t i = 0; i < commands.size(); ++i) conf.Commands[i] = commands[i];
    conf.Save(dir_.Path(name + ".rt3"));
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        test_support::BinFolder() + "/brumet", "Modbus", dir_.Path(name + ".rt3")});
  }

  vomrel::PointState Point(int point) { return store_->ReadPoint(point); }
  // The slot of the host's process, once it has one.
  std::optional<int> SlotOf(const ChildProcess& host) {
    for (const auto& slot : store_->ListSlots()) {
      if (slot.pid == host.pid()) return slot.slot;
    }
    return std::nullopt;
  }
  bool OwnedBy(int point, const ChildProcess& host) {
    std::optional<int> slot = SlotOf(host);
    vomrel::PointState state = Point(point);
    return slot && state.owner == *slot && (state.status & kOwned) != 0;
  }

  bool WaitFor(const std::function<bool()>& condition, milliseconds timeout = milliseconds(10000)) {
    return test_support::WaitFor(condition, timeout);
  }

  // The values the device was sent by function 6, as (address, value).
  static std::vector<std::pair<int, int>> SingleWrites(const Device& device) {
    return test_support::SingleRegisterWrites(device.log);
  }

  test_support::TestEnvironment dir_;
  std::unique_ptr<vomrel::Store> store_;
  int devices_ = 0;
};

// Two hosts, two devices, one output each: every setpoint an operator makes reaches the
// device of the host that owns the point, and no other. A setpoint for a point no host
// owns waits, visibly, until a host that claims it starts.
TEST_F(DriverHosts, WriteRequestsReachTheOwnersDevice) {
  Device a = StartDevice();
  Device b = StartDevice();
  auto host_a =
      StartHost("a", a.port, {TcpCommand("127.0.0.1", 1, PresetSingleRegister, 101, 1, 300)});
  auto host_b =
      StartHost("b", b.port, {TcpCommand("127.0.0.1", 1, PresetSingleRegister, 201, 1, 310)});
  ASSERT_TRUE(WaitFor([&] { return OwnedBy(300, *host_a) && OwnedBy(310, *host_b); }))
      << host_a->Errors() << host_b->Errors();

  std::vector<std::pair<int, int>> expected_a, expected_b;
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    for (auto [point, value] : {std::pair{300, i}, std::pair{310, 1000 + i}}) {
      auto set = test_support::Vomrel({"set", std::to_string(point), std::to_string(value)});
      ASSERT_EQ(set.exit_code, 0) << set.errors;
      ASSERT_EQ(set.errors, "");
    }
    expected_a.emplace_back(100, i);
    expected_b.emplace_back(200, 1000 + i);
    ASSERT_TRUE(WaitFor([&] {
      return SingleWrites(a).size() >= expected_a.size() &&
             SingleWrites(b).size() >= expected_b.size();
    }));
  }
  EXPECT_EQ(SingleWrites(a), expected_a);
  EXPECT_EQ(SingleWrites(b), expected_b);

  auto waiting = test_support::Vomrel({"set", "320", "77"});
  EXPECT_EQ(waiting.exit_code, 0) << waiting.errors;
  EXPECT_NE(waiting.errors.find("no running driver owns point 320"), std::string::npos)
      << waiting.errors;
  std::this_thread::sleep_for(milliseconds(500));  // a few scans of both hosts
  auto pending = test_support::Vomrel({"--json", "get", "320"});
  ASSERT_EQ(pending.exit_code, 0) << pending.errors;
  EXPECT_EQ(json::parse(pending.output)[0]["pending"], true);

  auto host_c =
      StartHost("c", a.port, {TcpCommand("127.0.0.1", 1, PresetSingleRegister, 121, 1, 320)});
  ASSERT_TRUE(WaitFor([&] { return SingleWrites(a).size() > expected_a.size(); }))
      << host_c->Errors();
  expected_a.emplace_back(120, 77);
  EXPECT_EQ(SingleWrites(a), expected_a);
  EXPECT_EQ(SingleWrites(b), expected_b);
  EXPECT_FALSE(Point(320).pending);
  for (auto* host : {&host_a, &host_b, &host_c}) EXPECT_EQ((*host)->Stop(), 0);
}

// A host stopped by SIGTERM or killed outright and started again claims its points without
// a conflict; a second host on the same points gets one line per shared point.
TEST_F(DriverHosts, RestartsClaimCleanlyAndRealConflictsAreReported) {
  Device device = StartDevice(0, {"--holding", "0:5,6,7"});
  const std::vector<MOD_COMMAND> reads = {
      TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 400)};
  auto host = StartHost("plant", device.port, reads);
  ASSERT_TRUE(WaitFor([&] { return OwnedBy(400, *host) && Point(401).value == 6.0; }))
      << host->Errors();
  for (int signal_number : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    host->Signal(signal_number);
    ASSERT_TRUE(host->WaitExit(milliseconds(10000)));
    host = StartHost("plant", device.port, reads);
    ASSERT_TRUE(WaitFor([&] { return OwnedBy(400, *host) && OwnedBy(401, *host); }))
        << host->Errors();
  }
  EXPECT_TRUE(test_support::SystemMessagesContaining("ownership conflict").empty());

  auto second = StartHost("overlap", device.port,
                          {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 2, 2, 401)});
  ASSERT_TRUE(WaitFor([&] { return OwnedBy(402, *second); })) << second->Errors();
  std::this_thread::sleep_for(milliseconds(500));  // a few scans: nothing more is posted
  EXPECT_EQ(test_support::SystemMessagesContaining("ownership conflict"),
            std::vector<std::string>{"Point 401: ownership conflict"});
  EXPECT_TRUE(OwnedBy(401, *host));
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_EQ(host->Stop(), 0);
}

// Two hosts started at the same moment on overlapping points: whichever claims first, each
// shared point is owned by one of them and reported once.
TEST_F(DriverHosts, HostsStartedTogetherReportEachSharedPointOnce) {
  Device device = StartDevice(0, {"--holding", "0:1,2,3,4,5,6"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test_support::NewSystemMessages();
    auto first = StartHost("first", device.port,
                           {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 4, 600)});
    auto second = StartHost("second", device.port,
                            {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 3, 4, 602)});
    auto owned = [&](int point) { return OwnedBy(point, *first) || OwnedBy(point, *second); };
    ASSERT_TRUE(WaitFor([&] {
      for (int point = 600; point <= 605; ++point) {
        if (!owned(point)) return false;
      }
      return true;
    })) << first->Errors()
        << second->Errors();
    std::this_thread::sleep_for(milliseconds(500));  // a few scans: nothing more is posted
    std::vector<std::string> conflicts = test_support::NewSystemMessages();
    std::sort(conflicts.begin(), conflicts.end());
    EXPECT_EQ(conflicts, (std::vector<std::string>{"Point 602: ownership conflict",
                                                   "Point 603: ownership conflict"}));
    EXPECT_TRUE(OwnedBy(600, *first));
    EXPECT_TRUE(OwnedBy(605, *second));
    EXPECT_EQ(first->Stop(), 0);
    EXPECT_EQ(second->Stop(), 0);
  }
}

// The database file removed under a running host: the host says so within a few seconds
// and goes on in the file that now has the name, owning its points there.
TEST_F(DriverHosts, HostMovesToANewDatabaseFile) {
  Device device = StartDevice(0, {"--holding", "0:42"});
  auto host =
      StartHost("plant", device.port, {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 700)});
  ASSERT_TRUE(WaitFor([&] { return Point(700).value == 42.0; })) << host->Errors();
  store_.reset();
  const std::string path = dir_.Path("vomrel.db");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  ASSERT_TRUE(
      WaitFor([&] { return host->Errors().find("removed or replaced") != std::string::npos; },
              milliseconds(5000)))
      << host->Errors();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }));
  store_ = vomrel::OpenStore(path);
  EXPECT_TRUE(WaitFor([&] { return OwnedBy(700, *host) && Point(700).value == 42.0; }));
  EXPECT_EQ(test_support::SystemMessagesContaining("removed or replaced").size(), 1u);
  EXPECT_EQ(host->Stop(), 0);
}

// The status and time of a read point follow its device: good and fresh while it answers,
// failed and ageing while it is gone, good and fresh once it is back.
TEST_F(DriverHosts, ReadPointShowsHowFreshItIs) {
  Device device = StartDevice(0, {"--holding", "0:42"});
  const int port = device.port;
  auto host =
      StartHost("plant", port, {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 500)});
  auto fresh = [&] {
    vomrel::PointState state = Point(500);
    return state.status == 0x09 && state.time && NowMs() - *state.time < 3000;
  };
  ASSERT_TRUE(WaitFor(fresh)) << host->Errors();
  EXPECT_EQ(Point(500).value, 42.0);

  device.process.reset();
  ASSERT_TRUE(WaitFor([&] { return Point(500).status == 0x19; }));
  const std::optional<int64_t> last_good = Point(500).time;
  ASSERT_TRUE(last_good);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Point(500).time, last_good);
  auto shown = test_support::Vomrel({"--json", "get", "500"});
  ASSERT_EQ(shown.exit_code, 0) << shown.errors;
  EXPECT_EQ(json::parse(shown.output)[0]["failed"], true);
  EXPECT_TRUE(json::parse(shown.output)[0]["time"].is_string());

  Device back = StartDevice(port, {"--holding", "0:42"});
  EXPECT_TRUE(WaitFor(fresh));
  EXPECT_GT(*Point(500).time, *last_good);
  EXPECT_EQ(host->Stop(), 0);
}

}  // namespace
