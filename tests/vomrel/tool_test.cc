// The operators' tool, run as a program on a database file of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::TempFolder;
using test_support::Vomrel;

// Only the key names are collected, so a test compares the whole set while ignoring order and
// values.
std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class ToolTest : public ::testing::Test {
 protected:
  // Every tool run inherits VOMREL_DB, so it works on the database file in this test's own
  // folder_.
  void SetUp() override { setenv("VOMREL_DB", DatabasePath().c_str(), 1); }
  void TearDown() override { unsetenv("VOMREL_DB"); }
  std::string DatabasePath() const { return folder_.Path("points.db"); }
  void Ok(const std::vector<std::string>& arguments) {
    auto result = Vomrel(arguments);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
  }
  // The --json option goes first; a nonzero exit is recorded, but the output is still parsed, and
  // parsing throws if it is not JSON.
  json Json(const std::vector<std::string>& arguments) {
    std::vector<std::string> with_json{"--json"};
    with_json.insert(with_json.end(), arguments.begin(), arguments.end());
    auto result = Vomrel(with_json);
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    return json::parse(result.output);
  }

  TempFolder folder_;
};

TEST_F(ToolTest, ListingsAreArraysOfObjectsWithTheirColumns) {
  const std::set<std::string> point_keys{"point", "value",      "status", "failed", "time",
                                         "owner", "pending",    "text",   "tag",    "delivered",
                                         "units", "descriptor", "alarm"};
  const std::set<std::string> slot_keys{"slot", "name",      "configuration",
                                        "pid",  "terminate", "state"};
  const std::set<std::string> line_keys{"time", "origin", "text"};
  {
    vomrel::Client driver(DatabasePath());
    // The Client lives only in this block, so it is destroyed before any tool run.
    driver.WritePointValue(2, 1.5f);
    driver.PostSystemMessage("Point 2: ownership conflict");
    driver.LogChangeMessage("Command 1 added");
  }
  // Point 3 comes into being through the alarm command, so points lists two rows: 2 from the
  // driver write and 3 from here.
  Ok({"alarm", "3", "0x20"});
  const std::vector<std::tuple<std::vector<std::string>, std::set<std::string>, size_t>> cases = {
      {{"points"}, point_keys, 2},   {{"points", "3"}, point_keys, 1},
      {{"get", "3"}, point_keys, 1}, {{"slots"}, slot_keys, kDriverSlotCount},
      {{"messages"}, line_keys, 1},  {{"changes"}, line_keys, 1},
  };
  for (const auto& [arguments, keys, size] : cases) {
    SCOPED_TRACE(arguments[0]);
    json listing = Json(arguments);
    ASSERT_TRUE(listing.is_array());
    ASSERT_EQ(listing.size(), size);
    for (const json& object : listing) EXPECT_EQ(Keys(object), keys);
  }
  EXPECT_EQ(Json({"messages"})[0]["text"], "Point 2: ownership conflict");
  // The change log's origin is vomrel_tests, not a text the test passed.
  EXPECT_EQ(Json({"changes"})[0]["origin"], "vomrel_tests");
}

