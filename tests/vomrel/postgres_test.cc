// What only a point database on a server has: its schema and role on the server, the
// password kept out of sight, and the driver slots of several machines.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/postgres_server.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

using test_support::PostgresServer;
using test_support::TempFolder;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PostgresServer::Shared(&why);
    if (!server_) GTEST_SKIP() << why;
    database_ = server_->NewDatabase();
  }
  void TearDown() override { unsetenv("VOMREL_HOST"); }
  std::string Uri() const { return server_->Uri(database_); }
  std::string Sql(const std::string& sql) { return server_->Execute(database_, sql); }
  // A client of the machine `host`, which opens the database at its first use.
  std::unique_ptr<Client> OnMachine(const std::string& host) {
    setenv("VOMREL_HOST", host.c_str(), 1);
    auto client = std::make_unique<Client>(Uri());
    EXPECT_EQ(client->InitDriverClient(), 0);
    unsetenv("VOMREL_HOST");
    return client;
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
};

// The role of the documented SQL, logging in over the network with the password from its
// password file, creates the schema in its own schema, runs a driver, and may do nothing
// else. A password given wrongly in a URI is never shown.
TEST_F(PostgresTest, DocumentedRoleRunsADriverWithThePasswordFromItsFile) {
  test_support::RunResult script =
      server_->RunScript(test_support::SourceDir() + "/docs/postgresql-role.sql");
  ASSERT_EQ(script.exit_code, 0) << script.output << script.errors;
  server_->Execute("postgres", "ALTER ROLE vomrel PASSWORD 'Gr4n1te-Ridge'");
  TempFolder folder;
  const std::string passwords = folder.Write(
      "pgpass", "127.0.0.1:" + std::to_string(server_->port()) + ":trevalo:vomrel:Gr4n1te-Ridge\n");
  ::chmod(passwords.c_str(), 0600);
  setenv("PGPASSFILE", passwords.c_str(), 1);
  const std::string uri = server_->TcpUri("trevalo", "vomrel");
  {
    Client driver(uri);
    ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
    driver.SetPointStatus(5, 0x19);
    driver.WritePointValue(5, 42.5f);
    driver.SignalEndOfScan();
    driver.ReleaseDriverSlot();
  }
  test_support::RunResult tool = test_support::Vomrel({"--db", uri, "get", "5", "--json"});
  ASSERT_EQ(tool.exit_code, 0) << tool.errors;
  EXPECT_EQ(nlohmann::json::parse(tool.output)[0]["value"], 42.5);
  EXPECT_EQ(server_->Execute("trevalo", "SELECT to_regclass('vomrel.points') IS NOT NULL"), "t");
  EXPECT_EQ(server_->Execute("trevalo",
                             "SELECT count(*) FROM pg_tables WHERE schemaname = "
                             "'public'"),
            "0");
  // Nothing beyond its own schema.
  PGconn* connection = PQconnectdb(uri.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  for (const char* sql :
       {"CREATE TABLE public.intruder(i integer)", "CREATE DATABASE other", "CREATE ROLE other"}) {
    PGresult* result = PQexec(connection, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_FATAL_ERROR) << sql;
    PQclear(result);
  }
  PQfinish(connection);

  unsetenv("PGPASSFILE");
  const std::string wrong =
      "postgresql://vomrel:Wrong-Secret-77@127.0.0.1:" + std::to_string(server_->port()) +
      "/trevalo";
  ::testing::internal::CaptureStderr();
  Client refused(wrong);
  EXPECT_EQ(refused.InitDriverClient(), -1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("127.0.0.1"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Wrong-Secret-77"), std::string::npos) << errors;
  test_support::RunResult refused_tool = test_support::Vomrel({"--db", wrong, "points"});
  EXPECT_EQ(refused_tool.exit_code, 1);
  EXPECT_EQ((refused_tool.output + refused_tool.errors).find("Wrong-Secret-77"), std::string::npos)
      << refused_tool.errors;
  // What every message names the database by.
  EXPECT_EQ(vomrel::ShownDatabaseName(wrong),
            "postgresql://vomrel@127.0.0.1:" + std::to_string(server_->port()) + "/trevalo");
  EXPECT_EQ(vomrel::ShownDatabaseName("/var/lib/trevalo/vomrel.db"), "/var/lib/trevalo/vomrel.db");
}

TEST_F(PostgresTest, SchemaOfANewerVersionIsRefusedAndKept) {
  OpenStore(Uri())->CommitPointWrites({{.point = 1, .value = 1.0}}, true);
  Sql("UPDATE vomrel_schema SET version = 99");
  for (bool for_reading : {false, true}) {
    SCOPED_TRACE(for_reading ? "reading" : "writing");
    try {
      for_reading ? OpenStoreForReading(Uri()) : OpenStore(Uri());
      ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find("schema version 99 is newer"), std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "99");
  EXPECT_EQ(Sql("SELECT value FROM points WHERE point = 1"), "1");
}

// A database of schema 1 has no device statistics: a reader shows none, a writer adds
// them, keeping everything else.
TEST_F(PostgresTest, SchemaOfVersion1IsUpgradedInPlace) {
  OpenStore(Uri())->CommitPointWrites({{.point = 7, .value = 2.5}}, true);
  Sql("DROP TABLE devices");
  Sql("UPDATE vomrel_schema SET version = 1");
  EXPECT_TRUE(OpenStoreForReading(Uri())->ListDevices().empty());
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "1");

  auto store = OpenStore(Uri());
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "4");
  EXPECT_EQ(store->ReadPoint(7).value, 2.5);
  ASSERT_EQ(store->ClaimSlot("Modbus", "plant.rt3", getpid()), 0);
  store->BindSlot(0);
  store->PublishDevices({{.device = "127.0.0.1:502", .unit = 1, .requests = 2, .good = 2}});
  ASSERT_EQ(store->ListDevices().size(), 1u);
  EXPECT_EQ(store->ListDevices()[0].good, 2);
  // On a server a slot number alone does not name a driver: the tool adds its machine.
  test_support::RunResult tool = test_support::Vomrel({"--db", Uri(), "--json", "devices"});
  ASSERT_EQ(tool.exit_code, 0) << tool.errors;
  const nlohmann::json rows = nlohmann::json::parse(tool.output);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["slot"], 0);
  EXPECT_EQ(rows[0]["host"], store->ListSlots()[0].host);
  EXPECT_EQ(rows[0]["device"], "127.0.0.1:502");
}

// A database of schema 2 has no delivery results: a reader shows no word on any request
// and changes nothing, a writer adds them, keeping everything else.
TEST_F(PostgresTest, SchemaOfVersion2IsUpgradedInPlace) {
  {
    auto made = OpenStore(Uri());
    made->SetOutputValue(7, 2.5);
    made->SetPointText(7, PointTextField::kDescriptor, "Valve");
  }
  Sql("ALTER TABLE points DROP COLUMN delivery");
  Sql("UPDATE vomrel_schema SET version = 2");
  const std::string delivery_columns =
      "SELECT count(*) FROM information_schema.columns WHERE table_name = 'points' AND "
      "column_name = 'delivery'";
  PointState read = OpenStoreForReading(Uri())->ReadPoint(7);
  EXPECT_EQ(read.value, 2.5);
  EXPECT_TRUE(read.pending);
  EXPECT_EQ(read.delivered, std::nullopt);
  test_support::RunResult tool = test_support::Vomrel({"--db", Uri(), "--json", "get", "7"});
  ASSERT_EQ(tool.exit_code, 0) << tool.errors;
  EXPECT_TRUE(nlohmann::json::parse(tool.output)[0]["delivered"].is_null());
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "2");
  EXPECT_EQ(Sql(delivery_columns), "0");

  Client driver(Uri());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "4");
  EXPECT_EQ(Sql(delivery_columns), "1");
  ASSERT_EQ(driver.GetPointStatus(7) & kPointStatusOwned, 0);
  driver.SetPointStatus(7, 0x0D);
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.FirstWriteRequest(), 7);
  driver.ReportWriteResult(7, 1);
  PointState upgraded = OpenStoreForReading(Uri())->ReadPoint(7);
  EXPECT_EQ(upgraded.value, 2.5);
  EXPECT_EQ(upgraded.descriptor, "Valve");
  EXPECT_EQ(upgraded.delivered, true);
}

