// The Ombrisk map: reading the .vct file, deriving its path from the registry, and the
// lookup of a serial port name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/com2tcp_conf.h"
#include "config/virtual_com_lookup.h"
#include "tests/protocol/protocol_test_support.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"

namespace {

using protocol_test::RunDir;
using protocol_test::VctBytes;
using protocol_test::VctEntry;
using protocol_test::WriteConfigPathRegistry;
using test_support::NewSystemMessages;
using test_support::WriteFile;

// Each posted failure starts with one of these texts and goes on to name the file or registry
// value it concerns.
constexpr const char* kRegistryMissing = "Virtual COM to TCP: Registry key missing";
constexpr const char* kErrOpening = "Virtual COM to TCP: Err opening config file";
constexpr const char* kErrorReading = "Virtual COM to TCP: Error reading file";

std::string MapPath(const std::string& name) {
  return (RunDir() / name).string();
}

// Row 1 is stored in the UTF-16LE form yet must read back as plain text, and row 254 is a padding
// row with an empty address.
TEST(ReadMap, ReadsHeaderAndAll255Entries) {
  std::vector<uint8_t> bytes = VctBytes({{5, 1100, "10.0.0.5"}, {7, 502, "10.0.0.7", true}}, 255);
  bytes.insert(bytes.end(), {1, 2, 3});  // behind entry 255: ignored
  WriteFile(MapPath("full.vct"), bytes);
  CCom2TcpConf map;
  ASSERT_TRUE(map.ReadMap(MapPath("full.vct")));
  EXPECT_EQ(map.FirstHeaderValue, 7);
  EXPECT_EQ(map.SecondHeaderValue, -3);
  EXPECT_EQ(map.ComNumber[0], 5);
  EXPECT_EQ(map.TcpPort[0], 1100);
  EXPECT_EQ(map.TcpAddress[0], "10.0.0.5");
  EXPECT_EQ(map.TcpAddress[1], "10.0.0.7");
  // The second integer after the baud value is the row index that VctBytes writes.
  EXPECT_EQ(map.FurtherIntegers[1][254], 254);
  EXPECT_EQ(map.FurtherTexts[2][254], "column three");
  EXPECT_EQ(map.TcpAddress[254], "");
}

// One damaged .vct file: either cut to a byte count or written with fewer rows than the reader
// expects.
struct DamagedMapCase {
  const char* name;
  std::optional<std::size_t> cut_to;  // keep this many bytes of a 255-entry file
  int entry_count;
  int rows_read;  // leading rows that take the file's values before the failure
};

class ReadMapDamagedTest : public ::testing::TestWithParam<DamagedMapCase> {};

TEST_P(ReadMapDamagedTest, FailsAndKeepsRowsReadBefore) {
  const DamagedMapCase& c = GetParam();
  std::vector<VctEntry> entries;
  for (int i = 0; i < 255; ++i) entries.push_back({i + 1, 2000 + i, "10.1.1." + std::to_string(i)});
  std::vector<uint8_t> bytes = VctBytes(entries, c.entry_count);
  if (c.cut_to) bytes.resize(*c.cut_to);
  WriteFile(MapPath("damaged.vct"), bytes);

  CCom2TcpConf map;
  // Filling the ports with -7 shows which rows the failed read overwrote and which it never
  // reached.
  map.TcpPort.fill(-7);
  EXPECT_FALSE(map.ReadMap(MapPath("damaged.vct")));
  for (int i = 0; i < c.rows_read; ++i) {
    ASSERT_EQ(map.TcpPort[i], 2000 + i) << i;
  }
  // The row the file ends in is partly read; the rows behind it keep their old values.
  for (int i = c.rows_read + 1; i < 255; ++i) {
    ASSERT_EQ(map.TcpPort[i], -7) << i;
  }
  EXPECT_EQ(map.TcpAddress[254], "0.0.0.0");
}

// HeaderCut stops inside the two header integers and Empty has no bytes, so no row is read;
// Only254Entries reads rows 0 to 253 and then runs out.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadMapDamagedTest,
    ::testing::Values(DamagedMapCase{"Only254Entries", std::nullopt, 254, 254},
                      DamagedMapCase{"HeaderCut", std::size_t{6}, 255, 0},
                      DamagedMapCase{"Empty", std::size_t{0}, 255, 0},
                      // The first address "10.1.1.0" states 8 characters; only 3 are there.
                      DamagedMapCase{"TextRunsPastEnd", std::size_t{8 + 8 + 1 + 3}, 255, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An empty path, a missing file and a folder all fail, and the map keeps its default first
// address.
TEST(ReadMap, NoPathOrNoFileFails) {
  CCom2TcpConf map;
  EXPECT_FALSE(map.ReadMap(""));
  EXPECT_FALSE(map.ReadMap(MapPath("no-such.vct")));
  EXPECT_FALSE(map.ReadMap(RunDir().string()));
  EXPECT_EQ(map.TcpAddress[0], "0.0.0.0");
}

struct MapPathCase {
  const char* name;
  std::string config_path;  // "@" stands for this run's folder
  std::string expected_map_path;
  const char* expected_message;  // nullptr: the map loads
};

// Only a leading "@" is replaced; other paths pass through unchanged.
std::string InRunDir(std::string path) {
  if (path.starts_with("@")) path.replace(0, 1, RunDir().string());
  return path;
}

class LoadVirtualComMapTest : public ::testing::TestWithParam<MapPathCase> {};

// Both maps are rewritten for every case, and the first NewSystemMessages call drops messages left
// by earlier tests so only this load's messages are counted.
TEST_P(LoadVirtualComMapTest, DerivesMapPathAndReportsFailures) {
  const MapPathCase& c = GetParam();
  std::filesystem::create_directories(RunDir() / "ombrisk");
  WriteFile(RunDir() / "ombrisk" / "Map.vct", VctBytes({{3, 1100, "127.0.0.1"}}));
  WriteFile(RunDir() / "ombrisk" / "Short.vct", VctBytes({{3, 1100, "127.0.0.1"}}, 254));
  WriteConfigPathRegistry(InRunDir(c.config_path));
  NewSystemMessages();

  VirtualComLookup lookup(protocol_test::PostText);
  EXPECT_EQ(lookup.LoadVirtualComMap(), c.expected_message == nullptr);
  EXPECT_EQ(lookup.MapFilePath, InRunDir(c.expected_map_path));
  const std::vector<std::string> messages = NewSystemMessages();
  if (c.expected_message == nullptr) {
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(lookup.VirtualComMap.ComNumber[0], 3);
  } else {
    // The Part's text first, then what it concerns: the map file, or the registry value.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(c.expected_message)) << messages[0];
    // An empty expected map path means the registry value itself was refused, so the message must
    // name ConfigPath instead.
    const std::string concerns =
        c.expected_map_path.empty() ? "ConfigPath" : InRunDir(c.expected_map_path);
    EXPECT_NE(messages[0].find(concerns), std::string::npos) << messages[0];
  }
}

// The map path replaces everything from the first dot of the config path with .vct, e.g.
// C:\Drv.1\Map.cfg gives C:\Drv.vct, and is appended when there is no dot; the Windows paths fail
// only because no such file exists.
INSTANTIATE_TEST_SUITE_P(
    ConfigPaths, LoadVirtualComMapTest,
    ::testing::Values(
        MapPathCase{"WindowsPath", "C:\\Drv\\Map.cfg", "C:\\Drv\\Map.vct", kErrOpening},
        MapPathCase{"DotInFolderName", "C:\\Drv.1\\Map.cfg", "C:\\Drv.vct", kErrOpening},
        MapPathCase{"NoDot", "C:\\Drv\\Map", "C:\\Drv\\Map.vct", kErrOpening},
        MapPathCase{"LinuxPath", "@/ombrisk/Map.cfg", "@/ombrisk/Map.vct", nullptr},
        MapPathCase{"Only254Entries", "@/ombrisk/Short.cfg", "@/ombrisk/Short.vct", kErrorReading},
        // 254 characters and the zero fill the 255-byte buffer; one more does not fit.
        MapPathCase{"LongestPath", std::string(250, 'x') + ".cfg", std::string(250, 'x') + ".vct",
                    kErrOpening},
        MapPathCase{"PathTooLong", std::string(251, 'x') + ".cfg", "", kRegistryMissing}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Covers both a missing registry file and a file whose key lacks ConfigPath; all three failing
// calls together leave one message.
TEST(LoadVirtualComMap, MissingRegistryFileOrValue) {
  VirtualComLookup lookup(protocol_test::PostText);
  protocol_test::RemoveRegistry();
  NewSystemMessages();
  EXPECT_FALSE(lookup.ReadVirtualComRegistry());
  EXPECT_FALSE(lookup.LoadVirtualComMap());
  WriteFile(RunDir() / "registry.reg",
            "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\n"
            "\"OtherValue\"=\"a.cfg\"\n");
  EXPECT_FALSE(lookup.LoadVirtualComMap());
  // The same failure twice is posted once, naming the value and the registry file.
  const std::vector<std::string> messages = NewSystemMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(kRegistryMissing)) << messages[0];
  EXPECT_NE(messages[0].find((RunDir() / "registry.reg").string()), std::string::npos)
      << messages[0];
  // A refused registry read leaves the stored config path empty.
  EXPECT_EQ(lookup.RegistryConfigPath[0], '\0');
}

// A failure that repeats with every serial open is posted when it starts and when it
// changes; reading the map again is posted once with the number of failures before it.
TEST(LoadVirtualComMap, RepeatedFailuresArePostedOncePerChange) {
  std::filesystem::create_directories(RunDir() / "ombrisk");
  const std::filesystem::path map = RunDir() / "ombrisk" / "Repeat.vct";
  std::filesystem::remove(map);
  WriteConfigPathRegistry((RunDir() / "ombrisk" / "Repeat.cfg").string());
  NewSystemMessages();
  VirtualComLookup lookup(protocol_test::PostText);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lookup.LoadVirtualComMap());
  // A 254-row map exists but cannot be read fully, which changes the failure from opening to
  // reading.
  WriteFile(map, VctBytes({{3, 1100, "127.0.0.1"}}, 254));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(lookup.LoadVirtualComMap());
  WriteFile(map, VctBytes({{3, 1100, "127.0.0.1"}}));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(lookup.LoadVirtualComMap());
  const std::vector<std::string> messages = NewSystemMessages();
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0],
            std::string(kErrOpening) + " (" + map.string() + ": No such file or directory)");
  EXPECT_EQ(messages[1], std::string(kErrorReading) + " (" + map.string() + ")");
  EXPECT_EQ(messages[2],
            "Virtual COM to TCP: map file " + map.string() + " read again after 5 failures");
}

// The expected pair is empty when the lookup must report no match.
struct LookupCase {
  const char* name;
  std::vector<VctEntry> entries;
  std::string port_name;
  std::optional<std::pair<std::string, int>> expected;  // address and TCP port
};

class FindVirtualComTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindVirtualComTest, LooksUpThePortNumber) {
  const LookupCase& c = GetParam();
  WriteFile(RunDir() / "lookup.vct", VctBytes(c.entries));
  WriteConfigPathRegistry((RunDir() / "lookup.cfg").string());
  VirtualComLookup lookup(protocol_test::PostText);
  // Both outputs start with marker values so a failed lookup can be shown to leave them untouched.
  char address[20] = "untouched";
  int tcp_port = -1;
  const bool found = lookup.FindVirtualCom(c.port_name, address, tcp_port);
  ASSERT_EQ(found, c.expected.has_value());
  if (found) {
    EXPECT_STREQ(address, c.expected->first.c_str());
    EXPECT_EQ(tcp_port, c.expected->second);
  } else {
    EXPECT_STREQ(address, "untouched");
    EXPECT_EQ(tcp_port, -1);
  }
}