// What the drivers published about their devices, with exactly the documented keys.
TEST_F(ToolTest, DevicesShowWhatTheDriversPublished) {
  vomrel::Client driver(DatabasePath());
  // Slot 0 is claimed here, and the devices listing reports it as the slot of each published
  // device.
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  const DeviceStatistics devices[] = {
      {.device = "10.0.0.5:502",
       .unit = 1,
       .requests = 10,
       .good = 6,
       .timeouts = 2,
       .exceptions = 1,
       .errors = 1,
       .last_error = "Reply time-out",
       .last_error_time = 1'765'432'100'987,
       .last_good_time = 1'765'432'099'005,
       .rtt_ms_last = 1.5,
       .rtt_ms_mean = 2.25,
       .rtt_ms_max = 12.0},
      {.device = "COM3",
       .unit = 17,
       .requests = 4,
       .good = 4,
       .timeouts = 0,
       .exceptions = 0,
       .errors = 0,
       .last_error = "",
       .last_error_time = 0,
       .last_good_time = 1'765'432'100'000,
       .rtt_ms_last = 20.0,
       .rtt_ms_mean = 21.0,
       .rtt_ms_max = 30.0},
  };
  driver.PublishDeviceStatistics(devices, 2);

  const json listing = Json({"devices"});
  ASSERT_EQ(listing.size(), 2u);
  const std::set<std::string> keys{
      "slot",           "device",      "unit",        "requests",   "good",
      "timeouts",       "exceptions",  "errors",      "last_error", "last_error_time",
      "last_good_time", "rtt_ms_last", "rtt_ms_mean", "rtt_ms_max"};
  for (const json& object : listing) EXPECT_EQ(Keys(object), keys);
  const json& tcp = listing[0];
  EXPECT_EQ(tcp["slot"], 0);
  EXPECT_EQ(tcp["device"], "10.0.0.5:502");
  EXPECT_EQ(tcp["unit"], 1);
  EXPECT_EQ(tcp["requests"], 10);
  EXPECT_EQ(tcp["good"], 6);
  EXPECT_EQ(tcp["timeouts"], 2);
  EXPECT_EQ(tcp["exceptions"], 1);
  EXPECT_EQ(tcp["errors"], 1);
  EXPECT_EQ(tcp["last_error"], "Reply time-out");
  // Times given in milliseconds since the epoch come back as ISO 8601 UTC strings that keep the
  // millisecond part, .987 and .005 here.
  EXPECT_EQ(tcp["last_error_time"], "2025-12-11T05:48:20.987Z");
  EXPECT_EQ(tcp["last_good_time"], "2025-12-11T05:48:19.005Z");
  EXPECT_EQ(tcp["rtt_ms_last"], 1.5);
  EXPECT_EQ(tcp["rtt_ms_mean"], 2.25);
  EXPECT_EQ(tcp["rtt_ms_max"], 12.0);
  EXPECT_EQ(listing[1]["device"], "COM3");
  // A time of zero comes back as null, while an empty error text stays an empty string.
  EXPECT_TRUE(listing[1]["last_error_time"].is_null());
  EXPECT_EQ(listing[1]["last_error"], "");

  auto table = Vomrel({"devices"});
  ASSERT_EQ(table.exit_code, 0) << table.errors;
  std::istringstream lines(table.output);
  std::string heading, first, second;
  std::getline(lines, heading);
  std::getline(lines, first);
  std::getline(lines, second);
  for (const char* column : {"SLOT", "DEVICE", "UNIT", "REQUESTS", "TIMEOUTS", "LAST ERROR"}) {
    EXPECT_NE(heading.find(column), std::string::npos) << heading;
  }
  // The table joins last, mean and max round trip into one cell at one decimal, so a mean of 2.25
  // reads 2.2.
  for (const char* cell : {"10.0.0.5:502", "1.5/2.2/12.0", "Reply time-out"}) {
    EXPECT_NE(first.find(cell), std::string::npos) << cell << "\n" << table.output;
  }
  EXPECT_NE(second.find("COM3"), std::string::npos) << table.output;
}

TEST_F(ToolTest, OperatorChangesReachThePoint) {
  vomrel::Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  // Status 13 makes point 12 one the driver in slot 0 writes, as the FirstWriteRequest of 12 below
  // confirms.
  driver.SetPointStatus(12, 13);
  driver.SignalEndOfScan();
  // Four separate runs each change other columns, and the get below checks that no run undid
  // another's.
  Ok({"set", "12", "-4.25"});
  Ok({"status", "12", "0x19"});
  Ok({"describe", "12", "--descriptor", "Tank level", "--tag", "LT-12", "--units", "m"});
  Ok({"alarm", "12", "0x80"});
  json point = Json({"get", "12"})[0];
  EXPECT_EQ(point["value"], -4.25);
  EXPECT_EQ(point["status"], 0x19);
  EXPECT_EQ(point["descriptor"], "Tank level");
  EXPECT_EQ(point["tag"], "LT-12");
  EXPECT_EQ(point["units"], "m");
  EXPECT_EQ(point["alarm"], 0x80);

  auto table = Vomrel({"points"});
  EXPECT_NE(table.output.find("0x19"), std::string::npos) << table.output;

  // The set left a write request for point 12 on the driver's side, and the event queue head
  // stands at 1.
  EXPECT_EQ(driver.FirstWriteRequest(), 12);
  EXPECT_EQ(driver.GetEventQueueHead(), 1);
}