// A database of schema 3 numbers no claims and records no sessions: a reader shows its
// slots as they are and changes nothing; a writer adds both, keeping everything else, and
// a slot claimed before is known by its process as it was.
TEST_F(PostgresTest, SchemaOfVersion3IsUpgradedInPlace) {
  {
    auto made = OpenStore(Uri());
    ASSERT_EQ(made->ClaimSlot("Modbus", "old.rt3", getpid()), 0);
    made->BindSlot(0);
    made->CommitPointWrites({{.point = 7, .status = 0x19, .claim = true, .value = 2.5}}, true);
    made->SetOutputValue(8, 1.5);
  }
  Sql("ALTER TABLE slots DROP COLUMN epoch, DROP COLUMN backend, DROP COLUMN session_start, "
      "DROP COLUMN machine");
  Sql("DELETE FROM counters WHERE name = 'slot_epoch'");
  Sql("UPDATE vomrel_schema SET version = 3");
  const std::string claim_columns =
      "SELECT count(*) FROM information_schema.columns WHERE table_name = 'slots' AND "
      "column_name IN ('epoch', 'backend', 'session_start', 'machine')";
  {
    auto reader = OpenStoreForReading(Uri());
    const DriverSlot held = reader->ListEveryHostsSlots().at(0);
    EXPECT_EQ(held.name, "Modbus");
    EXPECT_EQ(held.epoch, 0);
    EXPECT_FALSE(held.gone);
    EXPECT_EQ(reader->ReadPoint(7).owner, 0);
    EXPECT_EQ(reader->ReadPoint(7).value, 2.5);
  }
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "3");
  EXPECT_EQ(Sql(claim_columns), "0");

  Client driver(Uri());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "new.rt3"), 1) << "slot 0's holder still runs";
  EXPECT_EQ(Sql("SELECT version FROM vomrel_schema"), "4");
  EXPECT_EQ(Sql(claim_columns), "4");
  EXPECT_EQ(Sql("SELECT epoch FROM slots WHERE slot = 0"), "0");
  EXPECT_EQ(Sql("SELECT epoch FROM slots WHERE slot = 1"), "1");
  ASSERT_EQ(driver.GetPointStatus(8) & kPointStatusOwned, 0);
  driver.SetPointStatus(8, 0x0D);
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.FirstWriteRequest(), 8);
  auto store = OpenStoreForReading(Uri());
  EXPECT_EQ(store->ReadPoint(7).owner, 0);
  EXPECT_EQ(store->ReadPoint(7).value, 2.5);
  EXPECT_EQ(store->ReadPoint(8).value, 1.5);
}

