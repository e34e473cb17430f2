// The driver host waiting for its point database, end to end: brumet with the Modbus plug-in,
// a pymodbus device on loopback TCP, and the database on the tests' private PostgreSQL server
// stopped when the host starts, or a database that cannot be opened at all. Also the frame
// trace switched off and on by SIGUSR2 while the driver runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "trevalo_version.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::ChildProcess;
using testing::HasSubstr;
using testing::Not;

constexpr int kFirstPoint = 100;  // holding registers 0 and 1 of the device land here

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of standard error that say the host waits for its database.
std::vector<std::string> WaitingLines(const std::string& errors) {
  std::vector<std::string> waiting;
  for (const std::string& line : Lines(errors)) {
    if (line.starts_with("brumet: waiting for the point database")) waiting.push_back(line);
  }
  return waiting;
}

// The device's read requests (function 3) so far.
int Reads(const test_support::DriverDevice& device) {
  int reads = 0;
  std::ifstream log(device.log);
  for (std::string line; std::getline(log, line);) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_discarded() && request.value("fn", 0) == 3) ++reads;
  }
  return reads;
}

class DatabaseWait : public testing::Test {
 protected:
  void SetUp() override {
    device_ = test_support::StartDriverDevice("tcp", "127.0.0.1:0", dir_.Path("device.log"),
                                              {"--holding", "0:11,12"});
    MODBUSConf conf;
    conf.NetworkPort = device_.port;
    conf.ScanInterval = 100;
    conf.Commands[0] =
        test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, kFirstPoint);
    config_ = dir_.Path("plant.rt3");
    conf.Save(config_);
  }

  std::unique_ptr<ChildProcess> StartHost() const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config_});
  }

  // The start line a host on `database` (as shown) in `slot` says.
  std::string StartLine(int slot, const std::string& database) const {
    return "brumet " TREVALO_VERSION ": Modbus started on " + config_ + " in slot " +
           std::to_string(slot) + ": 1 commands, 1 devices; point database " + database;
  }

  test_support::TestEnvironment dir_;
  test_support::DriverDevice device_;
  std::string config_;
};

// The users' case: the host started at boot before its PostgreSQL server, which comes up
// 40 s later. The host neither exits nor claims "no free driver slot"; it says why it waits
// once per cause, and once the server answers it claims its slot and scans without being
// started again. The server's password, given in the URI, is shown nowhere.
TEST_F(DatabaseWait, DriverStartedBeforeItsServerRunsOnceTheServerIsUp) {
  std::string why;
  test_support::PostgresServer* server = test_support::PostgresServer::Own(&why);
  if (server == nullptr) GTEST_SKIP() << why;
  const std::string database = server->NewDatabase();
  constexpr char kPassword[] = "Basalt-9Column";
  server->Execute("postgres", std::string("CREATE ROLE dbwait LOGIN PASSWORD '") + kPassword + "'");
  server->Execute("postgres", "ALTER DATABASE " + database + " OWNER TO dbwait");
  const std::string shown =
      "postgresql://dbwait@127.0.0.1:" + std::to_string(server->port()) + "/" + database;
  const std::string uri = "postgresql://dbwait:" + std::string(kPassword) +
                          "@127.0.0.1:" + std::to_string(server->port()) + "/" + database;
  setenv("VOMREL_DB", uri.c_str(), 1);

  server->Stop();
  auto host = StartHost();
  const auto started = steady_clock::now();
  ASSERT_TRUE(
      test_support::WaitFor([&] { return !WaitingLines(host->Errors()).empty(); }, seconds(10)))
      << host->Errors();
  // Longer than systemd's five restarts 5 s apart in 60 s would have lasted.
  std::this_thread::sleep_until(started + seconds(40));
  ASSERT_EQ(host->WaitExit(milliseconds(0)), std::nullopt) << host->Errors();
  EXPECT_EQ(Reads(device_), 0);
  server->Start();

  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        try {
          auto store = vomrel::OpenStoreForReading(uri);
          return store->ReadPoint(kFirstPoint).value == 11 &&
                 store->ReadPoint(kFirstPoint + 1).value == 12;
        } catch (const vomrel::StoreError&) {
          return false;
        }
      },
      seconds(30)))
      << host->Errors();
  const std::vector<vomrel::DriverSlot> slots = vomrel::OpenStoreForReading(uri)->ListSlots();
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].name, "Modbus");
  EXPECT_EQ(slots[0].pid, host->pid());

  const std::string errors = host->Errors();
  const std::vector<std::string> waiting = WaitingLines(errors);
  ASSERT_FALSE(waiting.empty());
  EXPECT_THAT(waiting[0], HasSubstr(shown + ": connection to server at \"127.0.0.1\""));
  // Tried at 0, 1, 3, 7, 15, 25 and 35 s at least, but each cause said once.
  EXPECT_EQ(std::set<std::string>(waiting.begin(), waiting.end()).size(), waiting.size()) << errors;
  EXPECT_LT(waiting.size(), 4u) << errors;
  const std::regex answered("brumet: the point database can be used after (\\d+) s of waiting");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(errors, match, answered)) << errors;
  EXPECT_GE(std::stoi(match[1].str()), 40);
  EXPECT_THAT(errors, Not(HasSubstr("no free driver slot")));

  const auto asked = steady_clock::now();
  EXPECT_EQ(host->Stop(seconds(10)), 0) << host->Errors();
  EXPECT_LE(steady_clock::now() - asked, seconds(2));
  const std::vector<std::string> lines = Lines(host->Output());
  ASSERT_EQ(lines.size(), 2u) << host->Output();
  EXPECT_EQ(lines[0], StartLine(0, shown));
  EXPECT_THAT(lines[1], testing::MatchesRegex("brumet: Modbus on " + config_ +
                                              " stopped after [1-9][0-9]* scans: signal SIGTERM"));
  EXPECT_THAT(host->Output() + host->Errors(), Not(HasSubstr(kPassword)));
  unsetenv("VOMREL_DB");
}