TEST_F(ToolTest, RefusedInputChangesNothing) {
  // A tag is set first so the test can check that the refused runs leave it, and every other
  // column, as they were.
  Ok({"describe", "5", "--tag", "PT-5"});
  // Exit 2 means wrong usage: a 44-character tag, a 50-character descriptor, a bad hex digit, an
  // alarm of 256, NaN, point 0 or -3, terminate 32, an unknown command or option, and a missing
  // point number.
  const std::vector<std::vector<std::string>> refused = {
      {"describe", "5", "--tag", std::string(44, 't')},
      {"describe", "5", "--units", "bar", "--descriptor", std::string(50, 'd')},
      {"status", "5", "0x1G"},
      {"alarm", "5", "256"},
      {"set", "5", "nan"},
      {"set", "0", "1"},
      {"get", "-3"},
      {"terminate", "32"},
      {"frobnicate"},
      {"get"},
      {"--bogus", "points"},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments[0] + " " + arguments.back());
    auto result = Vomrel(arguments);
    EXPECT_EQ(result.exit_code, 2) << "wrong usage";
    EXPECT_FALSE(result.errors.empty());
  }
  // Exit 1 means a well-formed command that failed: terminate 4 with no drivers, and a get of
  // point 6, which was never made.
  const std::vector<std::vector<std::string>> failed = {{"terminate", "4"}, {"get", "6"}};
  for (const auto& arguments : failed) {
    SCOPED_TRACE(arguments[0] + " " + arguments.back());
    auto result = Vomrel(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(result.errors.empty());
  }
  EXPECT_NE(Vomrel({"get", "6"}).errors.find("point 6 does not exist"), std::string::npos);
  json points = Json({"points"});
  // Only point 5 exists, so no refused command created a point.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["tag"], "PT-5");
  // The refused describe also named units bar, yet units stays empty: a refusal keeps none of that
  // command's fields.
  EXPECT_EQ(points[0]["units"], "");
  EXPECT_EQ(points[0]["alarm"], 0);
  EXPECT_EQ(points[0]["value"], 0.0);
}

TEST_F(ToolTest, DamagedDatabaseIsRefusedAndKept) {
  const std::string garbage(2048, '\x7f');
  // A file filled with 2048 bytes of 0x7f cannot be opened as a database; the tool must name the
  // path and leave every byte untouched.
  std::ofstream(DatabasePath()) << garbage;
  auto result = Vomrel({"set", "1", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.errors.find(DatabasePath()), std::string::npos) << result.errors;
  std::ifstream file(DatabasePath());
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, garbage);
}