// The tool's reading commands on a database that holds no point database create nothing;
// its writing commands create the schema.
TEST_F(PostgresTest, ReadingAnEmptyDatabaseCreatesNothing) {
  for (const char* command : {"points", "messages", "slots"}) {
    test_support::RunResult result = test_support::Vomrel({"--db", Uri(), command});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_NE(result.errors.find("no points table"), std::string::npos) << result.errors;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  EXPECT_EQ(test_support::Vomrel({"--db", Uri(), "set", "3", "1.5"}).exit_code, 0);
  EXPECT_EQ(Sql("SELECT value FROM points WHERE point = 3"), "1.5");
}

// Each machine has slots 0 to 31 of its own: ownership is by machine and slot, a stop
// request reaches the slot of its own machine, and the tool lists every machine's slots.
TEST_F(PostgresTest, EachMachineHasItsOwnSlots) {
  auto line1 = OnMachine("line1");
  auto line2 = OnMachine("line2");
  ASSERT_EQ(line1->ClaimDriverSlot("Modbus", "/plant/one.rt3"), 0);
  ASSERT_EQ(line2->ClaimDriverSlot("Modbus", "/plant/two.rt3"), 0);
  line1->SetPointStatus(10, 0x19);
  line1->SignalEndOfScan();
  EXPECT_NE(line2->GetPointStatus(10) & kPointStatusOwned, 0);
  line2->SetPointStatus(11, 0x0D);
  line2->SignalEndOfScan();
  auto store = OpenStore(Uri());
  EXPECT_EQ(store->ReadPoint(10).owner_host, "line1");
  EXPECT_EQ(store->ReadPoint(11).owner_host, "line2");
  EXPECT_EQ(store->ReadPoint(11).owner, 0);

  // A write request goes to the owner on its machine only.
  store->SetOutputValue(11, 7.0);
  EXPECT_EQ(line1->FirstWriteRequest(), 0);
  EXPECT_EQ(line2->FirstWriteRequest(), 11);

  char name[kDriverSlotBufferSize];
  char configuration[kDriverSlotBufferSize];
  line1->GetDriverSlot(0, name, configuration);
  EXPECT_STREQ(configuration, "/plant/one.rt3");
  line2->SetTerminateFlag(0);
  EXPECT_EQ(line2->TerminationRequested(), 1);
  EXPECT_EQ(line1->TerminationRequested(), 0);

  test_support::RunResult slots = test_support::Vomrel({"--db", Uri(), "slots", "--json"});
  ASSERT_EQ(slots.exit_code, 0) << slots.errors;
  std::vector<std::pair<std::string, std::string>> running;
  for (const auto& slot : nlohmann::json::parse(slots.output)) {
    if (!slot["name"].get<std::string>().empty()) {
      running.emplace_back(slot["host"], slot["configuration"]);
    }
  }
  EXPECT_EQ(running, (std::vector<std::pair<std::string, std::string>>{
                         {"line1", "/plant/one.rt3"}, {"line2", "/plant/two.rt3"}}));
  test_support::RunResult points = test_support::Vomrel({"--db", Uri(), "points"});
  EXPECT_NE(points.output.find("line1/0"), std::string::npos) << points.output;
}

// A driver renews its slot's lease while it runs; once the lease has run out, a claim from
// any machine frees the slot and its points.
TEST_F(PostgresTest, SlotWhoseLeaseRanOutIsFreedFromAnotherMachine) {
  auto line2 = OnMachine("line2");
  ASSERT_EQ(line2->ClaimDriverSlot("Modbus", "two.rt3"), 0);
  line2->SetPointStatus(20, 0x0D);
  line2->SignalEndOfScan();
  const std::string lease_left =
      "SELECT extract(epoch FROM lease - clock_timestamp()) FROM slots WHERE host = 'line2'";
  const double first = std::stod(Sql(lease_left));
  line2->WaitMilliseconds(2500);
  EXPECT_GT(std::stod(Sql(lease_left)), first - 1.5) << "renewed while waiting";

  auto line1 = OnMachine("line1");
  ASSERT_EQ(line1->ClaimDriverSlot("Modbus", "one.rt3"), 0);
  EXPECT_EQ(OpenStore(Uri())->ReadPoint(20).owner_host, "line2") << "lease still runs";
  line1->ReleaseDriverSlot();

  // The machine line2 stops answering: nothing renews its lease any more.
  Sql("UPDATE slots SET lease = clock_timestamp() - interval '1 second' WHERE host = 'line2'");
  ASSERT_EQ(line1->ClaimDriverSlot("Modbus", "one.rt3"), 0);
  PointState freed = OpenStore(Uri())->ReadPoint(20);
  EXPECT_EQ(freed.owner, kNoSlot);
  EXPECT_EQ(freed.status, (0x0D & ~kPointStatusOwned) | kPointStatusFailed);
  EXPECT_FALSE(freed.owner_gone) << "freed in storage by the claim";
  EXPECT_EQ(line1->GetPointStatus(20) & kPointStatusOwned, 0);
}

// The tool's followers wake on the server's notifications: with a minute between looks, a
// new line and the end of a scan still show within seconds.
TEST_F(PostgresTest, FollowersWakeOnNotificationsNotOnTheirInterval) {
  Client driver(Uri());
  driver.PostSystemMessage("Modbus: first");
  driver.SignalEndOfScan();
  test_support::ChildProcess messages({test_support::BinFolder() + "/vomrel", "--db", Uri(),
                                       "messages", "--follow", "--interval", "60000"});
  test_support::ChildProcess watch({test_support::BinFolder() + "/vomrel", "--db", Uri(), "watch",
                                    "1", "10", "--count", "2", "--interval", "60000"});
  auto first = messages.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(first) << messages.Errors();
  ASSERT_TRUE(watch.ReadLine(std::chrono::seconds(20))) << watch.Errors();  // "scan 1"
  // Both have made their first look and wait now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto posted = std::chrono::steady_clock::now();
  driver.PostSystemMessage("Modbus: second");
  driver.WritePointValue(3, 1.5f);
  driver.SignalEndOfScan();
  std::optional<std::string> second;
  while ((second = messages.ReadLine(std::chrono::seconds(20))) &&
         second->find("Modbus: second") == std::string::npos) {
  }
  ASSERT_TRUE(second) << messages.Errors();
  EXPECT_TRUE(watch.WaitExit(std::chrono::seconds(20))) << "the second refresh did not come";
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(30));
  EXPECT_NE(watch.Output().find("scan 2"), std::string::npos) << watch.Output();
  messages.Signal(SIGINT);
  EXPECT_EQ(messages.WaitExit(std::chrono::seconds(10)), 0);
}

