// A point database that stops answering, end to end: brumet with the plug-in, pymodbus
// devices on loopback TCP, and the database on the tests' private PostgreSQL server frozen
// (SIGSTOP), or with its write lock held by a session of the test, or in a file whose write
// lock another connection holds. The drivers go on reading their devices, a host asked to
// stop ends within 2 s, and once the database answers again the latest values are stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "mbmaster/mbus_master.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/postgres_server.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::ChildProcess;
using testing::HasSubstr;

enum class Stall { kServerFrozen, kServerWriteLockHeld, kFileWriteLockHeld };

struct StallCase {
  const char* name;
  Stall stall;
  // The freeze is the users' case; a lock is held for several times the drivers' longest
  // time limit (0.8 s), which shows the same and spares the suite's time.
  seconds length;
  // What the driver that goes on says on standard error once its first commit failed.
  const char* told;
  // The system message it posts once the database answers again: its kept writes stored,
  // or, when the stall outlasted its lease, its claim over and its points claimed again
  // (the scans after that store the latest values).
  const char* after;
};

constexpr StallCase kStalls[] = {
    {"ServerFrozen", Stall::kServerFrozen, seconds(30), "no answer from the server",
     "this driver's slot was given up"},
    {"ServerWriteLockHeld", Stall::kServerWriteLockHeld, seconds(8),
     "gave up waiting for its write lock, which another session held",
     "commits of point writes failed; the kept writes are stored now"},
    {"FileWriteLockHeld", Stall::kFileWriteLockHeld, seconds(8),
     "gave up waiting for its write lock, which another process held",
     "commits of point writes failed; the kept writes are stored now"},
};

// Each host reads holding registers 0 and 1 of its own device into two points.
constexpr int kPlants = 2;
constexpr std::array<int, kPlants> kFirstPoint = {100, 200};

// The device's read requests (function 3) whose CLOCK_MONOTONIC time, which steady_clock
// reads too, lies from `from` to `to`.
int ReadsBetween(const test_support::DriverDevice& device, steady_clock::time_point from,
                 steady_clock::time_point to) {
  const auto in_seconds = [](steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  int reads = 0;
  std::ifstream log(device.log);
  for (std::string line; std::getline(log, line);) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || request.value("fn", 0) != 3) continue;
    const double t = request.value("t", 0.0);
    if (t >= in_seconds(from) && t <= in_seconds(to)) ++reads;
  }
  return reads;
}

int Count(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Sets holding registers 0 and 1 of the device, as another master on the line would.
void SetRegisters(const test_support::DriverDevice& device, uint16_t first, uint16_t second) {
  MbusTcpMasterProtocol master;
  ASSERT_EQ(master.SetPort(device.port), 0);
  ASSERT_EQ(master.OpenProtocol("127.0.0.1"), 0);
  const std::array<uint16_t, 2> values = {first, second};
  ASSERT_EQ(master.WriteMultipleRegisters(1, 1, values), 0);
  master.Close();
}

class DatabaseStall : public testing::TestWithParam<StallCase> {
 protected:
  void SetUp() override {
    if (GetParam().stall == Stall::kFileWriteLockHeld) {
      database_ = dir_.Path("vomrel.db");
    } else {
      std::string why;
      server_ = test_support::PostgresServer::Own(&why);
      if (!server_) GTEST_SKIP() << why;
      database_ = server_->Uri(server_->NewDatabase());
      setenv("VOMREL_DB", database_.c_str(), 1);
    }
    vomrel::OpenStore(database_);
    for (int plant = 0; plant < kPlants; ++plant) {
      devices_.push_back(test_support::StartDriverDevice(
          "tcp", "127.0.0.1:0", dir_.Path("device-" + std::to_string(plant) + ".log"),
          {"--holding", "0:11,12"}));
      MODBUSConf conf;
      conf.NetworkPort = devices_.back().port;
      conf.ScanInterval = 200;
      conf.Commands[0] =
          test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, kFirstPoint[plant]);
      const std::string config = dir_.Path("plant-" + std::to_string(plant) + ".rt3");
      conf.Save(config);
      hosts_.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config}));
    }
  }

  // The stored value of `point`; nullopt while the database does not answer.
  std::optional<double> Stored(int point) const {
    try {
      return vomrel::OpenStoreForReading(database_)->ReadPoint(point).value;
    } catch (const vomrel::StoreError&) {
      return std::nullopt;
    }
  }

  bool Holds(int plant, double first, double second) const {
    return Stored(kFirstPoint[plant]) == first && Stored(kFirstPoint[plant] + 1) == second;
  }

  void BeginStall() {
    if (GetParam().stall == Stall::kServerFrozen) {
      server_->Freeze();
    } else {
      lock_.emplace(database_);
    }
  }

  void EndStall() {
    if (GetParam().stall == Stall::kServerFrozen) {
      server_->Thaw();
    } else {
      lock_.reset();
    }
  }

  test_support::TestEnvironment dir_;
  test_support::PostgresServer* server_ = nullptr;
  std::string database_;
  std::vector<test_support::DriverDevice> devices_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
  std::optional<test_support::HeldWriteLock> lock_;
};

