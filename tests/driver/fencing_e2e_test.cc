// Split brain on a shared server, end to end: two brumet hosts running libModbus.so on one
// point database on the tests' private PostgreSQL server, as two machines (their own
// VOMREL_HOST), each with a pymodbus device of its own. Host A is frozen (SIGSTOP) in the
// middle of a scan for 15 s; its lease runs out and host B takes its points over; then A
// goes on (SIGCONT). A trigger the test installs logs every change of the points table
// with the session that made it. Nothing of A may land after B's takeover, A says it was
// fenced, and every setpoint reaches B's device. The same with both machines under one
// host name, where B is given A's very slot row.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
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
#include "tests/support/postgres_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::ChildProcess;
using test_support::DriverDevice;
using test_support::TcpCommand;

constexpr int kSetpoint = 110;  // holding register 10 of each machine's device

// Every change of a point, with the server session that made it and the slot and claim
// that session held then.
constexpr const char* kPointLog[] = {
    "CREATE TABLE point_log(id bigserial PRIMARY KEY, at timestamptz NOT NULL DEFAULT "
    "clock_timestamp(), point integer, value double precision, status integer, owner integer, "
    "pending boolean, backend integer, writer text)",
    "CREATE FUNCTION log_point() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "INSERT INTO point_log(point, value, status, owner, pending, backend, writer) VALUES "
    "(NEW.point, NEW.value, NEW.status, NEW.owner, NEW.pending, pg_backend_pid(), "
    "(SELECT host || '/' || slot || '/' || epoch FROM slots WHERE backend = pg_backend_pid() "
    "AND name <> '' LIMIT 1)); RETURN NEW; END $$",
    "CREATE TRIGGER log_point AFTER INSERT OR UPDATE ON points FOR EACH ROW EXECUTE FUNCTION "
    "log_point()",
};

// One site: a database, machine A's host and device, and later machine B's.
class Site {
 public:
  Site(test_support::PostgresServer& server, std::string host_a, std::string host_b)
      : server_(server),
        database_(server.NewDatabase()),
        uri_(server.Uri(database_)),
        host_a_(std::move(host_a)),
        host_b_(std::move(host_b)) {
    vomrel::OpenStore(uri_);  // the schema, for the trigger
    for (const char* sql : kPointLog) Sql(sql);
  }

  std::string Sql(const std::string& sql) { return server_.Execute(database_, sql); }
  vomrel::PointState Point(int point) { return vomrel::OpenStore(uri_)->ReadPoint(point); }

  // A machine's device holds `values` in registers 0 to 2; A's answers every request after
  // 150 ms, so that its host spends most of a scan waiting between two reads.
  void StartA() {
    device_a_ = StartDevice("a", {"--holding", "0:5,6,9", "--delay-ms", "150"});
    host_a_process_ = StartHost(host_a_, "a", device_a_.port);
  }
  void StartB() {
    device_b_ = StartDevice("b", {"--holding", "0:7,8,11"});
    host_b_process_ = StartHost(host_b_, "b", device_b_.port);
  }

  // Stops host A right after its device answered the first read of a scan: the values are
  // in the host's buffer, not yet committed, and the second read is on its way.
  bool FreezeAMidScan() {
    const std::size_t seen = FirstReads();
    if (!test_support::WaitFor([&] { return FirstReads() > seen; }, seconds(10), milliseconds(2))) {
      return false;
    }
    host_a_process_->Signal(SIGSTOP);
    return true;
  }
  void ResumeA() { host_a_process_->Signal(SIGCONT); }

  // Sets the output with the operators' tool.
  void Set(int value) {
    const auto set = test_support::Vomrel(
        {"--db", uri_, "set", std::to_string(kSetpoint), std::to_string(value)});
    EXPECT_EQ(set.exit_code, 0) << set.errors;
  }

  ChildProcess& a() { return *host_a_process_; }
  ChildProcess& b() { return *host_b_process_; }
  const DriverDevice& device_a() const { return device_a_; }
  const DriverDevice& device_b() const { return device_b_; }
  const std::string& host_a() const { return host_a_; }
  const std::string& host_b() const { return host_b_; }
  const std::string& uri() const { return uri_; }

