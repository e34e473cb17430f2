#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/config/config_test_support.h"
#include "tests/support/peers.h"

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

// The table's columns keep their widths and texts: a name or the code of a kind without
// one, the float type's name or "N/A", and a text longer than its column pushes the rest of
// its line along rather than being cut.
TEST(RtconfTest, ShowTableColumns) {
  TempDir dir;
  const std::string path = dir.File("table.rt3");
  const Result written = RunRtconf(dir, "write --force '" + path + "'", R"({"Protocol": 0,
      "Commands": [
        {"Address": "10.0.0.1", "SlaveID": 250, "Function": 7, "Count": 4, "DatabasePoint": 100,
         "FailPoint": 3, "FloatType": 5, "Register": "1AH", "RegisterIsHex": 1},
        {"Address": "10.0.0.2", "SlaveID": 1, "Function": 20, "Count": 2, "DatabasePoint": 200,
         "FloatType": 9, "Register": "40"},
        {"Address": "an-address-longer-than-its-column", "SlaveID": 123456, "Function": 13,
         "Count": 20, "DatabasePoint": 300, "Register": "400001"}]})");
  ASSERT_EQ(written.status, 0) << written.err;
  const Result r = RunRtconf(dir, "show '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table =
      "Row  Address         Slave Function                                   Register Hex Count  "
      "Point    FailPoint Float\n"
      "0    10.0.0.1        250   Read Holding Registers as float            1AH      1   4      "
      "100      3         ABDC\n"
      "1    10.0.0.2        1     [20]                                       40       0   2      "
      "200      0         N/A\n"
      "2    an-address-longer-than-its-column 123456 Read Holding Register as string            "
      "400001   0   20     300      0         N/A\n"
      "3 of 1000 rows in use\n";
  ASSERT_GE(r.out.size(), table.size());
  EXPECT_EQ(r.out.substr(r.out.size() - table.size()), table);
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
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  if (!c.file.empty()) {
    EXPECT_TRUE(ReadFile(path) == c.file);
  }
  EXPECT_EQ(dir.Entries().size(), c.file.empty() ? 3u : 4u);  // stdin, stdout, stderr
}

// An array nested far deeper than any configuration, never closed.
const char* DeepNesting() {
  static const std::string text(100000, '[');
  return text.c_str();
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
        // Numbers that are no int32, beyond a double's range included, name their member.
        ErrorCase{"WriteHugeDouble", "write", PlantFile(false),
                  R"({"Commands": [{"Row": 2, "Count": 1e400}]})",
                  "Commands[0].Count: not a 32-bit integer"},
        ErrorCase{"WriteNegativeHugeDouble", "write", PlantFile(false),
                  R"({"ScanInterval": -1e400})", "ScanInterval: not a 32-bit integer"},
        ErrorCase{"WriteFraction", "write", PlantFile(false), R"({"ComPort": 1.5})",
                  "ComPort: not a 32-bit integer: 1.5"},
        ErrorCase{"WriteBelowInt32", "write", PlantFile(false), R"({"FailPoint": -2147483649})",
                  "FailPoint: out of the 32-bit range: -2147483649"},
        ErrorCase{"WriteBeyondInt64", "write", PlantFile(false),
                  R"({"Commands": [{}, {"Row": 99999999999999999999}]})",
                  "Commands[1].Row: not a 32-bit integer"},
        ErrorCase{"WriteNameNotInList", "write", PlantFile(false), R"({"BaudIndex": "57600"})",
                  "BaudIndex: \"57600\" is not an entry of its list"},
        ErrorCase{"WriteNameForPlainNumber", "write", PlantFile(false),
                  R"({"Commands": [{"Count": "4"}]})", "Commands[0].Count: expected an integer"},
        ErrorCase{"WriteRowTwice", "write", PlantFile(false),
                  R"({"Commands": [{"Row": 3}, {"Row": 1}, {"Row": 3}]})",
                  "Commands[2]: row 3 is given by Commands[0] already"},
        ErrorCase{"WriteRowOutside", "write", PlantFile(false), R"({"Commands": [{"Row": 1000}]})",
                  "Commands[0].Row: 1000 is outside 0 to 999"},
        ErrorCase{"WriteSyntaxNamesWhere", "write", PlantFile(false),
                  R"({"Commands": [{"Count": 2,, }]})", "not valid JSON"},
        ErrorCase{"WriteDeepNesting", "write", PlantFile(false), DeepNesting(),
                  "(in [0][0][0][0]...)"},
        ErrorCase{"CheckMissingFile", "check", {}, "", "No such file or directory"},
        ErrorCase{"WriteNotAnObject", "write", {}, "[1, 2]", "expected a JSON object"},
        // A member given twice (a careless merge) is no silent choice of the last value.
        ErrorCase{"WriteSettingTwice", "write", PlantFile(false),
                  R"({"ComPort": 2, "BaudIndex": 3, "ComPort": 5})",
                  "ComPort: given twice; a member may appear once in its object"},
        ErrorCase{"WriteRowMemberTwice", "write", PlantFile(false),
                  R"({"Commands": [{"Row": 4, "Count": 2}, {"Row": 17, "Count": 2, "Register": "1",
                      "Count": 3}]})",
                  "Commands[1].Count: given twice (row 17)"},
        ErrorCase{"WriteFullFormMemberTwice", "write", PlantFile(false),
                  R"({"Commands": [{}, {}, {"Address": "1", "Address": "2"}]})",
                  "Commands[2].Address: given twice (row 2)"},
        // The bytes of a text and the text, both given, must agree; bytes are hex pairs.
        ErrorCase{"WriteTextBesideOtherBytes", "write", PlantFile(false),
                  R"({"Commands": [{"Register": "41", "RegisterBytes": "3430B0"}]})",
                  "Commands[0].Register: \"41\" is not the text of Commands[0].RegisterBytes"},
        ErrorCase{"WriteBytesNotHex", "write", PlantFile(false), R"({"IPAddressBytes": "31G0"})",
                  "IPAddressBytes: expected the text's bytes as pairs of hexadecimal digits"},
        ErrorCase{"WriteBytesOdd", "write", PlantFile(false),
                  R"({"Commands": [{"AddressBytes": "313"}]})",
                  "Commands[0].AddressBytes: expected the text's bytes as pairs"}),
    config_test::CaseName());