TEST_F(ToolTest, HelpDescribesStatusBitsKeysAndExitCodes) {
  auto help = Vomrel({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Only fragments are searched for, such as status bits, key lists and exit codes, so the wording
  // around them may change.
  for (const char* word :
       {"0x08", "0x10", "time (", "ISO 8601", "devices: slot, device", "rtt_ms_max", "delivered (",
        "state (running", "driver gone", "Exit status: 0 done, 1 failed, 2 wrong usage"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word << "\n" << help.output;
  }
  auto set_help = Vomrel({"set", "--help"});
  EXPECT_EQ(set_help.exit_code, 0);
  for (const char* word : {"--wait", "--timeout", "default 30"}) {
    EXPECT_NE(set_help.output.find(word), std::string::npos) << word << "\n" << set_help.output;
  }
}

// set says what it did: which driver will send the value, or that none will yet. An input
// that a driver reads is refused: the device would overwrite the value at once.
TEST_F(ToolTest, SetSaysWhatItDidAndRefusesADriversInput) {
  vomrel::Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "/plant/a.rt3"), 0);
  // Status 13 marks point 10 as one the driver writes and 25 marks point 11 as one it reads; point
  // 12 gets no status from the driver.
  driver.SetPointStatus(10, 13);
  driver.SetPointStatus(11, 25);
  driver.SignalEndOfScan();

  auto output = Vomrel({"set", "10", "2.5"});
  EXPECT_EQ(output.exit_code, 0) << output.errors;
  // The whole line is compared, including the driver's name, slot and configuration path.
  EXPECT_EQ(output.output, "point 10 = 2.5: write requested of Modbus in slot 0 (/plant/a.rt3)\n");
  EXPECT_EQ(output.errors, "");

  auto input = Vomrel({"set", "11", "7"});
  EXPECT_EQ(input.exit_code, 1);
  EXPECT_NE(input.errors.find("point 11 is an input of Modbus in slot 0"), std::string::npos)
      << input.errors;
  // The refused set stored nothing: the value is still 0 and no write is pending.
  EXPECT_EQ(Json({"get", "11"})[0]["value"], 0.0);
  EXPECT_EQ(Json({"get", "11"})[0]["pending"], false);

  // Point 12 is no driver's, so the request is stored as pending with a warning on stderr, and the
  // exit is still 0.
  auto waiting = Vomrel({"set", "12", "3"});
  EXPECT_EQ(waiting.exit_code, 0) << waiting.errors;
  EXPECT_NE(waiting.output.find("waits for a driver"), std::string::npos) << waiting.output;
  EXPECT_NE(waiting.errors.find("no running driver owns point 12"), std::string::npos)
      << waiting.errors;
  EXPECT_EQ(Json({"get", "12"})[0]["pending"], true);

  // Once the driver has ended, its points are no one's: a request for them waits too.
  driver.ReleaseDriverSlot();
  EXPECT_NE(Vomrel({"set", "11", "7"}).errors.find("no running driver owns"), std::string::npos);
  // With the slot released, the driver side sees no write request (0), though points 11 and 12 are
  // pending.
  EXPECT_EQ(driver.FirstWriteRequest(), 0);
}

// Points as an operator sees them: the age of the last driver write, the owner, and a
// failed value called so.
TEST_F(ToolTest, PointsShowAgeOwnerAndFailure) {
  vomrel::Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  // Point 1 is written after the first scan end; point 2 gets a status but is never written.
  driver.SetPointStatus(1, 25);
  driver.SetPointStatus(2, 25);
  driver.SignalEndOfScan();
  driver.WritePointValue(1, 4.0f);
  driver.SignalEndOfScan();

  auto table = Vomrel({"points"});
  ASSERT_EQ(table.exit_code, 0) << table.errors;
  std::istringstream lines(table.output);
  std::string header, good, unread;
  std::getline(lines, header);
  std::getline(lines, good);
  std::getline(lines, unread);
  EXPECT_NE(header.find("AGE"), std::string::npos) << header;
  // Both points started at status 25 (0x19); after the driver's write, point 1 shows 0x09, while
  // unwritten point 2 keeps 0x19 and is marked FAILED.
  EXPECT_NE(good.find("0x09"), std::string::npos) << good;
  // Seconds with one decimal since the write; a loaded machine may take a while to run the tool.
  std::smatch age;
  // The capture group holds only the number, such as 0.3 from " 0.3s ", for stod.
  ASSERT_TRUE(std::regex_search(good, age, std::regex(R"( (\d+\.\d)s )"))) << good;
  EXPECT_LT(std::stod(age[1].str()), 30.0) << good;
  EXPECT_EQ(good.find("FAILED"), std::string::npos) << good;
  EXPECT_NE(unread.find("0x19 FAILED"), std::string::npos) << unread;

  json points = Json({"points"});
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  ASSERT_TRUE(points[0]["time"].is_string());
  // JSON gives the time as ISO 8601 UTC with milliseconds, where the table shows an age.
  EXPECT_TRUE(std::regex_match(points[0]["time"].get<std::string>(), iso)) << points[0]["time"];
  // owner is the slot of the claiming driver, 0 here; the unwritten point has a null time and
  // failed true.
  EXPECT_EQ(points[0]["owner"], 0);
  EXPECT_EQ(points[0]["failed"], false);
  EXPECT_TRUE(points[1]["time"].is_null());
  EXPECT_EQ(points[1]["failed"], true);
}

// The reading commands never make a database where a mistyped name points, and say so.
TEST_F(ToolTest, ReadingCommandsCreateNothing) {
  // Three levels of missing folders; the check at the end shows that not even the first one was
  // made.
  const std::string mistyped = folder_.Path("no/such/folder/points.db");
  const std::vector<std::vector<std::string>> reads = {{"get", "1"},
                                                       {"points"},
                                                       {"messages"},
                                                       {"changes"},
                                                       {"slots"},
                                                       {"devices"},
                                                       {"watch", "--count", "1"}};
  for (const auto& arguments : reads) {
    SCOPED_TRACE(arguments[0]);
    // --db takes precedence over VOMREL_DB, since the error must name the mistyped path.
    std::vector<std::string> with_db{"--db", mistyped};
    with_db.insert(with_db.end(), arguments.begin(), arguments.end());
    auto result = Vomrel(with_db);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.errors.find("no point database " + mistyped), std::string::npos)
        << result.errors;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("no")));
}