// 19 characters and the zero fill the 20-byte address buffer; 20 characters do not fit.
const std::string k19 = "host-nineteen-chars";   // 19 characters
const std::string k20 = "host-twenty-chars-xx";  // 20 characters

// FirstEntryComNumberZero and WalkStopsAtNegative show the walk ending before a later COM5 row;
// LastMatchWins shows it going on past a match; tty5 and xx5 show the number read from the third
// character, so "y5" gives no match and "5" does.
INSTANTIATE_TEST_SUITE_P(
    Maps, FindVirtualComTest,
    ::testing::Values(
        LookupCase{"Plain", {{5, 1100, "10.0.0.5"}}, "COM5", std::pair{"10.0.0.5", 1100}},
        LookupCase{"DeviceNamespaceName",
                   {{5, 1100, "10.0.0.5"}},
                   "\\\\.\\COM5",
                   std::pair{"10.0.0.5", 1100}},
        LookupCase{"TwoDigitPort",
                   {{1, 1, "10.0.0.1"}, {12, 1112, "10.0.0.12"}},
                   "\\\\.\\COM12",
                   std::pair{"10.0.0.12", 1112}},
        LookupCase{"FirstEntryComNumberZero",
                   {{0, 1100, "10.0.0.1"}, {5, 1100, "10.0.0.5"}},
                   "COM5",
                   std::nullopt},
        LookupCase{"WalkStopsAtNegative",
                   {{4, 1, "10.0.0.4"}, {-1, 1, "x"}, {5, 1100, "10.0.0.5"}},
                   "COM5",
                   std::nullopt},
        LookupCase{
            "LastMatchWins",
            {{1, 1, "10.0.0.1"}, {5, 2002, "10.0.0.2"}, {3, 3, "10.0.0.3"}, {5, 2004, "10.0.0.4"}},
            "COM5",
            std::pair{"10.0.0.4", 2004}},
        LookupCase{"Utf16AddressReadsAsBytes",
                   {{5, 1100, "192.168.10.20", true}},
                   "COM5",
                   std::pair{"192.168.10.20", 1100}},
        LookupCase{"NineteenCharacters", {{5, 1100, k19}}, "COM5", std::pair{k19, 1100}},
        LookupCase{"TwentyCharactersRefused", {{5, 1100, k20}}, "COM5", std::nullopt},
        LookupCase{"RefusedDoesNotReplaceEarlierMatch",
                   {{5, 1100, "10.0.0.5"}, {5, 1200, k20}},
                   "COM5",
                   std::pair{"10.0.0.5", 1100}},
        LookupCase{
            "NameWithoutComReadFromThirdCharacter", {{5, 1100, "10.0.0.5"}}, "tty5", std::nullopt},
        LookupCase{"NameWithoutComDigitsAtThird",
                   {{5, 1100, "10.0.0.5"}},
                   "xx5",
                   std::pair{"10.0.0.5", 1100}},
        LookupCase{"OtherPort", {{5, 1100, "10.0.0.5"}}, "COM6", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