// ---------------------------------------------------------------------------------------
// check, write's refusals, the compact and named forms, diff, help and exit codes

using Json = nlohmann::ordered_json;

// A sound Modbus TCP plant of one command, in the JSON form.
Json SoundPlant() {
  return Json::parse(R"({
    "Protocol": 0, "NetworkPort": 502, "IPAddress": "127.0.0.1", "ScanInterval": 500,
    "ComPort": 1, "BaudIndex": 3, "DataBitsIndex": 1,
    "Commands": [{"Address": "127.0.0.1", "SlaveID": 1, "Function": 2, "Count": 2,
                  "DatabasePoint": 100, "FailPoint": 0, "FloatType": 0, "RegisterIsHex": 0,
                  "Register": "1"}]})");
}

struct BrokenFileCase {
  const char* name;
  const char* patch;  // merged into the sound plant
  const char* line;   // what check prints after "FILE: "
};

class RtconfBrokenFileTest : public ::testing::TestWithParam<BrokenFileCase> {};

// check prints the window's or the driver's message with row and field for the JSON and
// for the file a forced write makes of it; write refuses the JSON and writes nothing.
TEST_P(RtconfBrokenFileTest, CheckReportsItAndWriteRefuses) {
  const BrokenFileCase& c = GetParam();
  TempDir dir;
  Json plant = SoundPlant();
  plant.merge_patch(Json::parse(c.patch));
  const std::string json_path = dir.File("broken.json");
  const std::string text = plant.dump();
  WriteFile(json_path, {text.begin(), text.end()});

  const Result check = RunRtconf(dir, "check '" + json_path + "'");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(json_path + ": " + c.line + "\n"), std::string::npos) << check.out;

  const std::string target = dir.File("target.rt3");
  const Result write = RunRtconf(dir, "write '" + target + "'", text);
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("rtconf: " + target + ": " + c.line + "\n"), std::string::npos)
      << write.err;
  EXPECT_NE(write.err.find(target + ": not written"), std::string::npos) << write.err;
  EXPECT_FALSE(std::filesystem::exists(target));

  const Result forced = RunRtconf(dir, "write --force '" + target + "'", text);
  ASSERT_EQ(forced.status, 0) << forced.err;
  const Result binary = RunRtconf(dir, "check '" + target + "'");
  EXPECT_EQ(binary.status, 1);
  EXPECT_NE(binary.out.find(target + ": " + c.line + "\n"), std::string::npos) << binary.out;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RtconfBrokenFileTest,
    ::testing::Values(
        BrokenFileCase{"Protocol9", R"({"Protocol": 9, "Commands": []})",
                       "Protocol: Protocol 9 is not 0 (TCP), 1 (RTU) or 2 (ASCII)"},
        BrokenFileCase{"BaudIndex77", R"({"Protocol": 1, "BaudIndex": 77, "Commands": []})",
                       "BaudIndex: Modbus: Bad Baud Rate index 77"},
        BrokenFileCase{"ScanIntervalNegative", R"({"ScanInterval": -5})",
                       "ScanInterval: ScanInterval -5 ms is below 0"},
        BrokenFileCase{"ScanPeriodPoint", R"({"ScanPeriodPoint": 20000})",
                       "ScanPeriodPoint: Enter an integer between 0 and 10000."},
        BrokenFileCase{"Function99",
                       R"({"Commands": [{"Address": "127.0.0.1", "Function": 99, "Count": 1,
                           "DatabasePoint": 5, "Register": "1"}]})",
                       "row 0, Function: Modbus: Command 0: function 99 is not supported, skipped"},
        BrokenFileCase{"RegisterAbc",
                       R"({"Commands": [{"Address": "127.0.0.1", "Function": 2, "Count": 1,
                           "DatabasePoint": 5, "Register": "abc"}]})",
                       "row 0, Register: Invalid register value"},
        BrokenFileCase{"Count100000",
                       R"({"Commands": [{"Address": "127.0.0.1", "Function": 2, "Count": 100000,
                           "DatabasePoint": 5, "Register": "1"}]})",
                       "row 0, Count: Modbus: Command 0: count 100000 is outside the transfer "
                       "limit 1..125"},
        BrokenFileCase{"Count0",
                       R"({"Commands": [{"Address": "127.0.0.1", "Function": 5, "Count": 0,
                           "DatabasePoint": 5, "Register": "1"}]})",
                       "row 0, Count: Count must be 1 or greater"},
        BrokenFileCase{"IpAddressCut",
                       R"({"Commands": [{"Address": "127", "Function": 2, "Count": 1,
                           "DatabasePoint": 5, "Register": "1"}]})",
                       "row 0, Address: IP address \"127\" is not an IPv4 address such as "
                       "192.168.0.10"},
        BrokenFileCase{"FloatType9",
                       R"({"Commands": [{"Address": "127.0.0.1", "Function": 7, "Count": 1,
                           "DatabasePoint": 5, "Register": "1", "FloatType": 9}]})",
                       "row 0, FloatType: FloatType 9 names no byte order (0 to 7)"}),
    config_test::CaseName());

