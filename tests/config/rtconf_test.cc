#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/modbus_conf.h"
#include "tests/config/config_test_support.h"

namespace {

using config_test::Bytes;
using config_test::ReadFile;
using config_test::TempDir;
using config_test::WriteFile;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string AsText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Runs the built tool with input on standard input, as a script would.
Result RunRtconf(const TempDir& dir, const std::string& args, const std::string& input = "") {
  WriteFile(dir.File("stdin"), {input.begin(), input.end()});
  const std::string command = std::string("'") + RTCONF_PATH + "' " + args + " <'" +
                              dir.File("stdin") + "' >'" + dir.File("stdout") + "' 2>'" +
                              dir.File("stderr") + "'";
  const int status = std::system(command.c_str());
  Result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = AsText(ReadFile(dir.File("stdout")));
  result.err = AsText(ReadFile(dir.File("stderr")));
  return result;
}

// A small plant: row 0 a float read (its Register text in RT3 as given), every other row
// a filler record.
std::vector<uint8_t> PlantFile(bool rt2, std::string_view rt3_register = "4\xFF") {
  Bytes b;
  if (!rt2) b.I32(2);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    const bool used = i == 0;
    if (rt2) {
      b.I32(used ? 17 : -1);
    } else {
      b.Short(used ? "10.0.0.5" : "-1");
    }
    b.I32(used ? 2 : -1).I32(used ? 7 : -1).I32(0).I32(used ? 100 : 0);
    if (!rt2) b.I32(used ? 900 : 0).I32(used ? 1 : 0);
    b.Short(used ? (rt2 ? "40" : rt3_register) : "-1");
    if (!rt2) b.I32(1);
  }
  b.I32(6).I32(2).I32(1).I32(55).I32(2).I32(500).I32(1).I32(3).I32(56).I32(1);
  if (!rt2) b.Short("10.0.0.1").I32(0).I32(1502);
  return b.data();
}

// The Register holds a byte that is not UTF-8; json must still print.
TEST(RtconfTest, JsonNamesEveryMemberAndRow) {
  TempDir dir;
  WriteFile(dir.File("plant.rt3"), PlantFile(false));
  const Result r = RunRtconf(dir, "json '" + dir.File("plant.rt3") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto json = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ComPort", "ScanInterval", "BaudIndex", "FailPoint",
                                            "ConfigVersion", "DataBitsIndex", "StopBitsIndex",
                                            "ParityIndex", "ScanPeriodPoint", "SignalEOS",
                                            "IPAddress", "Protocol", "NetworkPort", "FormatVersion",
                                            "Unversioned", "Commands"}));
  EXPECT_EQ(json["ComPort"], 2);
  EXPECT_EQ(json["BaudIndex"], 6);
  EXPECT_EQ(json["FailPoint"], 55);
  EXPECT_EQ(json["ScanInterval"], 500);
  EXPECT_EQ(json["NetworkPort"], 1502);
  EXPECT_EQ(json["FormatVersion"], 2);
  EXPECT_EQ(json["Unversioned"], false);
  ASSERT_EQ(json["Commands"].size(), 1000u);
  const auto& row = json["Commands"][0];
  EXPECT_EQ(row["Address"], "10.0.0.5");
  EXPECT_EQ(row["Function"], 7);
  EXPECT_EQ(row["FloatType"], 1);
  EXPECT_EQ(row["FailPoint"], 900);
  EXPECT_EQ(row["Register"], "4\xEF\xBF\xBD");  // the stray byte printed as U+FFFD
  EXPECT_EQ(json["Commands"][999]["Function"], -1);
}

struct RoundTripCase {
  const char* name;
  const char* file;
  bool rt2;
};

class RtconfRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// json then write reproduces the file byte for byte in either variant.
TEST_P(RtconfRoundTripTest, JsonThenWriteGivesTheSameFile) {
  TempDir dir;
  const auto original = PlantFile(GetParam().rt2, "40");
  const std::string source = dir.File(std::string("source") + GetParam().file);
  const std::string copy = dir.File(std::string("copy") + GetParam().file);
  WriteFile(source, original);
  const Result json = RunRtconf(dir, "json '" + source + "'");
  ASSERT_EQ(json.status, 0) << json.err;
  const Result write = RunRtconf(dir, "write '" + copy + "'", json.out);
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.err, "");
  EXPECT_TRUE(ReadFile(copy) == original);
}