// An operator who may read the database but not write it, nor its folder: the reading
// commands work, while a writer runs and after every writer has closed it.
TEST_F(ToolTest, ReadingWorksWithoutWritePermission) {
  // setpriv can change the user only when it runs as root, so other runs skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // 0755 lets nobody enter the folder and read it but not create files there, such as the -wal and
  // -shm files beside the database.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  Ok({"describe", "3", "--tag", "PT-3"});
  auto as_nobody = [&](const std::vector<std::string>& arguments) {
    // setpriv drops to nobody and nogroup with no supplementary groups, then runs the tool with an
    // explicit --db.
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=nobody",
                                  "--regid=nogroup",
                                  "--clear-groups",
                                  test_support::BinFolder() + "/vomrel",
                                  "--db",
                                  DatabasePath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test_support::Run(argv);
  };
  {
    // The Client stays open while nobody reads, which is the running-writer case.
    vomrel::Client driver(DatabasePath());
    driver.WritePointValue(3, 1.5f);
    driver.SignalEndOfScan();
    auto get = as_nobody({"--json", "get", "3"});
    ASSERT_EQ(get.exit_code, 0) << get.errors;
    EXPECT_EQ(json::parse(get.output)[0]["value"], 1.5);
  }
  // With the driver's Client gone, the -wal and -shm files are removed, so nobody must read
  // without them and cannot create them.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::remove(DatabasePath() + suffix);
  }
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--json", "get", "3"}, {"--json", "points"}, {"slots"}, {"messages"}}) {
    SCOPED_TRACE(arguments.back());
    auto read = as_nobody(arguments);
    EXPECT_EQ(read.exit_code, 0) << read.errors;
  }
  EXPECT_EQ(json::parse(as_nobody({"--json", "get", "3"}).output)[0]["tag"], "PT-3");
  // A write as nobody fails with exit 1 and an error containing readonly.
  auto set = as_nobody({"set", "3", "2"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_NE(set.errors.find("readonly"), std::string::npos) << set.errors;
}

// set --wait against a driver played here through the client library: the tool answers with
// the driver's word on its own request, never an earlier one's, and on a failed write with the
// newest message after the request that names the point.
TEST_F(ToolTest, SetWaitSaysWhetherTheDriverDeliveredTheValue) {
  vomrel::Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  driver.SetPointStatus(310, 13);
  driver.SignalEndOfScan();
  // This message is posted before every request, so no case may quote it.
  driver.PostSystemMessage("Point 310: an earlier failure");
  // Each case plays one driver reply: the delivered count it reports, messages posted before or
  // after it, and the expected exit and stdout line.
  struct Case {
    int delivered;
    std::vector<std::string> messages;
    bool messages_after_word;
    int exit_code;
    std::string line;
  };
  const std::string failed = "Point 310: write failed: Exception 2: Illegal Data Address";
  // Case 2 picks only the message naming point 310 exactly, not 3100, 31 or a port; case 4 posts
  // after the word and is still quoted; case 5 shows that delivered 7, like 1, counts as delivery.
  const std::vector<Case> cases = {
      {1, {}, false, 0, "point 310 = 600: delivered by Modbus in slot 0 (plant.rt3)\n"},
      {0,
       {failed, "Point 3100: write failed: Reply time-out", "Point 31: write failed",
        "Modbus: Com fail on port 3"},
       false,
       1,
       "point 310 = 600: not delivered: " + failed + "\n"},
      {0, {}, false, 1, "point 310 = 600: not delivered\n"},
      {0,
       {"Modbus: point 310 not written: no channel"},
       true,
       1,
       "point 310 = 600: not delivered: Modbus: point 310 not written: no channel\n"},
      {7, {}, false, 0, "point 310 = 600: delivered by Modbus in slot 0 (plant.rt3)\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The tool runs as a separate process so the test can act as the driver while the tool waits.
    ChildProcess tool({test_support::BinFolder() + "/vomrel", "set", "--wait", "310", "600"});
    // Answers only after the tool's request has reached the driver side.
    ASSERT_TRUE(test_support::WaitFor([&] { return driver.FirstWriteRequest() == 310; },
                                      milliseconds(10000)))
        << tool.Errors();
    // 300 ms without an exit shows that the tool is still waiting for this case's word.
    EXPECT_FALSE(tool.WaitExit(milliseconds(300))) << "answered before the driver's word";
    if (!c.messages_after_word) {
      for (const std::string& message : c.messages) driver.PostSystemMessage(message.c_str());
    }
    driver.ReportWriteResult(310, c.delivered);
    if (c.messages_after_word) {
      for (const std::string& message : c.messages) driver.PostSystemMessage(message.c_str());
    }
    ASSERT_EQ(tool.WaitExit(milliseconds(10000)), c.exit_code) << tool.Errors();
    EXPECT_EQ(tool.Output(), c.line);
    EXPECT_EQ(tool.Errors(), "");
  }
  // The last case delivered, so the point is marked delivered.
  EXPECT_EQ(Json({"get", "310"})[0]["delivered"], true);
}

// Without the driver's word set --wait ends with exit 1 and says where the request is: no
// driver took it within the time-out, the driver took it and said nothing, no running
// driver owns the point, or Ctrl-C. The request stays stored in each case.
TEST_F(ToolTest, SetWaitWithoutAWordSaysWhereTheRequestIs) {
  vomrel::Client driver(DatabasePath());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  driver.SetPointStatus(310, 13);
  driver.SignalEndOfScan();
  // Opens the store at every call, so each check reads the current row.
  auto stored = [&] { return vomrel::OpenStore(DatabasePath())->ReadPoint(310); };

  // Nothing calls FirstWriteRequest, so no driver takes the request: after 1 s stdout is empty and
  // value 5 stays pending.
  auto untaken = Vomrel({"set", "--wait", "--timeout", "1", "310", "5"});
  EXPECT_EQ(untaken.exit_code, 1);
  EXPECT_EQ(untaken.output, "");
  EXPECT_EQ(untaken.errors,
            "vomrel: no driver answered within 1 s; the request for point 310 stays pending\n");
  EXPECT_TRUE(stored().pending);
  EXPECT_EQ(stored().value, 5.0);

  ChildProcess unanswered(
      {test_support::BinFolder() + "/vomrel", "set", "--wait", "--timeout", "1.5", "310", "6"});
  // Taken once the tool has stored it: the request of the line before waits still.
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return stored().value == 6.0 && driver.FirstWriteRequest() == 310; },
      milliseconds(10000)));
  // The driver took the request through FirstWriteRequest but never called ReportWriteResult, so
  // the tool names the driver that took it.
  EXPECT_EQ(unanswered.WaitExit(milliseconds(10000)), 1);
  EXPECT_EQ(unanswered.Errors(),
            "vomrel: no driver answered within 1.5 s; Modbus in slot 0 (plant.rt3) took the "
            "request for point 310 and gave no word of its delivery\n");

  // Point 311 got no status from the driver, so the stdout line says the request waits, the
  // warning goes to stderr, and the exit is 1.
  auto unowned = Vomrel({"set", "--wait", "311", "7"});
  EXPECT_EQ(unowned.exit_code, 1);
  EXPECT_EQ(unowned.output, "point 311 = 7: write requested; it waits for a driver\n");
  EXPECT_NE(unowned.errors.find("no running driver owns point 311"), std::string::npos)
      << unowned.errors;
  EXPECT_EQ(Json({"get", "311"})[0]["pending"], true);

  ChildProcess interrupted({test_support::BinFolder() + "/vomrel", "set", "--wait", "310", "8"});
  // SIGINT is sent only once value 8 is stored, so the interruption comes while the tool is
  // waiting.
  ASSERT_TRUE(test_support::WaitFor([&] { return stored().value == 8.0; }, milliseconds(10000)));
  interrupted.Signal(SIGINT);
  EXPECT_EQ(interrupted.WaitExit(milliseconds(10000)), 1);
  EXPECT_EQ(interrupted.Errors(),
            "vomrel: interrupted before a driver answered; the request for point 310 stays "
            "pending\n");
  EXPECT_TRUE(stored().pending);

  // --timeout without --wait is refused before anything is stored, so the value stays 8.
  auto usage = Vomrel({"set", "--timeout", "1", "310", "9"});
  EXPECT_EQ(usage.exit_code, 2) << "--timeout needs --wait";
  EXPECT_EQ(stored().value, 8.0);
}