// A legacy text file is checked as the window imports it: the import's own message, then
// the rules over the commands it read.
TEST(RtconfTest, CheckReadsLegacyTextAsTheWindowImportsIt) {
  TempDir dir;
  const std::string path = dir.File("old.RTU");
  const std::string text = "C1,9600,8,N,1\n1,3,40,0,100\n2,22,1,1,200\n";
  WriteFile(path, {text.begin(), text.end()});
  const Result r = RunRtconf(dir, "check '" + path + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path + ": Import Error: Unsupported function 22 at line 3\n" + path +
                       ": row 0, Count: Count must be 1 or greater\n" + path +
                       ": row 0, Count: Modbus: Command 0: count 0 is outside the transfer limit "
                       "1..125\n");
  const std::string sound = "C1,9600,8,N,1\n1,3,40,2,100\n";
  WriteFile(path, {sound.begin(), sound.end()});
  const Result ok = RunRtconf(dir, "check '" + path + "'");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "");
}

// "-" names JSON on standard input, as a script pipes it.
TEST(RtconfTest, CheckReadsJsonFromStandardInput) {
  TempDir dir;
  Json plant = SoundPlant();
  const Result sound = RunRtconf(dir, "check -", plant.dump());
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_EQ(sound.out, "");
  plant["Commands"][0]["SlaveID"] = 300;
  const Result broken = RunRtconf(dir, "check -", plant.dump());
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "standard input: row 0, SlaveID: SlaveID 300 is outside 0 to 255\n");
  const Result garbage = RunRtconf(dir, "check -", "\x01\x02");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_NE(garbage.err.find("rtconf: standard input: not valid JSON"), std::string::npos)
      << garbage.err;
}

// RT2 holds no TCP settings, fail points or float types, and an address only as a number:
// write names each loss and writes nothing unless forced.
TEST(RtconfTest, WriteToRt2RefusesWhatTheFormatCannotHold) {
  TempDir dir;
  Json plant = SoundPlant();
  plant["Commands"][0]["FailPoint"] = 7;
  const std::string path = dir.File("plant.rt2");
  const Result r = RunRtconf(dir, "write '" + path + "'", plant.dump());
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "rtconf: " + path + ": ";
  EXPECT_EQ(r.err, prefix + "IPAddress: \"127.0.0.1\" is stored as \"\" in an RT2 file\n" + prefix +
                       "Protocol: 0 is stored as 1 in an RT2 file\n" + prefix +
                       "row 0, Address: \"127.0.0.1\" is stored as \"127\" in an RT2 file\n" +
                       prefix + "row 0, FailPoint: 7 is stored as 0 in an RT2 file\n" + prefix +
                       "not written, the file's format cannot hold every value (--force writes "
                       "it as it is)\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  const Result forced = RunRtconf(dir, "write --force '" + path + "'", plant.dump());
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(std::filesystem::file_size(path), 22u + 999u * 23u + 40u);  // Register "1", fillers

  // A serial plant fits, SlaveID 0 of the window's serial commands included.
  Json serial = SoundPlant();
  serial["Protocol"] = "RTU";
  serial["IPAddress"] = "";
  serial["Commands"][0]["Address"] = "7";
  serial["Commands"][0]["SlaveID"] = 0;
  const std::string serial_path = dir.File("serial.RT2");
  const Result fits = RunRtconf(dir, "write '" + serial_path + "'", serial.dump());
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.err, "");
  MODBUSConf back;
  back.Load(serial_path);
  EXPECT_EQ(back.Commands[0].Address, "7");
  EXPECT_EQ(back.Protocol, 1);
}

// Every list field takes its index, the name the window's list shows, and for Function the
// change log's name; --names prints the list's names and json without it the indexes.
TEST(RtconfTest, ListFieldsByNameBothWays) {
  TempDir dir;
  const std::string path = dir.File("named.rt3");
  const Result w = RunRtconf(dir, "write '" + path + "'", R"({
    "Protocol": "ASCII", "ComPort": 2, "BaudIndex": "62500", "DataBitsIndex": "7",
    "StopBitsIndex": "2", "ParityIndex": "Space",
    "Commands": [
      {"Address": "3", "Function": "3 - Read Holding Register as float", "Count": 2,
       "DatabasePoint": 10, "FloatType": "CDBA", "Register": "1"},
      {"Address": "3", "Function": "Preset Multiple Registers from Alarm Status", "Count": 1,
       "DatabasePoint": 20, "Register": "1"}]})");
  ASSERT_EQ(w.status, 0) << w.err;
  MODBUSConf conf;
  conf.Load(path);
  EXPECT_EQ(conf.Protocol, 2);
  EXPECT_EQ(conf.BaudIndex, 6);
  EXPECT_EQ(conf.DataBitsIndex, 0);
  EXPECT_EQ(conf.StopBitsIndex, 1);
  EXPECT_EQ(conf.ParityIndex, 4);
  EXPECT_EQ(conf.Commands[0].Function, 7);
  EXPECT_EQ(conf.Commands[0].FloatType, 7);
  EXPECT_EQ(conf.Commands[1].Function, 11);

  const Json named = Json::parse(RunRtconf(dir, "json --names '" + path + "'").out);
  EXPECT_EQ(named["Protocol"], "ASCII");
  EXPECT_EQ(named["BaudIndex"], "62500");
  EXPECT_EQ(named["DataBitsIndex"], "7");
  EXPECT_EQ(named["StopBitsIndex"], "2");
  EXPECT_EQ(named["ParityIndex"], "Space");
  EXPECT_EQ(named["Commands"][0]["Function"], "3 - Read Holding Register as float");
  EXPECT_EQ(named["Commands"][0]["FloatType"], "CDBA");
  EXPECT_EQ(named["Commands"][1]["Function"], "16 - Preset Multiple Registers from Alarm Status");
  EXPECT_EQ(named["Commands"][999]["Function"], -1);  // a filler row names no kind
  const Json plain = Json::parse(RunRtconf(dir, "json '" + path + "'").out);
  EXPECT_EQ(plain["BaudIndex"], 6);
  EXPECT_EQ(plain["Commands"][0]["FloatType"], 7);
}

