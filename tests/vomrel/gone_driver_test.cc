// A driver killed without returning its slot, in a process of its own: its points read as
// failed and no one's at once, the operators' tool lists its slot as gone, and the first
// writer frees the slot, marks the points failed in storage and says so once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/postgres_server.h"
#include "tests/support/wait.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int kInputClaim = 0x19;
constexpr int kOutputClaim = 0x0D;
constexpr int kGoodInput = 0x09;
// What reads make of the two when their driver is gone.
constexpr int kGoneInput = (kGoodInput | kPointStatusFailed) & ~kPointStatusOwned;
constexpr int kGoneOutput = (kOutputClaim | kPointStatusFailed) & ~kPointStatusOwned;

// A driver host's database side in a process of its own, through the client library: it
// claims a slot, its inputs with 0x19 and its outputs with 0x0D, reads each input once and
// then pauses as a driver between scans, renewing its lease, until it is killed.
class DriverProcess {
 public:
  // `host`: the machine it runs on as the database sees it; empty for this one.
  DriverProcess(const std::string& database, const std::string& host,
                const std::vector<int>& inputs, const std::vector<int>& outputs) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      Run(database, host, inputs, outputs, ready[1]);
    }
    ::close(ready[1]);
    pollfd said{ready[0], POLLIN, 0};
    char slot = -1;
    if (::poll(&said, 1, 20000) == 1 && ::read(ready[0], &slot, 1) == 1) slot_ = slot;
    ::close(ready[0]);
  }
  ~DriverProcess() { Kill(); }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The slot it claimed once it has claimed its points; -1 when it failed.
  int slot() const { return slot_; }
  // SIGKILL, and the process reaped as its parent would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void Run(const std::string& database, const std::string& host,
                               const std::vector<int>& inputs, const std::vector<int>& outputs,
                               int ready) {
    if (!host.empty()) ::setenv("VOMREL_HOST", host.c_str(), 1);
    Client driver(database);
    const int slot = driver.ClaimDriverSlot("Modbus", "plant.rt3");
    if (slot < 0) ::_exit(2);
    for (const auto& [points, status] : {std::pair{inputs, kInputClaim}, {outputs, kOutputClaim}}) {
      for (int point : points) {
        if (driver.GetPointStatus(point) & kPointStatusOwned) ::_exit(3);
        driver.SetPointStatus(point, status);
      }
    }
    driver.SignalEndOfScan();
    for (int point : inputs) driver.WritePointValue(point, static_cast<float>(point));
    driver.SignalEndOfScan();
    const char claimed = static_cast<char>(slot);
    if (::write(ready, &claimed, 1) != 1) ::_exit(4);
    for (;;) driver.WaitMilliseconds(1000);
  }

  pid_t pid_ = -1;
  int slot_ = -1;
};

class GoneDriverTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (DatabasePath().empty()) GTEST_SKIP() << database_.why();
  }
  const std::string& DatabasePath() const { return database_.path(); }
  test_support::RunResult Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--db", DatabasePath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return test_support::Vomrel(all);
  }
  json ToolJson(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const test_support::RunResult result = Tool(all);
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    return json::parse(result.output, nullptr, false);
  }
  // The slot's line of `vomrel --json slots`: of this machine, or of `host`.
  json SlotListed(int slot, const std::string& host = "") {
    for (const json& listed : ToolJson({"slots"})) {
      if (listed["slot"] == slot && (host.empty() || listed.value("host", "") == host)) {
        return listed;
      }
    }
    return json::object();
  }
  // The system messages that say a slot was freed for a driver that is gone.
  std::vector<LogLine> FreedMessages() {
    std::vector<LogLine> freed;
    for (const LogLine& line : OpenStore(DatabasePath())->ReadLines(LogKind::kSystemMessage, 0)) {
      if (line.text.find("marked failed") != std::string::npos) freed.push_back(line);
    }
    return freed;
  }

  BackendDatabase database_{GetParam()};
};