INSTANTIATE_TEST_SUITE_P(Variants, RtconfRoundTripTest,
                         ::testing::Values(RoundTripCase{"Rt3", ".rt3", false},
                                           RoundTripCase{"Rt2", ".RT2", true}),
                         config_test::CaseName());

// Members left out of a command keep the reset record's values; rows left out are filler
// records, as the window writes its unused rows. (The reset values fail the checks.)
TEST(RtconfTest, WriteKeepsResetValuesForMissingMembers) {
  TempDir dir;
  const std::string path = dir.File("new.rt3");
  const Result r = RunRtconf(dir, "write --force '" + path + "'",
                             R"({"ComPort": 3, "Commands": [{"DatabasePoint": 5}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  MODBUSConf conf;
  conf.Load(path);
  EXPECT_EQ(conf.ComPort, 3);
  EXPECT_EQ(conf.NetworkPort, 502);
  MOD_COMMAND first = MOD_COMMAND::ResetRecord();
  first.DatabasePoint = 5;
  EXPECT_EQ(conf.Commands[0], first);
  EXPECT_EQ(conf.Commands[1], MOD_COMMAND::FillerRecord());
  EXPECT_EQ(conf.Commands[999], MOD_COMMAND::FillerRecord());
}

TEST(RtconfTest, ShowListsSettingsAndUsedRows) {
  TempDir dir;
  WriteFile(dir.File("plant.rt3"), PlantFile(false));
  const Result r = RunRtconf(dir, "show '" + dir.File("plant.rt3") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("BaudIndex:       6 (62500)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Read Holding Registers as float"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CDAB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of 1000 rows in use"), std::string::npos) << r.out;
}

struct ErrorCase {
  const char* name;
  const char* command;  // applied to the file "target.rt3", which holds the plant
  std::vector<uint8_t> file;
  const char* input;
  const char* cause;
};

class RtconfErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Every failure is one line naming the file, a non-zero exit, and the file untouched.
TEST_P(RtconfErrorTest, OneLineNamingFileAndCause) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("target.rt3");
  if (!c.file.empty()) WriteFile(path, c.file);
  const Result r = RunRtconf(dir, std::string(c.command) + " '" + path + "'", c.input);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  if (!c.file.empty()) {
    EXPECT_TRUE(ReadFile(path) == c.file);
  }
  EXPECT_EQ(dir.Entries().size(), c.file.empty() ? 3u : 4u);  // stdin, stdout, stderr
}

std::vector<uint8_t> CutPlant() {
  auto bytes = PlantFile(false);
  bytes.resize(bytes.size() / 2);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RtconfErrorTest,
    ::testing::Values(
        ErrorCase{"JsonMissingFile", "json", {}, "", "No such file or directory"},
        ErrorCase{"ShowCutFile", "show", CutPlant(), "", "unexpected end of file"},
        ErrorCase{"WriteBadJson", "write", PlantFile(false), "{\"ComPort\": ", "not valid JSON"},
        ErrorCase{"WriteWrongType", "write", PlantFile(false), R"({"ComPort": "3"})",
                  "ComPort: expected an integer"},
        ErrorCase{"WriteRowWrongType", "write", PlantFile(false),
                  R"({"Commands": [{}, {"Register": 40}]})",
                  "Commands[1].Register: expected a string"},
        ErrorCase{"WriteOutOfRange",
                  "write",
                  {},
                  R"({"Commands": [{"Count": 4294967296}]})",
                  "Commands[0].Count: out of the 32-bit range"},
        ErrorCase{"WriteUnknownMember", "write", PlantFile(false), R"({"ComPrt": 3})",
                  "ComPrt: unknown member"},
        ErrorCase{"WriteNotAnObject", "write", {}, "[1, 2]", "expected a JSON object"}),
    config_test::CaseName());

}  // namespace