// The example plant in the compact named form: a line per setting and per command, and
// written back it is the same file byte for byte.
TEST(RtconfTest, CompactNamedFormOfTheExamplePlantWritesBackIdentical) {
  TempDir dir;
  const auto example = ReadFile(EXAMPLE_PLANT);
  const std::string path = dir.File("plant.rt3");
  const Result w = RunRtconf(dir, "write '" + path + "'", AsText(example));
  ASSERT_EQ(w.status, 0) << w.err;
  const Result compact = RunRtconf(dir, "json --compact --names '" + path + "'");
  ASSERT_EQ(compact.status, 0) << compact.err;
  const auto lines = std::count(compact.out.begin(), compact.out.end(), '\n');
  EXPECT_EQ(lines, 13 + 7 + 4) << compact.out;  // braces and Commands' brackets
  EXPECT_NE(compact.out.find("\n    {\"Row\": 2, \"Address\": \"127.0.0.1\", \"SlaveID\": 1, "
                             "\"Function\": \"3 - Read Holding Register as float\", \"Count\": 1, "
                             "\"DatabasePoint\": 111, \"FailPoint\": 121, \"FloatType\": \"CDAB\", "
                             "\"RegisterIsHex\": 0, \"Register\": \"13\"},\n"),
            std::string::npos)
      << compact.out;
  EXPECT_NE(compact.out.find("\n  \"BaudIndex\": \"9600\",\n"), std::string::npos);
  const std::string copy = dir.File("copy.rt3");
  const Result back = RunRtconf(dir, "write '" + copy + "'", compact.out);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "");
  EXPECT_TRUE(ReadFile(copy) == ReadFile(path));
}

// Used rows go to rows 0 upward in row order, as the window saves them; write says which
// moved. Unused rows given in the JSON are filler records.
TEST(RtconfTest, WriteKeepsUsedRowsTogetherAsTheWindowDoes) {
  TempDir dir;
  const std::string path = dir.File("gaps.rt3");
  const Result w = RunRtconf(dir, "write '" + path + "'", R"({"Protocol": 0, "Commands": [
    {"Row": 5, "Address": "10.0.0.5", "Function": 2, "Count": 1, "DatabasePoint": 50, "Register": "5"},
    {"Row": 0, "Address": "10.0.0.1", "Function": 2, "Count": 1, "DatabasePoint": 0, "Register": "9"},
    {"Row": 2, "Address": "10.0.0.2", "Function": 2, "Count": 1, "DatabasePoint": 20, "Register": "2"}]})");
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err, "rtconf: " + path +
                       ": row 2 is written as row 0 (the window keeps the used rows together "
                       "from row 0)\nrtconf: " +
                       path +
                       ": row 5 is written as row 1 (the window keeps the used rows together "
                       "from row 0)\n");
  MODBUSConf conf;
  conf.Load(path);
  EXPECT_EQ(conf.Commands[0].DatabasePoint, 20);
  EXPECT_EQ(conf.Commands[1].DatabasePoint, 50);
  for (int row = 2; row < MODBUSConf::kCommandRows; ++row) {
    EXPECT_EQ(conf.Commands[static_cast<std::size_t>(row)], MOD_COMMAND::FillerRecord()) << row;
  }
}

TEST(RtconfTest, DiffPrintsChangeLinesNamingTheNewFile) {
  TempDir dir;
  const std::string old_path = dir.File("old.rt3");
  const std::string new_path = dir.File("new.json");
  Json plant = SoundPlant();
  ASSERT_EQ(RunRtconf(dir, "write '" + old_path + "'", plant.dump()).status, 0);
  plant["ScanInterval"] = 250;
  plant["Commands"][0]["Count"] = 3;
  const std::string text = plant.dump();
  WriteFile(new_path, {text.begin(), text.end()});
  const Result r = RunRtconf(dir, "diff '" + old_path + "' '" + new_path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, new_path + " ScanInterval changed from 500 to 250\n" + new_path +
                       " [0] Count changed from 2 to 3\n");
  const Result as = RunRtconf(dir, "diff --as C:/plant.RT3 '" + old_path + "' '" + old_path + "'");
  EXPECT_EQ(as.status, 0);
  EXPECT_EQ(as.out, "");
  const Result named =
      RunRtconf(dir, "diff --as C:/plant.RT3 '" + old_path + "' '" + new_path + "'");
  EXPECT_EQ(named.out,
            "C:/plant.RT3 ScanInterval changed from 500 to 250\nC:/plant.RT3 [0] Count "
            "changed from 2 to 3\n");
  // A damaged side is an error naming it; git's /dev/null for a missing side is no file.
  const std::string cut = dir.File("cut.rt3");
  WriteFile(cut, CutPlant());
  const Result damaged = RunRtconf(dir, "diff '" + old_path + "' '" + cut + "'");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("rtconf: " + cut + ": unexpected end of file"), std::string::npos)
      << damaged.err;
  EXPECT_EQ(damaged.out, "");
  const Result added = RunRtconf(dir, "diff /dev/null '" + new_path + "'");
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.out, "");
}