TEST_F(ToolTest, WatchRefreshesAsScansEnd) {
  // Point 1 is made first, so each watch table has exactly one row.
  Ok({"set", "1", "1"});
  ChildProcess watch({test_support::BinFolder() + "/vomrel", "--json", "watch", "--count", "3",
                      "--interval", "10"});
  vomrel::Client driver(DatabasePath());
  // Each round writes a larger value and ends a scan, then gives watch 50 ms to end; 400 rounds
  // bound the loop at roughly 20 s.
  for (float value = 2; !watch.WaitExit(std::chrono::milliseconds(50)); ++value) {
    ASSERT_LT(value, 400) << "watch did not end";
    driver.WritePointValue(1, value);
    driver.SignalEndOfScan();
  }
  std::istringstream lines(watch.Output());
  std::vector<double> seen;
  for (std::string line; std::getline(lines, line);) {
    json table = json::parse(line);
    ASSERT_EQ(table.size(), 1u);
    seen.push_back(table[0]["value"]);
  }
  ASSERT_EQ(seen.size(), 3u);
  // Rising values show that each table came from a later scan, not the same one printed again.
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
}

// A database path that names a FIFO or a device is refused at once rather than opened,
// which would wait for a writer that never comes.
TEST_F(ToolTest, DatabasesThatAreNoFilesAreRefused) {
  const std::string fifo = folder_.Path("points.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A named pipe and a device are each tried with a reading get and a writing set, and all four
  // must give the same message.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"get", "1"}, std::vector<std::string>{"set", "1", "2"}}) {
      SCOPED_TRACE(path + " " + command[0]);
      std::vector<std::string> arguments = {"--db", path};
      arguments.insert(arguments.end(), command.begin(), command.end());
      const test_support::RunResult run = Vomrel(arguments);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.errors, "vomrel: no point database " + path + ": it is not a regular file\n");
    }
  }
}