TEST_P(GoneDriverTest, ItsPointsReadAsFailedAtOnceAndTheFirstWriterMarksThemOnce) {
  DriverProcess driver(DatabasePath(), "", {100, 101}, {310});
  ASSERT_EQ(driver.slot(), 0);
  const json running = ToolJson({"get", "100"})[0];
  EXPECT_EQ(running["status"], kGoodInput);
  EXPECT_EQ(running["owner"], 0);
  EXPECT_EQ(SlotListed(0)["state"], "running");
  const std::string host = SlotListed(0).value("host", "");
  const pid_t pid = driver.pid();
  driver.Kill();

  // With no other driver and no writer: every read shows it at once.
  const json listed = ToolJson({"points"});
  ASSERT_EQ(listed.size(), 3u);
  const std::vector<std::pair<int, int>> expected = {
      {100, kGoneInput}, {101, kGoneInput}, {310, kGoneOutput}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(listed[i]["point"], expected[i].first);
    EXPECT_EQ(listed[i]["status"], expected[i].second);
    EXPECT_EQ(listed[i]["failed"], true);
    EXPECT_TRUE(listed[i]["owner"].is_null());
    EXPECT_EQ(listed[i].contains("owner_host"), false);
  }
  const json output = ToolJson({"get", "310"})[0];
  EXPECT_EQ(output["status"], kGoneOutput);
  EXPECT_TRUE(output["owner"].is_null());
  const json gone = SlotListed(0);
  EXPECT_EQ(gone["state"], "gone");
  EXPECT_EQ(gone["name"], "Modbus");
  EXPECT_EQ(gone["pid"], pid);
  EXPECT_EQ(SlotListed(1)["state"], "free");
  const test_support::RunResult table = Tool({"points", "100", "100"});
  EXPECT_NE(table.output.find("0x11 FAILED driver gone"), std::string::npos) << table.output;
  const test_support::RunResult slots = Tool({"slots"});
  EXPECT_NE(slots.output.find("STATE"), std::string::npos) << slots.output;
  EXPECT_NE(slots.output.find("gone"), std::string::npos) << slots.output;
  // Only read: the rows are as the driver left them.
  EXPECT_EQ(database_.Stored(100), (StoredPoint{kGoodInput, 0}));
  EXPECT_EQ(database_.Stored(310), (StoredPoint{kOutputClaim, 0}));
  EXPECT_TRUE(FreedMessages().empty());

  // An operator's writing command frees the slot: the rows now hold what reads showed.
  ASSERT_EQ(Tool({"describe", "100", "--tag", "LT-100"}).exit_code, 0);
  EXPECT_EQ(database_.Stored(100), (StoredPoint{kGoneInput, kNoSlot}));
  EXPECT_EQ(database_.Stored(101), (StoredPoint{kGoneInput, kNoSlot}));
  EXPECT_EQ(database_.Stored(310), (StoredPoint{kGoneOutput, kNoSlot}));
  ASSERT_EQ(Tool({"alarm", "101", "0x20"}).exit_code, 0);
  const std::vector<LogLine> freed = FreedMessages();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].text, "Point database: Modbus in slot 0" +
                               (host.empty() ? "" : " on " + host) + " (plant.rt3, process " +
                               std::to_string(pid) +
                               ") ended without returning its slot; its 3 points are marked "
                               "failed");
  EXPECT_EQ(freed[0].origin, "vomrel");
  EXPECT_EQ(SlotListed(0)["state"], "free");
  // Freed, the points are plainly failed and no one's.
  const test_support::RunResult after = Tool({"points", "100", "100"});
  EXPECT_NE(after.output.find("0x11 FAILED"), std::string::npos) << after.output;
  EXPECT_EQ(after.output.find("driver gone"), std::string::npos) << after.output;
  EXPECT_EQ(ToolJson({"get", "100"})[0]["tag"], "LT-100");

  // The next driver claims them as its own.
  Client next(DatabasePath());
  ASSERT_EQ(next.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  for (int point : {100, 101, 310}) {
    EXPECT_EQ(next.GetPointStatus(point) & kPointStatusOwned, 0) << point;
    next.SetPointStatus(point, point == 310 ? kOutputClaim : kInputClaim);
  }
  next.SignalEndOfScan();
  EXPECT_EQ(database_.Stored(310), (StoredPoint{kOutputClaim, 0}));
  EXPECT_EQ(FreedMessages().size(), 1u);
}