 private:
  DriverDevice StartDevice(const std::string& name, const std::vector<std::string>& options) {
    return test_support::StartDriverDevice("tcp", "127.0.0.1:0", files_.Path(name + ".log"),
                                           options);
  }
  // Reads registers 0-1 into points 100-101 and register 2 into 102, and writes point 110
  // to register 10, every 100 ms.
  std::unique_ptr<ChildProcess> StartHost(const std::string& host, const std::string& name,
                                          int port) {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    conf.Commands[0] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100);
    conf.Commands[1] = TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 3, 1, 102);
    conf.Commands[2] = TcpCommand("127.0.0.1", 1, PresetSingleRegister, 11, 1, kSetpoint);
    const std::string path = files_.Path(name + ".rt3");
    conf.Save(path);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "VOMREL_HOST=" + host, "VOMREL_DB=" + uri_,
                                 test_support::BinFolder() + "/brumet", "Modbus", path});
  }
  // The reads of register 0 that device A has answered.
  std::size_t FirstReads() const {
    std::ifstream log(device_a_.log);
    std::size_t reads = 0;
    for (std::string line; std::getline(log, line);) {
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("fn", 0) == 3 && entry.value("address", -1) == 0) {
        ++reads;
      }
    }
    return reads;
  }

  test_support::PostgresServer& server_;
  test_support::TempFolder files_;
  std::string database_;
  std::string uri_;
  std::string host_a_;
  std::string host_b_;
  DriverDevice device_a_;
  DriverDevice device_b_;
  std::unique_ptr<ChildProcess> host_a_process_;
  std::unique_ptr<ChildProcess> host_b_process_;
};

bool OwnedBy(const vomrel::PointState& point, const std::string& host) {
  return point.owner_host == host && (point.status & kPointStatusOwned) != 0 && !point.owner_gone;
}