// While the host waits, a stop signal ends it at once (it has nothing to store yet), with
// its stop line; a database that cannot be opened is said once however often it is tried.
TEST_F(DatabaseWait, StopSignalEndsTheWaitAtOnce) {
  dir_.Write("a-file", "");
  struct Case {
    const char* name;
    std::string database;
    std::string cause;  // part of the waiting line
    int signal_number;
    const char* signal_name;
  };
  const std::vector<Case> cases = {
      {"no server on the socket",
       "postgresql://trevalo:Slate-3Cleft@/points?host=" + dir_.Path("no-server"),
       "postgresql://trevalo@" + dir_.Path("no-server") + "/points: connection to server on socket",
       SIGTERM, "SIGTERM"},
      {"file under a file", dir_.Path("a-file/vomrel.db"),
       "cannot open the point database " + dir_.Path("a-file/vomrel.db"), SIGINT, "SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("VOMREL_DB", c.database.c_str(), 1);
    auto host = StartHost();
    // Past the tries at 0, 1 and 3 s.
    std::this_thread::sleep_for(milliseconds(3500));
    host->Signal(c.signal_number);
    const auto asked = steady_clock::now();
    EXPECT_EQ(host->WaitExit(seconds(10)), 0) << host->Errors();
    EXPECT_LE(steady_clock::now() - asked, seconds(2));
    const std::vector<std::string> waiting = WaitingLines(host->Errors());
    ASSERT_EQ(waiting.size(), 1u) << host->Errors();
    EXPECT_THAT(waiting[0], HasSubstr(c.cause));
    EXPECT_THAT(host->Errors(), Not(HasSubstr("no free driver slot")));
    EXPECT_THAT(host->Errors(), Not(HasSubstr("Slate-3Cleft")));
    EXPECT_EQ(host->Output(), "brumet: Modbus on " + config_ + " stopped after 0 scans: signal " +
                                  c.signal_name + " while waiting for the point database\n");
  }
  unsetenv("VOMREL_DB");
}

// SIGUSR2 switches the trace of a running driver off and on: frames stop, then appear again,
// while the driver reads its device all along. Without BRUMET_TRACE there is nothing to switch
// on: the host says so and writes no file. The settings file can name the trace instead.
TEST_F(DatabaseWait, Sigusr2SwitchesTheFrameTrace) {
  const std::string trace = dir_.Path("frames.trace");
  const auto frames = [&] { return Lines(test_support::ReadFile(trace)).size(); };
  {
    setenv("BRUMET_TRACE", trace.c_str(), 1);
    auto host = StartHost();
    unsetenv("BRUMET_TRACE");
    ASSERT_EQ(host->ReadLine(seconds(10)), StartLine(0, dir_.Path("vomrel.db"))) << host->Errors();
    ASSERT_TRUE(test_support::WaitFor([&] { return frames() >= 4; }, seconds(10)));

    host->Signal(SIGUSR2);
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return host->Errors().find("Frame trace off: " + trace) != std::string::npos; },
        seconds(10)))
        << host->Errors();
    const std::size_t when_off = frames();
    const int reads_when_off = Reads(device_);
    ASSERT_TRUE(
        test_support::WaitFor([&] { return Reads(device_) >= reads_when_off + 5; }, seconds(10)));
    EXPECT_EQ(frames(), when_off);

    host->Signal(SIGUSR2);
    ASSERT_TRUE(test_support::WaitFor([&] { return frames() >= when_off + 4; }, seconds(10)))
        << host->Errors();
    EXPECT_THAT(host->Errors(), HasSubstr("Frame trace on: " + trace + " (at most 16777216 bytes"));
    EXPECT_THAT(Lines(test_support::ReadFile(trace)).back(), testing::MatchesRegex(".* [<>] .*"));
    EXPECT_EQ(host->Stop(), 0) << host->Errors();
  }
  {
    std::filesystem::remove(trace);
    auto host = StartHost();
    ASSERT_TRUE(host->ReadLine(seconds(10))) << host->Errors();
    host->Signal(SIGUSR2);
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return host->Errors().find("no BRUMET_TRACE file is set") != std::string::npos; },
        seconds(10)))
        << host->Errors();
    const int reads = Reads(device_);
    EXPECT_TRUE(test_support::WaitFor([&] { return Reads(device_) >= reads + 3; }, seconds(10)));
    EXPECT_EQ(host->Stop(), 0) << host->Errors();
    EXPECT_FALSE(std::filesystem::exists(trace));
  }
  {
    // The settings file's trace and trace_size stand in for the unset variables.
    const std::string settings =
        dir_.Write("trevalo.conf", "trace = " + trace + "\ntrace_size = 4096\n");
    std::filesystem::permissions(settings, std::filesystem::perms(0644));
    setenv("TREVALO_CONF", settings.c_str(), 1);
    auto host = StartHost();
    unsetenv("TREVALO_CONF");
    ASSERT_TRUE(host->ReadLine(seconds(10))) << host->Errors();
    ASSERT_TRUE(test_support::WaitFor([&] { return frames() >= 4; }, seconds(10)));
    host->Signal(SIGUSR2);
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return host->Errors().find("Frame trace off: " + trace) != std::string::npos; },
        seconds(10)))
        << host->Errors();
    host->Signal(SIGUSR2);
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          return host->Errors().find("Frame trace on: " + trace + " (at most 4096 bytes") !=
                 std::string::npos;
        },
        seconds(10)))
        << host->Errors();
    EXPECT_EQ(host->Stop(), 0) << host->Errors();
  }
}

// Ordering after a local PostgreSQL without needing one: After= only.
TEST(BrumetUnit, StartsAfterALocalPostgresqlWithoutNeedingOne) {
  const std::string unit =
      test_support::ReadFile(test_support::SourceDir() + "/packaging/brumet@.service.in");
  const std::regex after("\nAfter=([^\n]*)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(unit, match, after)) << unit;
  EXPECT_THAT(match[1].str(), HasSubstr("postgresql.service"));
  for (const char* dependency : {"Requires=", "Wants=", "BindsTo=", "Requisite="}) {
    const std::regex line(std::string("\n") + dependency + "([^\n]*)");
    for (auto it = std::sregex_iterator(unit.begin(), unit.end(), line);
         it != std::sregex_iterator(); ++it) {
      EXPECT_THAT((*it)[1].str(), Not(HasSubstr("postgresql"))) << dependency;
    }
  }
}

}  // namespace