// The git set-up of the README: `git diff` of a committed .rt3 prints the change-log lines
// through the diff driver, and the compact named JSON through textconv.
TEST(RtconfTest, GitDiffDriverAndTextconv) {
  TempDir dir;
  const std::string repo = dir.File("repo");
  const std::string rtconf = RTCONF_PATH;
  const std::string git = "git -C '" + repo + "' ";
  std::filesystem::create_directory(repo);
  const Json plant = SoundPlant();
  ASSERT_EQ(RunRtconf(dir, "write '" + repo + "/plant.rt3'", plant.dump()).status, 0);
  const std::string attributes = "*.rt3 diff=rt3\n";
  WriteFile(repo + "/.gitattributes", {attributes.begin(), attributes.end()});
  ASSERT_EQ(RunRtconf(dir, "help fields >/dev/null && " + git + "init -q && " + git +
                               "-c user.name=t -c user.email=t@t add . && " + git +
                               "-c user.name=t -c user.email=t@t commit -qm plant")
                .status,
            0);
  Json changed = plant;
  changed["Commands"][0]["Register"] = "7";
  ASSERT_EQ(RunRtconf(dir, "write '" + repo + "/plant.rt3'", changed.dump()).status, 0);

  const std::string driver = "f() { '" + rtconf + "' diff --as \"$1\" \"$2\" \"$5\"; }; f";
  const Result lines = RunRtconf(
      dir, "help fields >/dev/null && " + git + "-c diff.rt3.command='" + driver + "' diff");
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out, "plant.rt3 [0] Register changed from 1 to 7\n");

  const Result text = RunRtconf(dir, "help fields >/dev/null && " + git + "-c diff.rt3.textconv='" +
                                         rtconf + " json --compact --names' diff --no-color");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\n-    {\"Row\": 0, \"Address\": \"127.0.0.1\""), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\"Register\": \"7\"}\n"), std::string::npos) << text.out;
}

// Every member json prints is documented by help fields.
TEST(RtconfTest, HelpFieldsDocumentsEveryMember) {
  TempDir dir;
  WriteFile(dir.File("plant.rt3"), PlantFile(false, "40"));
  const Json json = Json::parse(RunRtconf(dir, "json '" + dir.File("plant.rt3") + "'").out);
  const Result help = RunRtconf(dir, "help fields");
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> members{"Row"};
  for (const auto& item : json.items()) members.push_back(item.key());
  for (const auto& item : json["Commands"][0].items()) members.push_back(item.key());
  for (const std::string& member : members) {
    if (member == "Commands") continue;
    EXPECT_NE(help.out.find("\n  " + member + " "), std::string::npos) << member;
  }
  EXPECT_NE(help.out.find("6 \"62500\""), std::string::npos);
  EXPECT_NE(help.out.find("13 \"3 - Read Holding Register as string\""), std::string::npos);
}

struct UsageCase {
  const char* name;
  const char* args;
  int status;
};

class RtconfUsageTest : public ::testing::TestWithParam<UsageCase> {};

// 0 done, 1 failed, 2 wrong usage.
TEST_P(RtconfUsageTest, ExitStatus) {
  TempDir dir;
  WriteFile(dir.File("plant.rt3"), PlantFile(false, "40"));
  const Result r = RunRtconf(dir, std::string(GetParam().args));
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RtconfUsageTest,
    ::testing::Values(UsageCase{"NoSubcommand", "", 2}, UsageCase{"UnknownSubcommand", "frob", 2},
                      UsageCase{"MissingFile", "json", 2},
                      UsageCase{"UnknownOption", "json --bogus x.rt3", 2},
                      UsageCase{"DiffOneFile", "diff x.rt3", 2},
                      UsageCase{"HelpWithoutTopic", "help", 2},
                      UsageCase{"HelpUnknownTopic", "help nothing", 2},
                      UsageCase{"HelpOption", "--help", 0}, UsageCase{"JsonHelp", "json --help", 0},
                      UsageCase{"MissingFileFails", "show missing.rt3", 1},
                      UsageCase{"MapWithoutAction", "map", 2},
                      UsageCase{"MapShowWithArgument", "map show x.cfg", 2},
                      UsageCase{"MapWriteTwoPaths", "map write a.cfg b.cfg", 2},
                      UsageCase{"MapShowWithoutRegistry", "map show", 1}),
    config_test::CaseName());

// ---------------------------------------------------------------------------------------
// Legacy imports that stop, texts that are not UTF-8, members left out, check's warnings,
// test on rows it does not read, and the limit on standard input

struct LegacyStopCase {
  const char* name;
  std::string text;
  const char* message;  // the import's, after "FILE: "
  int rows_read;        // commands the import took before it stopped
};

std::string ManyCommandLines(int lines) {
  std::string text = "C1,9600,8,N,1\n";
  for (int i = 0; i < lines; ++i) {
    text += "1,3," + std::to_string(i + 1) + ",1," + std::to_string(100 + i) + "\n";
  }
  return text;
}

class RtconfLegacyStopTest : public ::testing::TestWithParam<LegacyStopCase> {};

