// A driver whose claim of its slot is over (another driver claimed the slot since, or on a
// server its lease ran out) may not write: every commit, write request taken or given back,
// word on a request, device publication and lease renewal of its store is refused in its
// own transaction and changes nothing, while its successor goes on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/postgres_server.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

constexpr int kInputClaim = 0x19;
constexpr int kOutputClaim = 0x0D;

// A process id that no process has any more.
pid_t GonePid() {
  test_support::ChildProcess child({"/bin/true"});
  child.WaitExit(std::chrono::seconds(10));
  return child.pid();
}

// Everything the refused operations could have changed: every point with its owner,
// request and word, every device row and every held slot.
std::string Everything(Store& store) {
  std::ostringstream text;
  for (const PointState& p : store.ListPoints(1, 1000)) {
    text << p.point << ' ' << p.value << ' ' << p.status << ' ' << p.text << ' ' << p.owner << ' '
         << p.owner_host << ' ' << p.pending << ' ' << p.delivered.value_or(false)
         << p.delivered.has_value() << ' ' << p.time.value_or(0) << '\n';
  }
  for (const DeviceRecord& d : store.ListDevices()) {
    text << d.host << '/' << d.slot << ' ' << d.device << ' ' << d.unit << ' ' << d.requests
         << '\n';
  }
  for (const DriverSlot& s : store.ListEveryHostsSlots()) {
    if (!s.name.empty()) text << s.host << '/' << s.slot << ' ' << s.name << ' ' << s.epoch << '\n';
  }
  return text.str();
}

// What a driver's store is asked for, each tried on its own.
struct Operation {
  const char* name;
  std::function<void(Store&)> run;
};

std::vector<Operation> DriverOperations(bool server) {
  std::vector<Operation> operations = {
      {"commit of values and a claim",
       [](Store& s) {
         s.CommitPointWrites({{.point = 20, .status = kOutputClaim, .value = 99.0},
                              {.point = 21, .fresh = true, .value = 98.0},
                              {.point = 22, .status = kInputClaim, .claim = true}},
                             true);
       }},
      {"end of a scan", [](Store& s) { s.CommitPointWrites(std::vector<PointWrite>{}, true); }},
      {"write requests taken", [](Store& s) { s.TakeWriteRequests(); }},
      {"write requests given back", [](Store& s) { s.ReturnWriteRequests({20}); }},
      {"word on a write request", [](Store& s) { s.RecordWriteResult(20, false); }},
      {"devices", [](Store& s) { s.PublishDevices({{.device = "10.0.0.9:502", .unit = 9}}); }},
  };
  // A file has no lease: the driver's process itself is looked at.
  if (server) {
    operations.push_back({"lease renewal", [](Store& s) {
                            // A renewal is due a second after the last one.
                            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                            s.RenewLease();
                          }});
  }
  return operations;
}

class FencingTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (DatabasePath().empty()) GTEST_SKIP() << database_.why();
  }
  const std::string& DatabasePath() const { return database_.path(); }

  BackendDatabase database_{GetParam()};
};

// The first holder's slot is freed, its process being gone, and claimed again by a new
// holder under the same slot number and (on a server) the same row. The first holder's
// store, still open, is refused everything and changes nothing; the new holder is handed
// its own write requests.
TEST_P(FencingTest, SupersededHolderChangesNothing) {
  const bool server = GetParam() == Backend::kPostgres;
  for (const Operation& operation : DriverOperations(server)) {
    SCOPED_TRACE(operation.name);
    BackendDatabase database(GetParam());
    auto first = OpenStore(database.path());
    ASSERT_EQ(first->ClaimSlot("Modbus", "plant.rt3", GonePid()), 0);
    first->BindSlot(0);
    first->CommitPointWrites({{.point = 20, .status = kOutputClaim, .claim = true},
                              {.point = 21, .status = kInputClaim, .claim = true}},
                             true);
    const int64_t first_claim = first->ListSlots()[0].epoch;

    auto second = OpenStore(database.path());
    ASSERT_EQ(second->ClaimSlot("Modbus", "plant.rt3", getpid()), 0);
    second->BindSlot(0);
    EXPECT_GT(second->ListSlots()[0].epoch, first_claim);
    second->CommitPointWrites(
        {{.point = 20, .status = kOutputClaim, .claim = true},
         {.point = 21, .status = kInputClaim, .fresh = true, .claim = true, .value = 4.0}},
        true);
    second->PublishDevices({{.device = "10.0.0.5:502", .unit = 1, .requests = 3}});
    auto operators = OpenStore(database.path());
    operators->SetOutputValue(20, 7.5);
    const std::string before = Everything(*operators);

    EXPECT_THROW(operation.run(*first), FencedError);
    EXPECT_EQ(Everything(*operators), before);
    // Refused again, however often it asks.
    EXPECT_THROW(operation.run(*first), FencedError);
    first->ReleaseSlot(0, getpid());
    EXPECT_EQ(Everything(*operators), before);

    EXPECT_EQ(second->TakeWriteRequests(), std::vector<int>{20});
    second->RecordWriteResult(20, true);
    EXPECT_EQ(operators->ReadPoint(20).delivered, true);
    EXPECT_EQ(operators->ReadPoint(21).value, 4.0);
  }
}