// Both sites go through the scenario side by side, so that one freeze serves both.
TEST(SplitBrain, FrozenHostWritesNothingOverItsSuccessor) {
  std::string why;
  test_support::PostgresServer* server = test_support::PostgresServer::Shared(&why);
  if (!server) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<Site>> sites;
  sites.push_back(std::make_unique<Site>(*server, "linea", "lineb"));
  sites.push_back(std::make_unique<Site>(*server, "line", "line"));
  auto trace = [](const Site& site) { return "A " + site.host_a() + ", B " + site.host_b(); };

  for (auto& site : sites) site->StartA();
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          const vomrel::PointState point = site->Point(102);
          return point.value == 9.0 && OwnedBy(point, site->host_a());
        },
        seconds(30)))
        << site->a().Errors();
  }
  // A's server session, and its slot and claim as the log names the writer.
  std::vector<std::string> a_sessions;
  std::vector<std::string> a_claims;
  for (auto& site : sites) {
    a_sessions.push_back(site->Sql("SELECT backend FROM slots WHERE name <> ''"));
    a_claims.push_back(
        site->Sql("SELECT host || '/' || slot || '/' || epoch FROM slots WHERE name <> ''"));
  }

  std::vector<std::chrono::steady_clock::time_point> frozen;
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    ASSERT_TRUE(site->FreezeAMidScan()) << site->a().Errors();
    frozen.push_back(std::chrono::steady_clock::now());
  }
  // A's lease runs out (10 s): its points read as no one's, and B is started on them.
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    ASSERT_TRUE(test_support::WaitFor([&] { return site->Point(100).owner_gone; }, seconds(14)));
    site->StartB();
  }
  // A setpoint replaces one still waiting: each is set once the one before has been sent.
  auto b_writes = [](const Site& site, std::size_t count) {
    return test_support::WaitFor(
        [&] { return test_support::SingleRegisterWrites(site.device_b().log).size() >= count; },
        seconds(15));
  };
  std::vector<std::string> takeovers;
  std::vector<std::string> b_sessions;
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          const vomrel::PointState point = site->Point(102);
          return point.value == 11.0 && OwnedBy(point, site->host_b());
        },
        seconds(30)))
        << site->b().Errors();
    const std::string b_session = site->Sql(
        "SELECT backend FROM slots WHERE name <> '' AND pid = " + std::to_string(site->b().pid()));
    ASSERT_FALSE(b_session.empty());
    b_sessions.push_back(b_session);
    // B's first change of the points: freeing A's slot, in the transaction of its claim.
    takeovers.push_back(site->Sql("SELECT min(at) FROM point_log WHERE backend = " + b_session));
    site->Set(42);
    EXPECT_TRUE(b_writes(*site, 1));
  }
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto frozen_for = std::chrono::steady_clock::now() - frozen[i];
    if (frozen_for < seconds(15)) std::this_thread::sleep_for(seconds(15) - frozen_for);
    sites[i]->ResumeA();
    sites[i]->Set(43);
  }
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return site->a().Errors().find("no longer this driver's") != std::string::npos; },
        seconds(15)))
        << site->a().Errors();
    EXPECT_TRUE(b_writes(*site, 2));
    site->Set(44);
  }
  for (auto& site : sites) {
    SCOPED_TRACE(trace(*site));
    EXPECT_TRUE(b_writes(*site, 3));
  }
  std::this_thread::sleep_for(seconds(2));  // scans of the resumed A after its new claim

  for (std::size_t i = 0; i < sites.size(); ++i) {
    Site& site = *sites[i];
    SCOPED_TRACE(trace(site));
    const std::string after = " FROM point_log WHERE at >= '" + takeovers[i] + "'";
    // No value, status or claim of A's lands after the takeover.
    EXPECT_EQ(site.Sql("SELECT count(*)" + after + " AND backend = " + a_sessions[i]), "0")
        << site.Sql("SELECT string_agg(point || '=' || value || ' ' || status, ', ')" + after +
                    " AND backend = " + a_sessions[i]);
    EXPECT_EQ(site.Sql("SELECT count(*)" + after + " AND (writer = '" + a_claims[i] +
                       "' OR (backend <> " + b_sessions[i] + " AND point <> " +
                       std::to_string(kSetpoint) + " AND value IN (5, 6, 9)))"),
              "0");
    const vomrel::PointState level = site.Point(100);
    EXPECT_EQ(level.value, 7.0);
    EXPECT_TRUE(OwnedBy(level, site.host_b()));
    // A said once that it was fenced, and is still running.
    const std::string errors = site.a().Errors();
    EXPECT_NE(
        errors.find("Modbus: driver slot 0 on " + site.host_a() + " is no longer this driver's"),
        std::string::npos)
        << errors;
    EXPECT_FALSE(site.a().WaitExit(milliseconds(0)).has_value());
    std::size_t told = 0;
    for (const vomrel::LogLine& line :
         vomrel::OpenStore(site.uri())->ReadLines(vomrel::LogKind::kSystemMessage, 0)) {
      if (line.text.find("slot was given up") != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1u);
    // Every setpoint reached B's device, and none A's.
    EXPECT_EQ(test_support::SingleRegisterWrites(site.device_b().log),
              (std::vector<std::pair<int, int>>{{10, 42}, {10, 43}, {10, 44}}))
        << site.Sql(
               "SELECT string_agg(to_char(at, 'MI:SS.MS') || ' ' || value || ' ' || status || ' "
               "' || owner || ' ' || pending || ' ' || backend || ' ' || "
               "coalesce(writer, '-'), E'\\n' ORDER BY id) FROM point_log WHERE point = " +
               std::to_string(kSetpoint))
        << "\nA: " << site.a().Errors() << "\nB: " << site.b().Errors()
        << site.Sql("SELECT string_agg(origin || ': ' || text, E'\\n' ORDER BY id) FROM messages");
    EXPECT_TRUE(test_support::SingleRegisterWrites(site.device_a().log).empty());
    // A stopped asks its own slot to stop, not the one it started in, which is B's now.
    EXPECT_EQ(site.a().Stop(), 0) << site.a().Errors();
    EXPECT_FALSE(site.b().WaitExit(milliseconds(1000)).has_value()) << site.b().Errors();
    EXPECT_EQ(site.b().Stop(), 0) << site.b().Errors();
  }
}

}  // namespace