// json and diff of a legacy file that the import stops on fail with the import's message,
// and nothing on standard output; --partial prints what was read, the message still told.
TEST_P(RtconfLegacyStopTest, JsonAndDiffFailWithTheImportsMessage) {
  const LegacyStopCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("old.rtu");
  WriteFile(path, {c.text.begin(), c.text.end()});
  const std::string line = "rtconf: " + path + ": " + c.message;

  const Result json = RunRtconf(dir, "json '" + path + "'");
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, line + " (--partial takes what was read)\n");

  const Result diff = RunRtconf(dir, "diff '" + path + "' '" + path + "'");
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(diff.out, "");
  EXPECT_NE(diff.err.find(line), std::string::npos) << diff.err;

  const Result partial = RunRtconf(dir, "json --partial --compact '" + path + "'");
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(partial.err, line + "\n");
  const Json read = Json::parse(partial.out);
  EXPECT_EQ(static_cast<int>(read["Commands"].size()), c.rows_read);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RtconfLegacyStopTest,
    ::testing::Values(LegacyStopCase{"BadBlock",
                                     "C1,9600,8,N,1\n1,3,40,2,100\n1,3,4x\n1,3,50,2,300\n",
                                     "Import Error: Bad block at line 3", 1},
                      // Code 22 runs in the driver, but the window's import takes no kind for it.
                      LegacyStopCase{"FunctionCode22",
                                     "C1,9600,8,N,1\n1,3,40,2,100\n2,22,1,1,200\n",
                                     "Import Error: Unsupported function 22 at line 3", 1},
                      LegacyStopCase{"MoreCommandsThanAFileKeeps", ManyCommandLines(1005),
                                     "1005 commands: the window saves the first 1000 only", 1000}),
    config_test::CaseName());

// A text byte that is not UTF-8 (0xB0, a degree sign in a Windows code page) comes back
// from json | write byte for byte, in the full and the compact form; json shows it as
// U+FFFD with the text's bytes beside it.
TEST(RtconfTest, TextsThatAreNotUtf8SurviveJsonThenWrite) {
  TempDir dir;
  const auto original = PlantFile(false, "40\xB0");
  const std::string source = dir.File("source.rt3");
  WriteFile(source, original);
  for (const char* form : {"", "--compact "}) {
    SCOPED_TRACE(form);
    const Result json = RunRtconf(dir, std::string("json ") + form + "'" + source + "'");
    ASSERT_EQ(json.status, 0) << json.err;
    const Json parsed = Json::parse(json.out);
    EXPECT_EQ(parsed["Commands"][0]["Register"], "40\xEF\xBF\xBD");
    EXPECT_EQ(parsed["Commands"][0]["RegisterBytes"], "3430B0");
    EXPECT_FALSE(parsed["Commands"][0].contains("AddressBytes"));
    const std::string copy = dir.File("copy.rt3");
    const Result write = RunRtconf(dir, "write '" + copy + "'", json.out);
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_TRUE(ReadFile(copy) == original);
    const Result same = RunRtconf(dir, "diff '" + source + "' '" + copy + "'");
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
  }

  // Every text takes its bytes from its bytes member; json gives them back the same way.
  const std::string path = dir.File("bytes.rt3");
  const Result w = RunRtconf(dir, "write --force '" + path + "'", R"({"Protocol": 0,
    "IPAddressBytes": "3130B1", "Commands": [{"AddressBytes": "31302E302E302E35FF",
    "Function": 2, "Count": 1, "DatabasePoint": 5, "Register": "7", "RegisterBytes": "37"}]})");
  ASSERT_EQ(w.status, 0) << w.err;
  MODBUSConf conf;
  conf.Load(path);
  EXPECT_EQ(conf.IPAddress, "10\xB1");
  EXPECT_EQ(conf.Commands[0].Address, "10.0.0.5\xFF");
  EXPECT_EQ(conf.Commands[0].Register, "7");
  const Json back = Json::parse(RunRtconf(dir, "json '" + path + "'").out);
  EXPECT_EQ(back["IPAddressBytes"], "3130B1");
  EXPECT_EQ(back["Commands"][0]["AddressBytes"], "31302E302E302E35FF");
}

// A serial configuration that names only its protocol, port and one command gets the line
// settings of File -> New in the window (9600 baud, 8 data bits, 1 stop bit, no parity),
// which check passes, and help fields says so.
TEST(RtconfTest, MissingSettingsTakeTheWindowsNewValues) {
  TempDir dir;
  const std::string path = dir.File("serial.rt3");
  const Result w = RunRtconf(dir, "write '" + path + "'", R"({"Protocol": "RTU", "ComPort": 3,
    "Commands": [{"Address": "7", "Function": 2, "Count": 4, "DatabasePoint": 100,
                  "Register": "1"}]})");
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err, "");
  MODBUSConf conf;
  conf.Load(path);
  EXPECT_EQ(conf.Protocol, 1);
  EXPECT_EQ(conf.ComPort, 3);
  EXPECT_EQ(BaudRateAt(conf.BaudIndex), 9600);
  EXPECT_EQ(DataBitsAt(conf.DataBitsIndex), 8);
  EXPECT_EQ(StopBitsAt(conf.StopBitsIndex), 1);
  EXPECT_EQ(ParityNameAt(conf.ParityIndex), "None");
  EXPECT_EQ(conf.NetworkPort, 502);
  const Result check = RunRtconf(dir, "check --strict '" + path + "'");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "");

  // Without a protocol the configuration is Modbus RTU, as in a new window.
  const Result bare = RunRtconf(dir, "json --compact -", R"({"Commands": []})");
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(Json::parse(bare.out)["Protocol"], 1);
  const std::string help = RunRtconf(dir, "help fields").out;
  EXPECT_NE(help.find("File -> New"), std::string::npos);
  EXPECT_NE(help.find("BaudIndex " + std::to_string(conf.BaudIndex) + ","), std::string::npos)
      << help;
}

// The sound plant with `patch` merged in, its Commands merged row by row (a row beyond the
// plant's is added), where a merge patch would replace the whole array.
Json PatchedPlant(const char* patch) {
  Json plant = SoundPlant();
  Json changes = Json::parse(patch);
  if (changes.contains("Commands")) {
    Json& rows = plant["Commands"];
    for (std::size_t i = 0; i < changes["Commands"].size(); ++i) {
      if (i == rows.size()) rows.push_back(Json::object());
      rows[i].merge_patch(changes["Commands"][i]);
    }
    changes.erase("Commands");
  }
  plant.merge_patch(changes);
  return plant;
}