// The driver, through its client, drops what it had buffered, says so once on standard
// error and in a system message naming the slot and why, and claims again as a new holder:
// its points that the successor took are the successor's, and it writes them no more.
TEST_P(FencingTest, FencedDriverDropsItsWritesAndClaimsAgain) {
  Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  for (int point : {30, 31}) {
    ASSERT_EQ(driver.GetPointStatus(point) & kPointStatusOwned, 0);
    driver.SetPointStatus(point, kInputClaim);
  }
  driver.WritePointValue(30, 1.0f);
  driver.SignalEndOfScan();
  // The slot is freed under the driver and claimed anew, with one of its points.
  auto successor = OpenStore(DatabasePath());
  successor->ReleaseSlot(0, getpid());
  ASSERT_EQ(successor->ClaimSlot("Modbus", "b.rt3", getpid()), 0);
  successor->BindSlot(0);
  successor->CommitPointWrites({{.point = 30, .status = kInputClaim, .claim = true}}, true);

  ::testing::internal::CaptureStderr();
  driver.WritePointValue(30, 66.0f);  // buffered before the driver learns of it
  driver.WritePointValue(31, 67.0f);
  driver.SignalEndOfScan();
  driver.WritePointValue(30, 68.0f);
  driver.WritePointValue(31, 69.0f);
  driver.SignalEndOfScan();
  const std::string said = ::testing::internal::GetCapturedStderr();

  auto store = OpenStore(DatabasePath());
  EXPECT_EQ(store->ReadPoint(30).value, 1.0) << "the successor's point took no write";
  EXPECT_EQ(store->ReadPoint(30).owner, 0);
  EXPECT_EQ(store->ReadPoint(31).value, 69.0) << "the point claimed again is written again";
  EXPECT_EQ(store->ReadPoint(31).owner, 1);
  EXPECT_EQ(store->ReadPoint(31).status, 0x09);
  EXPECT_NE(said.find("Modbus: driver slot 0"), std::string::npos) << said;
  EXPECT_NE(said.find("is no longer this driver's: another driver has claimed it since"),
            std::string::npos)
      << said;
  std::vector<LogLine> told;
  for (const LogLine& line : store->ReadLines(LogKind::kSystemMessage, 0)) {
    if (line.text.find("slot was given up") != std::string::npos ||
        line.text.find("ownership conflict") != std::string::npos) {
      told.push_back(line);
    }
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].text.find("driver slot 0"), std::string::npos) << told[0].text;
  EXPECT_NE(told[0].text.find("unstored writes are dropped"), std::string::npos) << told[0].text;
  EXPECT_EQ(told[0].origin, "Modbus slot 1");
  EXPECT_EQ(told[1].text, "Point 30: ownership conflict");
}