// Runs once per backend; an empty path from BackendDatabase means that backend is unavailable
// here, and the test is skipped with its reason.
class ToolWaits : public testing::TestWithParam<vomrel::Backend> {
 protected:
  void SetUp() override {
    if (database_.path().empty()) GTEST_SKIP() << database_.why();
    setenv("VOMREL_DB", database_.path().c_str(), 1);
  }
  void TearDown() override {
    // VOMREL_DB_TIMEOUT, set by some cases, is cleared too, so it cannot leak into later tests.
    unsetenv("VOMREL_DB");
    unsetenv("VOMREL_DB_TIMEOUT");
  }

  vomrel::BackendDatabase database_{GetParam()};
};

// While another process or session holds the write lock, a command that writes gives up
// after its stated time (--db-timeout, or VOMREL_DB_TIMEOUT) naming the database and the
// lock; one that reads is not held up.
TEST_P(ToolWaits, AHeldWriteLockEndsWritesInTheirTimeAndHoldsNoRead) {
  // Commits value 7 before the lock is taken; it is the value the final read must still find.
  ASSERT_EQ(Vomrel({"set", "5", "7"}).exit_code, 0);
  // A write uses --db-timeout when given, else VOMREL_DB_TIMEOUT: the describe case sets the
  // variable to 20 but gives the option 1.5, which must win for it to end within 8 s; reads end
  // with exit 0 and no errors.
  const struct {
    std::vector<std::string> arguments;
    const char* timeout_setting;  // VOMREL_DB_TIMEOUT; none: the option's or the default
    int exit_code;
  } cases[] = {
      {{"set", "--db-timeout", "1", "5", "42"}, nullptr, 1},
      {{"alarm", "5", "0x20"}, "1", 1},
      {{"describe", "5", "--tag", "TIC-5", "--db-timeout", "1.5"}, "20", 1},
      {{"--json", "get", "5"}, "1", 0},
      {{"points"}, "1", 0},
  };
  // The lock is held from here until Release below, across every case.
  test_support::HeldWriteLock lock(database_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    if (c.timeout_setting) {
      setenv("VOMREL_DB_TIMEOUT", c.timeout_setting, 1);
    } else {
      unsetenv("VOMREL_DB_TIMEOUT");
    }
    const auto start = std::chrono::steady_clock::now();
    const test_support::RunResult run = Vomrel(c.arguments);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.errors, "");
      continue;
    }
    // Well within the hold, which lasts until every case has run, and the 30 s that the
    // test gives a program.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_NE(run.errors.find("point database "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(vomrel::IsServerDatabase(database_.path()) ? "postgresql://"
                                                                         : database_.path()),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("gave up waiting for its write lock"), std::string::npos)
        << run.errors;
  }
  // The committed value, read through the lock; the refused writes changed nothing.
  EXPECT_EQ(Vomrel({"--json", "get", "5"}).output.find("42"), std::string::npos);
  lock.Release();
  const json point = json::parse(Vomrel({"--json", "get", "5"}).output);
  // Value 7, alarm 0 and an empty tag show that none of the three timed-out writes took effect.
  EXPECT_EQ(point[0]["value"], 7.0);
  EXPECT_EQ(point[0]["alarm"], 0);
  EXPECT_EQ(point[0]["tag"], "");

  const test_support::RunResult help = Vomrel({"--help"});
  // The help must name the option, the variable and the default of 10 seconds.
  for (const char* word : {"--db-timeout", "VOMREL_DB_TIMEOUT", "else 10) seconds"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word << "\n" << help.output;
  }
}

// Instantiates the suite once for each backend in kBothBackends, naming each instance with
// BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, ToolWaits, vomrel::kBothBackends, vomrel::BackendName);

}  // namespace
