// The operators' tool, run as a program on a database file of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/child_process.h"
#include "vomrel/client.h"

namespace {

using nlohmann::json;
using test_support::ChildProcess;
using test_support::TempFolder;
using test_support::Vomrel;

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VOMREL_DB", DatabasePath().c_str(), 1); }
  void TearDown() override { unsetenv("VOMREL_DB"); }
  std::string DatabasePath() const { return folder_.Path("points.db"); }
  void Ok(const std::vector<std::string>& arguments) {
    auto result = Vomrel(arguments);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
  }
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
  const std::set<std::string> point_keys{"point",      "value", "status", "text",
                                         "descriptor", "tag",   "units",  "alarm"};
  const std::set<std::string> slot_keys{"slot", "name", "configuration", "pid", "terminate"};
  const std::set<std::string> line_keys{"time", "origin", "text"};
  {
    vomrel::Client driver(DatabasePath());
    driver.WritePointValue(2, 1.5f);
    driver.PostSystemMessage("Point 2: ownership conflict");
    driver.LogChangeMessage("Command 1 added");
  }
  Ok({"alarm", "3", "0x20"});
  const std::vector<std::tuple<std::vector<std::string>, std::set<std::string>, size_t>> cases = {
      {{"points"}, point_keys, 2},    {{"points", "3"}, point_keys, 1},
      {{"get", "77"}, point_keys, 1}, {{"slots"}, slot_keys, kDriverSlotCount},
      {{"messages"}, line_keys, 1},   {{"changes"}, line_keys, 1},
  };
  for (const auto& [arguments, keys, size] : cases) {
    SCOPED_TRACE(arguments[0]);
    json listing = Json(arguments);
    ASSERT_TRUE(listing.is_array());
    ASSERT_EQ(listing.size(), size);
    for (const json& object : listing) EXPECT_EQ(Keys(object), keys);
  }
  EXPECT_EQ(Json({"messages"})[0]["text"], "Point 2: ownership conflict");
  EXPECT_EQ(Json({"changes"})[0]["origin"], "vomrel_tests");
}

TEST_F(ToolTest, OperatorChangesReachThePoint) {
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

  vomrel::Client driver(DatabasePath());
  EXPECT_EQ(driver.FirstWriteRequest(), 12);
  EXPECT_EQ(driver.GetEventQueueHead(), 1);
}

TEST_F(ToolTest, RefusedInputChangesNothing) {
  Ok({"describe", "5", "--tag", "PT-5"});
  const std::vector<std::vector<std::string>> refused = {
      {"describe", "5", "--tag", std::string(44, 't')},
      {"describe", "5", "--units", "bar", "--descriptor", std::string(50, 'd')},
      {"status", "5", "0x1G"},
      {"alarm", "5", "256"},
      {"set", "5", "nan"},
      {"set", "0", "1"},
      {"get", "-3"},
      {"terminate", "4"},
      {"terminate", "32"},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments[0] + " " + arguments.back());
    auto result = Vomrel(arguments);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.errors.empty());
  }
  json points = Json({"points"});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["tag"], "PT-5");
  EXPECT_EQ(points[0]["units"], "");
  EXPECT_EQ(points[0]["alarm"], 0);
  EXPECT_EQ(points[0]["value"], 0.0);
}

TEST_F(ToolTest, DamagedDatabaseIsRefusedAndKept) {
  const std::string garbage(2048, '\x7f');
  std::ofstream(DatabasePath()) << garbage;
  auto result = Vomrel({"set", "1", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.errors.find(DatabasePath()), std::string::npos) << result.errors;
  std::ifstream file(DatabasePath());
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, garbage);
}

TEST_F(ToolTest, WatchRefreshesAsScansEnd) {
  Ok({"set", "1", "1"});
  ChildProcess watch({test_support::BinFolder() + "/vomrel", "--json", "watch", "--count", "3",
                      "--interval", "10"});
  vomrel::Client driver(DatabasePath());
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
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
}

}  // namespace