// The server restarts while a driver scans: each scan still ends at once, the loss is
// reported once, and the latest value of every point is stored when the server is back.
TEST_F(PostgresTest, ScansGoOnWhileTheServerRestartsAndLoseNoFinalValue) {
  std::string why;
  server_ = PostgresServer::Own(&why);  // stopped below: not the one the other tests share
  ASSERT_NE(server_, nullptr) << why;
  database_ = server_->NewDatabase();
  Client driver(Uri());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  auto scan = [&](float value) {
    for (int point = 1; point <= 3; ++point)
      driver.WritePointValue(point, value + static_cast<float>(point));
    const auto start = std::chrono::steady_clock::now();
    driver.SignalEndOfScan();
    driver.WaitMilliseconds(50);
    return std::chrono::steady_clock::now() - start;
  };
  for (int point = 1; point <= 3; ++point) driver.SetPointStatus(point, 0x19);
  scan(0.0f);
  ::testing::internal::CaptureStderr();
  server_->Stop();
  for (int round = 1; round <= 5; ++round) {
    EXPECT_LT(scan(static_cast<float>(round) * 10.0f), std::chrono::seconds(4)) << round;
    EXPECT_EQ(driver.TerminationRequested(), 0);
  }
  server_->Start();
  // Tried again after a pause that grows to at most a few seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up &&
         OpenStore(Uri())->ReadPoint(3).value != 53.0) {
    driver.WaitMilliseconds(200);
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  auto store = OpenStore(Uri());
  for (int point = 1; point <= 3; ++point) {
    PointState stored = store->ReadPoint(point);
    EXPECT_EQ(stored.value, 50.0 + point);
    EXPECT_EQ(stored.status, 0x09) << "still owned, and fresh";
    EXPECT_EQ(stored.owner, 0);
  }
  auto count = [&](const std::string& text) {
    size_t found = 0;
    for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("point writes are kept and tried again"), 1u) << errors;
  EXPECT_EQ(count("the kept writes are stored now"), 1u) << errors;
}