// A driver that runs frees a gone driver's slot too: every few seconds as it scans, and at
// once when it claims the gone driver's points, which it reads as no one's and so gets
// without an ownership conflict.
TEST_P(GoneDriverTest, RunningDriversFreeTheSlot) {
  const std::vector<std::pair<std::string, bool>> cases = {{"its scans", false},
                                                           {"its claim", true}};
  for (const auto& [how, claims] : cases) {
    SCOPED_TRACE(how);
    BackendDatabase database(GetParam());
    DriverProcess driver(database.path(), "", {100}, {310});
    ASSERT_EQ(driver.slot(), 0);
    Client other(database.path());
    ASSERT_EQ(other.ClaimDriverSlot("Modbus", "other.rt3"), 1);
    driver.Kill();

    if (claims) {
      ASSERT_EQ(other.GetPointStatus(310), kGoneOutput);
      other.SetPointStatus(310, kOutputClaim);
      other.SignalEndOfScan();
      EXPECT_EQ(database.Stored(310), (StoredPoint{kOutputClaim, 1}));
    } else {
      EXPECT_TRUE(test_support::WaitFor(
          [&] {
            other.WaitMilliseconds(100);
            return database.Stored(100)->owner == kNoSlot;
          },
          milliseconds(15000)));
      EXPECT_EQ(database.Stored(310), (StoredPoint{kGoneOutput, kNoSlot}));
    }
    EXPECT_EQ(database.Stored(100), (StoredPoint{kGoneInput, kNoSlot}));
    other.SignalEndOfScan();
    std::vector<LogLine> lines = OpenStore(database.path())->ReadLines(LogKind::kSystemMessage, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("Modbus in slot 0"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("ended without returning its slot"), std::string::npos);
    EXPECT_EQ(lines[0].origin, "Modbus slot 1");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GoneDriverTest, kBothBackends, BackendName);

// On a server, the driver of another machine is known gone only by its lease: its points
// are its own until the lease has run out (10 s), and read as failed and no one's from then
// on, with no other driver started.
// A driver that has ended but that nothing has waited for yet (its host's parent is busy)
// holds no slot: it no longer runs.
TEST(ProcessIsAliveTest, AnEndedProcessNotYetWaitedForIsGone) {
  EXPECT_TRUE(ProcessIsAlive(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        siginfo_t info{};
        // Looks without reaping it, so that it stays a zombie.
        return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
      },
      milliseconds(5000)));
  EXPECT_FALSE(ProcessIsAlive(child));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessIsAlive(child));
}

TEST(GoneDriverOnAServerTest, DriverOfAnotherMachineIsGoneWhenItsLeaseRunsOut) {
  std::string why;
  test_support::PostgresServer* server = test_support::PostgresServer::Shared(&why);
  if (!server) GTEST_SKIP() << why;
  const std::string database = server->NewDatabase();
  const std::string uri = server->Uri(database);
  // The row's status and the slot number of its owner, whatever reads make of them.
  auto stored = [&](int point) {
    return server->Execute(database,
                           "SELECT p.status || ' ' || coalesce(s.slot, -1) FROM points p LEFT "
                           "JOIN slots s ON s.id = p.owner WHERE p.point = " +
                               std::to_string(point));
  };
  auto tool = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--db", uri, "--json"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const test_support::RunResult result = test_support::Vomrel(all);
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    return json::parse(result.output, nullptr, false);
  };
  auto slot_state = [&] {
    for (const json& listed : tool({"slots"})) {
      if (listed["host"] == "line2" && listed["slot"] == 0) return listed["state"];
    }
    return json();
  };
  DriverProcess driver(uri, "line2", {200}, {210});
  ASSERT_EQ(driver.slot(), 0);
  const pid_t pid = driver.pid();
  driver.Kill();
  const auto killed = std::chrono::steady_clock::now();

  const json held = tool({"get", "200"})[0];
  EXPECT_EQ(held["owner"], 0);
  EXPECT_EQ(held["owner_host"], "line2");
  EXPECT_EQ(held["status"], kGoodInput);
  EXPECT_EQ(slot_state(), "running");

  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        return tool({"get", "200"})[0]["failed"] == true;
      },
      milliseconds(20000), milliseconds(250)));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5))
      << "not before the lease ran out";
  const json gone = tool({"get", "200"})[0];
  EXPECT_EQ(gone["status"], kGoneInput);
  EXPECT_TRUE(gone["owner"].is_null());
  EXPECT_EQ(tool({"get", "210"})[0]["status"], kGoneOutput);
  EXPECT_EQ(slot_state(), "gone");
  EXPECT_EQ(stored(200), std::to_string(kGoodInput) + " 0");

  tool({"describe", "200", "--tag", "FT-200"});
  tool({"describe", "210", "--tag", "FV-210"});
  EXPECT_EQ(stored(200), std::to_string(kGoneInput) + " -1");
  EXPECT_EQ(stored(210), std::to_string(kGoneOutput) + " -1");
  const std::vector<LogLine> lines = OpenStore(uri)->ReadLines(LogKind::kSystemMessage, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Point database: Modbus in slot 0 on line2 (plant.rt3, process " +
                               std::to_string(pid) +
                               ") stopped renewing its lease; its 2 points are marked failed");
  EXPECT_EQ(slot_state(), "free");
}

}  // namespace
}  // namespace vomrel