// Host 0 runs through the stall while its device's registers change twice; host 1 is asked
// to stop in the middle of it.
TEST_P(DatabaseStall, ScansGoOnStopsAreBoundedAndTheLatestValuesAreStored) {
  const StallCase& stall = GetParam();
  for (int plant = 0; plant < kPlants; ++plant) {
    ASSERT_TRUE(test_support::WaitFor([&] { return Holds(plant, 11, 12); }, seconds(15)))
        << hosts_[plant]->Errors();
  }

  BeginStall();
  const auto began = steady_clock::now();
  const auto ends = began + stall.length;
  std::this_thread::sleep_for(seconds(1));
  SetRegisters(devices_[0], 21, 22);

  hosts_[1]->Signal(SIGTERM);
  const auto asked = steady_clock::now();
  const std::optional<int> status = hosts_[1]->WaitExit(seconds(10));
  const auto stopped = steady_clock::now();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << hosts_[1]->Errors();
  EXPECT_LE(stopped - asked, seconds(2)) << hosts_[1]->Errors();
  EXPECT_THAT(hosts_[1]->Errors(), HasSubstr("is left to be freed once this process is seen gone"));

  std::this_thread::sleep_for(std::chrono::duration_cast<milliseconds>(ends - began) / 2 -
                              (steady_clock::now() - began));
  SetRegisters(devices_[0], 31, 32);
  const auto halfway = steady_clock::now();
  if (stall.stall != Stall::kServerFrozen) {
    // Reads are not held up by the lock; the commits are.
    EXPECT_TRUE(Holds(0, 11, 12));
  }
  std::this_thread::sleep_until(ends);
  const auto thawed = steady_clock::now();
  EndStall();

  // The driver read its device all through, in the first half and in the second.
  EXPECT_GE(ReadsBetween(devices_[0], began + seconds(2), halfway), 3);
  EXPECT_GE(ReadsBetween(devices_[0], halfway, thawed), 3);
  EXPECT_THAT(hosts_[0]->Errors(), HasSubstr(stall.told));
  EXPECT_EQ(Count(hosts_[0]->Errors(), "point writes are kept and tried again"), 1)
      << hosts_[0]->Errors();

  EXPECT_TRUE(test_support::WaitFor([&] { return Holds(0, 31, 32); }, seconds(30)))
      << hosts_[0]->Errors();
  // Told once on standard error when the commits began to fail, and once in the database
  // when they answered again.
  EXPECT_EQ(test_support::SystemMessagesContaining(stall.after).size(), 1u) << hosts_[0]->Errors();
  EXPECT_EQ(hosts_[0]->Stop(), 0) << hosts_[0]->Errors();
}

INSTANTIATE_TEST_SUITE_P(Stalls, DatabaseStall, testing::ValuesIn(kStalls),
                         [](const testing::TestParamInfo<StallCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