// A driver cut off from the server for longer than its lease finds its slot given up when
// it renews the lease again: it claims a slot and its points again, and says so.
TEST_F(PostgresTest, DriverWhoseSlotWasGivenUpClaimsItAgain) {
  auto line2 = OnMachine("line2");
  ASSERT_EQ(line2->ClaimDriverSlot("Modbus", "two.rt3"), 0);
  ASSERT_EQ(line2->GetPointStatus(30), 0);  // a driver claims what it found unowned
  line2->SetPointStatus(30, 0x19);
  line2->SignalEndOfScan();
  Sql("UPDATE slots SET lease = clock_timestamp() - interval '1 second' WHERE host = 'line2'");
  auto line1 = OnMachine("line1");
  ASSERT_EQ(line1->ClaimDriverSlot("Modbus", "one.rt3"), 0);
  ASSERT_EQ(OpenStore(Uri())->ReadPoint(30).owner, kNoSlot);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next renewal is due
  for (float value : {4.0f, 5.0f, 6.0f}) {
    line2->WritePointValue(30, value);
    line2->SignalEndOfScan();
  }
  PointState point = OpenStore(Uri())->ReadPoint(30);
  EXPECT_EQ(point.owner_host, "line2");
  EXPECT_EQ(point.owner, 0);
  EXPECT_EQ(point.status, 0x09);
  EXPECT_EQ(point.value, 6.0);
  EXPECT_EQ(line2->TerminationRequested(), 0);
  // line1's claim freed the slot whose lease had run out and said so; line2 said why it
  // claimed again.
  auto lines = OpenStore(Uri())->ReadLines(LogKind::kSystemMessage, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("Modbus in slot 0 on line2 (two.rt3, process " +
                               std::to_string(getpid()) + ") stopped renewing its lease"),
            std::string::npos)
      << lines[0].text;
  EXPECT_EQ(lines[0].origin, "Modbus slot 0");
  EXPECT_NE(lines[1].text.find("slot was given up"), std::string::npos) << lines[1].text;
  EXPECT_EQ(lines[1].origin, "Modbus slot 0");
}