struct WarningCase {
  const char* name;
  const char* patch;  // merged into the sound plant
  const char* line;   // what check prints after "FILE: warning: "
};

class RtconfWarningTest : public ::testing::TestWithParam<WarningCase> {};

// check passes what the driver or the line will refuse, or what is very likely a mistake,
// with a warning; the exit status stays 0 unless --strict.
TEST_P(RtconfWarningTest, CheckWarnsAndFailsOnlyWhenStrict) {
  const WarningCase& c = GetParam();
  TempDir dir;
  const Json plant = PatchedPlant(c.patch);
  const Result check = RunRtconf(dir, "check -", plant.dump());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "standard input: warning: " + std::string(c.line) + "\n");
  const Result strict = RunRtconf(dir, "check --strict -", plant.dump());
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.out, check.out);
}

INSTANTIATE_TEST_SUITE_P(
    Warnings, RtconfWarningTest,
    ::testing::Values(
        WarningCase{"RtuWithSevenDataBits",
                    R"({"Protocol": 1, "ComPort": 4, "DataBitsIndex": 0,
                        "Commands": [{"Address": "7"}]})",
                    "DataBitsIndex: Modbus RTU sends 8 data bits: the driver cannot open COM4 "
                    "with 7 (only a virtual COM port takes them)"},
        WarningCase{"AsciiWithMarkParity",
                    R"({"Protocol": 2, "ComPort": 2, "ParityIndex": 3,
                        "Commands": [{"Address": "7"}]})",
                    "ParityIndex: parity Mark: the driver cannot open COM2 with it (None, Odd "
                    "or Even only)"},
        WarningCase{"HoldingRegisterIn4xxxxStyle", R"({"Commands": [{"Register": "40001"}]})",
                    "row 0, Register: Register 40001 looks like the 4xxxx numbering of a device "
                    "manual for holding register 1; the function names the holding registers "
                    "already, so register 40001 is asked for"},
        WarningCase{"InputRegisterIn3xxxxStyle",
                    R"({"Commands": [{"Function": 3, "Register": "30012"}]})",
                    "row 0, Register: Register 30012 looks like the 3xxxx numbering of a device "
                    "manual for input register 12; the function names the input registers "
                    "already, so register 30012 is asked for"},
        // Floats: two registers per point, so 4 floats are points 100 to 103.
        WarningCase{"RowsClaimingTheSamePoints",
                    R"({"Commands": [{"Function": 7, "Count": 4},
                        {"Address": "127.0.0.1", "SlaveID": 1, "Function": 5, "Count": 2,
                         "DatabasePoint": 103, "Register": "9"}]})",
                    "row 1, DatabasePoint: points 103 to 104 overlap row 0's points 100 to 103: "
                    "the driver claims each point for one row (\"Point 103: ownership "
                    "conflict\")"},
        WarningCase{"FailPointAmongTheRowsPoints", R"({"FailPoint": 101})",
                    "FailPoint: FailPoint 101 is one of row 0's points 100 to 101: a failure "
                    "writes 1.0 over its value"},
        // What json printed before it gave a text's bytes: the byte is lost already.
        WarningCase{"ReplacementCharacterInRegister", R"({"Commands": [{"Register": "40\uFFFD"}]})",
                    "row 0, Register: Register \"40\xEF\xBF\xBD\" holds U+FFFD, the mark of a "
                    "byte lost to a text conversion (rtconf json gives a text's bytes in "
                    "RegisterBytes)"},
        WarningCase{"RowFailPointAmongItsPoints", R"({"Commands": [{"FailPoint": 100}]})",
                    "row 0, FailPoint: FailPoint 100 is one of row 0's points 100 to 101: a "
                    "failure writes 1.0 over its value"}),
    config_test::CaseName());

// A virtual COM port opens no line: RTU with 7 data bits on it is no warning, while the
// same settings on a port the map does not name are.
TEST(RtconfTest, SevenDataBitsPassOnAVirtualComPort) {
  TempDir dir;
  // The map's path is the configuration path cut at its first dot: a folder without one.
  std::string folder = "/tmp/rtconf_virtual_XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ::setenv("TREVALO_REGISTRY", (folder + "/registry.reg").c_str(), 1);
  const Result map = RunRtconf(dir, "map write '" + folder + "/ombrisk.cfg'",
                               R"([{"com": 4, "port": 1502, "address": "127.0.0.1"}])");
  EXPECT_EQ(map.status, 0) << map.err;
  Json plant = PatchedPlant(
      R"({"Protocol": 1, "ComPort": 4, "DataBitsIndex": 0, "Commands": [{"Address": "7"}]})");
  const Result on_map = RunRtconf(dir, "check --strict -", plant.dump());
  EXPECT_EQ(on_map.status, 0) << on_map.out << on_map.err;
  EXPECT_EQ(on_map.out, "");
  plant["ComPort"] = 5;
  const Result off_map = RunRtconf(dir, "check --strict -", plant.dump());
  EXPECT_EQ(off_map.status, 1);
  EXPECT_NE(off_map.out.find("cannot open COM5 with 7"), std::string::npos) << off_map.out;
  std::filesystem::remove_all(folder);
}

struct NotReadCase {
  const char* name;
  int function;
};

class RtconfTestNotReadTest : public ::testing::TestWithParam<NotReadCase> {};