// A fenced driver that finds no free slot to claim again writes none of its points.
TEST_P(FencingTest, FencedDriverWithoutAFreeSlotWritesNothing) {
  Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(driver.GetPointStatus(50) & kPointStatusOwned, 0);
  driver.SetPointStatus(50, kInputClaim);
  driver.WritePointValue(50, 1.0f);
  driver.SignalEndOfScan();
  auto others = OpenStore(DatabasePath());
  others->ReleaseSlot(0, getpid());
  for (int slot = 0; slot < kDriverSlotCount; ++slot) {
    ASSERT_EQ(others->ClaimSlot("Other", "b.rt3", getpid()), slot);
  }

  ::testing::internal::CaptureStderr();
  driver.WritePointValue(50, 2.0f);
  driver.SignalEndOfScan();
  driver.WritePointValue(50, 3.0f);
  driver.SignalEndOfScan();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("no free driver slot"), std::string::npos) << said;
  EXPECT_EQ(OpenStore(DatabasePath())->ReadPoint(50).value, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FencingTest, kBothBackends, BackendName);

class ServerFencingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test_support::PostgresServer::Shared(&why);
    if (!server_) GTEST_SKIP() << why;
    database_ = server_->NewDatabase();
  }
  void TearDown() override { unsetenv("VOMREL_HOST"); }
  std::string Uri() const { return server_->Uri(database_); }
  std::string Sql(const std::string& sql) { return server_->Execute(database_, sql); }

  test_support::PostgresServer* server_ = nullptr;
  std::string database_;
};

// A driver whose lease has run out may not write even before another claims its slot:
// the machines that share the database may take it for gone at any moment.
TEST_F(ServerFencingTest, HolderWhoseLeaseRanOutChangesNothing) {
  for (const Operation& operation : DriverOperations(true)) {
    SCOPED_TRACE(operation.name);
    auto driver = OpenStore(Uri());
    const std::optional<int> slot = driver->ClaimSlot("Modbus", "plant.rt3", getpid());
    ASSERT_TRUE(slot);
    driver->BindSlot(*slot);
    driver->CommitPointWrites({{.point = 20, .status = kOutputClaim, .claim = true}}, true);
    auto operators = OpenStore(Uri());
    operators->SetOutputValue(20, 7.5);
    Sql("UPDATE slots SET lease = clock_timestamp() - interval '1 second' WHERE slot = " +
        std::to_string(*slot));
    const std::string before = Everything(*operators);
    EXPECT_THROW(operation.run(*driver), FencedError);
    EXPECT_EQ(Everything(*operators), before);
  }
}

// Two machines under one host name: the second never gets the first's slot while its lease
// runs, though the first's process id means nothing on it. Only when the holder's server
// session is gone is the holder gone before its lease has run out.
TEST_F(ServerFencingTest, SlotOfAMachineOfTheSameNameIsNotSharedWhileItsLeaseRuns) {
  setenv("VOMREL_HOST", "line", 1);
  auto first = OpenStore(Uri());
  auto second = OpenStore(Uri());
  ASSERT_EQ(first->ClaimSlot("Modbus", "one.rt3", getpid()), 0);
  first->BindSlot(0);
  first->CommitPointWrites({{.point = 40, .status = kInputClaim, .claim = true}}, true);
  // Made the first machine's: another kernel, where no process of that number runs.
  Sql("UPDATE slots SET pid = " + std::to_string(GonePid()) +
      ", machine = 'another machine' WHERE slot = 0");

  ASSERT_EQ(second->ClaimSlot("Modbus", "two.rt3", getpid()), 1);
  EXPECT_EQ(second->ReadPoint(40).owner, 0);
  EXPECT_NE(second->ReadPoint(40).status & kPointStatusOwned, 0);
  EXPECT_FALSE(second->ListEveryHostsSlots()[0].gone);
  EXPECT_NO_THROW(first->CommitPointWrites({{.point = 40, .fresh = true, .value = 3.0}}, true));
  EXPECT_EQ(second->ReadPoint(40).value, 3.0);

  // The first machine's session ends (its driver is gone): its slot is free at once.
  Sql("SELECT pg_terminate_backend(backend, 5000) FROM slots WHERE slot = 0");
  second->ReleaseSlot(1, getpid());
  ASSERT_EQ(second->ClaimSlot("Modbus", "two.rt3", getpid()), 0);
  EXPECT_EQ(second->ReadPoint(40).owner, kNoSlot);
  EXPECT_NE(second->ReadPoint(40).status & kPointStatusFailed, 0);
}

}  // namespace
}  // namespace vomrel