// set --wait on a server waits for the server's word that the driver answered.
TEST_F(PostgresTest, SetWaitHearsTheDriversWordFromTheServer) {
  Client driver(Uri());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  driver.SetPointStatus(12, 0x0D);
  driver.SignalEndOfScan();
  for (const auto& [delivered, line] : std::vector<std::pair<int, std::string>>{
           {1, "point 12 = 3.5: delivered by Modbus in slot 0 (plant.rt3)\n"},
           {0, "point 12 = 3.5: not delivered: Point 12: write failed: Reply time-out\n"}}) {
    SCOPED_TRACE(delivered);
    test_support::ChildProcess tool(
        {test_support::BinFolder() + "/vomrel", "--db", Uri(), "set", "--wait", "12", "3.5"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.FirstWriteRequest() != 12) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tool.Errors();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!delivered) driver.PostSystemMessage("Point 12: write failed: Reply time-out");
    driver.ReportWriteResult(12, delivered);
    EXPECT_EQ(tool.WaitExit(std::chrono::seconds(10)), delivered ? 0 : 1) << tool.Errors();
    EXPECT_EQ(tool.Output(), line);
  }
}

// A device's register text may hold any bytes; the server keeps only UTF-8. Such a text is
// stored with U+FFFD for each byte that starts no character, and the rest of the scan with
// it; good UTF-8 is kept as it is.
TEST_F(PostgresTest, TextsThatAreNotUtf8AreMendedAndLoseNothingElse) {
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE2\x82\xAC 5 \xF0\x9F\x98\x80", "\xE2\x82\xAC 5 \xF0\x9F\x98\x80"},
      {"\xFF\xFE"
       "AB",
       bad + bad + "AB"},
      {"AB\xC3", "AB" + bad},                       // cut short
      {"\xC0\xAF", bad + bad},                      // overlong
      {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
  };
  Client driver(Uri());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int point = static_cast<int>(i) + 1;
    driver.WritePointText(point, cases[i].first.c_str());
    driver.WritePointValue(100 + point, static_cast<float>(point));
  }
  driver.PostSystemMessage("Modbus: \xFF read");
  driver.SignalEndOfScan();
  auto store = OpenStore(Uri());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const int point = static_cast<int>(i) + 1;
    EXPECT_EQ(store->ReadPoint(point).text, cases[i].second);
    EXPECT_EQ(store->ReadPoint(100 + point).value, point);
  }
  store->SetPointText(1, PointTextField::kUnits,
                      "\xB0"
                      "C");
  EXPECT_EQ(store->ReadPoint(1).units, bad + "C");
  auto lines = store->ReadLines(LogKind::kSystemMessage, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Modbus: " + bad + " read");
}

}  // namespace
}  // namespace vomrel