// test on a row the window's TEST does not read says so and fails, printing no values; it
// opens no connection (a listener on the row's port sees none).
TEST_P(RtconfTestNotReadTest, RowThatIsNoReadFails) {
  TempDir dir;
  Json plant = SoundPlant();
  plant["Commands"][0]["Function"] = GetParam().function;
  plant["Commands"][0]["Count"] = 1;
  const std::string path = dir.File("plant.json");
  const std::string text = plant.dump();
  WriteFile(path, {text.begin(), text.end()});
  const Result r = RunRtconf(dir, "test '" + path + "' 0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rtconf: " + path +
                       ": row 0: " + std::string(FindFunctionKind(GetParam().function)->log_name) +
                       " is not a read: the test reads Function 0, 1, 2, 3, 7 only\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtconfTestNotReadTest,
                         ::testing::Values(NotReadCase{"ForceSingleCoil", 4},
                                           NotReadCase{"PresetMultipleRegisters", 6},
                                           NotReadCase{"PresetFromAlarmStatus", 11},
                                           NotReadCase{"ReadHoldingSignedInt", 12}),
                         config_test::CaseName());

// Runs the tool with standard input on `input`, an open file shared with it: afterwards
// the file's offset tells how much the tool read.
Result RunWithInputFile(const TempDir& dir, const std::vector<std::string>& args, int input) {
  std::vector<std::string> argv{RTCONF_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.File("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.File("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, RTCONF_PATH, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Result result;
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return result;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = AsText(ReadFile(dir.File("stdout")));
  result.err = AsText(ReadFile(dir.File("stderr")));
  return result;
}

// Standard input is read up to the largest file the tool reads and one byte beyond; more is
// refused with a message, nothing written. Input of exactly the limit is read and judged.
TEST(RtconfTest, StandardInputHasALimit) {
  TempDir dir;
  constexpr off_t kLimit = off_t{64} << 20;  // as a file's limit
  const std::string target = dir.File("target.rt3");
  const std::string refused = "rtconf: standard input: more than " + std::to_string(kLimit) +
                              " bytes, the most rtconf reads (as for a file): nothing done\n";
  const std::string not_json = "rtconf: " + target + ": not valid JSON";
  const struct {
    std::vector<std::string> args;
    off_t size;
    off_t read;
    const char* error;
  } cases[] = {
      {{"write", target}, 4 * kLimit, kLimit + 1, refused.c_str()},
      {{"json", "-"}, kLimit + 1, kLimit + 1, refused.c_str()},
      {{"check", "-"}, 2 * kLimit, kLimit + 1, refused.c_str()},
      {{"write", target}, kLimit, kLimit, not_json.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " of " + std::to_string(c.size));
    // A sparse file of zeros: it takes no disk.
    const std::string input_path = dir.File("input");
    const int input = ::open(input_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(input, 0);
    ASSERT_EQ(::ftruncate(input, c.size), 0);
    const Result r = RunWithInputFile(dir, c.args, input);
    EXPECT_EQ(::lseek(input, 0, SEEK_CUR), c.read);
    ::close(input);
    ::unlink(input_path.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The test reads the rows the window's TEST reads, --hex beside each value the registers as
// the device sent them (a float's two before its byte order is applied); a row it does not
// read sends nothing to the device.
TEST(RtconfTest, TestReadsWithRegistersInHexAndSendsNothingForOtherRows) {
  TempDir dir;
  const std::string log = dir.File("device.log");
  const auto device = test_support::StartDriverDevice(
      "tcp", "127.0.0.1:0", log, {"--holding", "0:0x1234,0xBEEF", "--holding", "20:0,0x4148"});
  Json plant = SoundPlant();
  plant["NetworkPort"] = device.port;
  plant["Commands"][0]["Count"] = 2;
  plant["Commands"].push_back({{"Address", "127.0.0.1"},
                               {"SlaveID", 1},
                               {"Function", 7},
                               {"Count", 1},
                               {"DatabasePoint", 110},
                               {"FloatType", "CDAB"},
                               {"Register", "21"}});
  plant["Commands"].push_back({{"Address", "127.0.0.1"},
                               {"SlaveID", 1},
                               {"Function", 5},
                               {"Count", 1},
                               {"DatabasePoint", 120},
                               {"Register", "5"}});
  const std::string path = dir.File("plant.json");
  const std::string text = plant.dump();
  WriteFile(path, {text.begin(), text.end()});

  const struct {
    int row;
    const char* json;
    std::vector<std::string> cells;  // register, value, hex of each line in the text form
  } cases[] = {
      {0,
       R"([{"register":1,"value":4660,"hex":"1234"},{"register":2,"value":48879,"hex":"BEEF"}])",
       {"1", "4660", "1234", "2", "48879", "BEEF"}},
      {1, R"([{"register":21,"value":12.5,"hex":"0000 4148"}])", {"21", "12.5000", "0000", "4148"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const Result json = RunRtconf(dir, "test --json --hex '" + path + "' " + std::to_string(c.row));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, std::string(c.json) + "\n");
    const Result shown = RunRtconf(dir, "test --hex '" + path + "' " + std::to_string(c.row));
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::size_t body = shown.out.find("Register  Value");
    ASSERT_NE(body, std::string::npos) << shown.out;
    std::istringstream lines(shown.out.substr(shown.out.find('\n', body) + 1));
    std::vector<std::string> cells{std::istream_iterator<std::string>(lines), {}};
    EXPECT_EQ(cells, c.cells) << shown.out;
  }

  const auto requests = ReadFile(log).size();
  const Result write_row = RunRtconf(dir, "test --hex '" + path + "' 2");
  EXPECT_EQ(write_row.status, 1);
  EXPECT_EQ(write_row.out, "");
  EXPECT_NE(write_row.err.find("row 2: Preset Single Register is not a read"), std::string::npos)
      << write_row.err;
  EXPECT_EQ(ReadFile(log).size(), requests);
}

}  // namespace
