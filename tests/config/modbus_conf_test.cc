/*
 * Tests MODBUSConf's binary configuration files. They cover round trips in the RT3 and RT2
 * variants, the reading of older RT3 generations told apart by a leading format number, byte-exact
 * output, errors that name the path and the item, flock sharing, and saves that fail without
 * touching the old file. Fixtures are built byte by byte with Bytes from RowValues and SetGlobals,
 * so a shifted or swapped field shows. Sentinel fills a record with values no fixture uses, which
 * shows exactly which fields a load or a failed load changed. ExpectGlobals and ExpectSameRecord
 * compare the records, and ErrorOf turns a thrown ConfigFileError into its message.
 */
#include "config/modbus_conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "tests/config/config_test_support.h"

namespace {

using config_test::Bytes;
using config_test::ReadFile;
using config_test::TempDir;
using config_test::WriteFile;

// These are the four RT3 layouts Rt3Fixture writes. The three numbered ones start with that number
// as an int32. kUnversioned has no number, no per-row SlaveID and no trailing NetworkPort, and
// only kFormat2 stores FloatType in each row.
enum class Generation { kFormat2, kFormat1, kFormat0, kUnversioned };

// Distinct values in every row and field, so a shifted or swapped read shows.
MOD_COMMAND RowValues(int i) {
  MOD_COMMAND c;
  c.Address = i % 3 == 0 ? "10.0.0." + std::to_string(i % 256) : std::to_string(i % 248);
  c.SlaveID = i % 256;
  c.Function = i % 14;
  c.Count = i + 1;
  // Every fifth row has point 0, for example row 5, while row 6 has 106.
  c.DatabasePoint = i % 5 == 0 ? 0 : 100 + i;
  c.FailPoint = 5000 + i;
  c.FloatType = i % 8;
  c.RegisterIsHex = i % 2;
  // Odd rows get a hex register with an "AH" suffix, such as "1AH" for row 1. Even rows get i*7 in
  // decimal, such as "14" for row 2.
  c.Register = i % 2 ? std::to_string(i) + "AH" : std::to_string(i * 7);
  return c;
}

// Each setting gets a value that differs from the reset state. IPAddress, Protocol and NetworkPort
// are set here but left out of ExpectGlobals, because RT2 and the unversioned layout drop some of
// them.
void SetGlobals(MODBUSConf& conf) {
  conf.BaudIndex = 3;
  conf.ComPort = 4;
  conf.DataBitsIndex = 1;
  conf.FailPoint = 77;
  conf.ParityIndex = 2;
  conf.ScanInterval = 250;
  conf.StopBitsIndex = 1;
  conf.ConfigVersion = 12;
  conf.ScanPeriodPoint = 88;
  conf.SignalEOS = 1;
  conf.IPAddress = "192.168.7.9";
  conf.Protocol = 2;
  conf.NetworkPort = 1502;
}

// An RT3 file of the given generation holding RowValues and SetGlobals, byte by byte.
// row_offsets receives where each row starts.
std::vector<uint8_t> Rt3Fixture(Generation generation, std::vector<std::size_t>* row_offsets) {
  // Only the globals of this record are used; the rows come from RowValues.
  MODBUSConf values;
  SetGlobals(values);
  Bytes b;
  // The format number comes first. The unversioned layout starts directly with row 0's Address.
  if (generation == Generation::kFormat2) b.I32(2);
  if (generation == Generation::kFormat1) b.I32(1);
  if (generation == Generation::kFormat0) b.I32(0);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    // The offset is taken before the row's first byte, so a test can cut the file inside a chosen
    // row.
    if (row_offsets) row_offsets->push_back(b.size());
    const MOD_COMMAND c = RowValues(i);
    // The row's field order on disk differs from the aggregate order. It is Address, Count,
    // Function, RegisterIsHex, DatabasePoint, FailPoint, then FloatType (format 2 only), Register,
    // then SlaveID.
    b.Short(c.Address).I32(c.Count).I32(c.Function).I32(c.RegisterIsHex);
    b.I32(c.DatabasePoint).I32(c.FailPoint);
    if (generation == Generation::kFormat2) b.I32(c.FloatType);
    b.Short(c.Register);
    if (generation != Generation::kUnversioned) b.I32(c.SlaveID);
  }
  // The ten int32 settings follow the 1000 rows in this order, and FillerFile writes the same
  // order.
  b.I32(values.BaudIndex).I32(values.ComPort).I32(values.DataBitsIndex).I32(values.FailPoint);
  b.I32(values.ParityIndex).I32(values.ScanInterval).I32(values.StopBitsIndex);
  b.I32(values.ConfigVersion).I32(values.ScanPeriodPoint).I32(values.SignalEOS);
  b.Short(values.IPAddress).I32(values.Protocol);
  if (generation != Generation::kUnversioned) b.I32(values.NetworkPort);
  return b.data();
}

// Checks only the ten int32 settings that every variant holds.
void ExpectGlobals(const MODBUSConf& conf) {
  MODBUSConf expected;
  SetGlobals(expected);
  EXPECT_EQ(conf.BaudIndex, expected.BaudIndex);
  EXPECT_EQ(conf.ComPort, expected.ComPort);
  EXPECT_EQ(conf.DataBitsIndex, expected.DataBitsIndex);
  EXPECT_EQ(conf.FailPoint, expected.FailPoint);
  EXPECT_EQ(conf.ParityIndex, expected.ParityIndex);
  EXPECT_EQ(conf.ScanInterval, expected.ScanInterval);
  EXPECT_EQ(conf.StopBitsIndex, expected.StopBitsIndex);
  EXPECT_EQ(conf.ConfigVersion, expected.ConfigVersion);
  EXPECT_EQ(conf.ScanPeriodPoint, expected.ScanPeriodPoint);
  EXPECT_EQ(conf.SignalEOS, expected.SignalEOS);
}

// A record whose every field differs from both the Reset state and the fixtures.
MODBUSConf Sentinel() {
  MODBUSConf conf;
  // Every field of every row is 9 or "sentinel", and every int setting is -7.
  MOD_COMMAND row{"sentinel", 9, 9, 9, 9, 9, 9, 9, "9"};
  conf.Commands.fill(row);
  conf.ComPort = conf.ScanInterval = conf.BaudIndex = conf.FailPoint = conf.ConfigVersion = -7;
  conf.DataBitsIndex = conf.StopBitsIndex = conf.ParityIndex = conf.ScanPeriodPoint = -7;
  conf.SignalEOS = conf.Protocol = -7;
  conf.IPAddress = "sentinel";
  conf.NetworkPort = 9999;
  conf.FormatVersion = 7;
  conf.Unversioned = true;
  return conf;
}

void ExpectSameRecord(const MODBUSConf& a, const MODBUSConf& b) {
  // Compares the whole array with operator==, so a mismatch does not name the row. Tests that need
  // the row compare with ASSERT_EQ row by row.
  EXPECT_TRUE(a.Commands == b.Commands);
  EXPECT_EQ(a.ComPort, b.ComPort);
  EXPECT_EQ(a.ScanInterval, b.ScanInterval);
  EXPECT_EQ(a.BaudIndex, b.BaudIndex);
  EXPECT_EQ(a.FailPoint, b.FailPoint);
  EXPECT_EQ(a.ConfigVersion, b.ConfigVersion);
  EXPECT_EQ(a.DataBitsIndex, b.DataBitsIndex);
  EXPECT_EQ(a.StopBitsIndex, b.StopBitsIndex);
  EXPECT_EQ(a.ParityIndex, b.ParityIndex);
  EXPECT_EQ(a.ScanPeriodPoint, b.ScanPeriodPoint);
  EXPECT_EQ(a.SignalEOS, b.SignalEOS);
  EXPECT_EQ(a.IPAddress, b.IPAddress);
  EXPECT_EQ(a.Protocol, b.Protocol);
  EXPECT_EQ(a.NetworkPort, b.NetworkPort);
  EXPECT_EQ(a.FormatVersion, b.FormatVersion);
  EXPECT_EQ(a.Unversioned, b.Unversioned);
}

// Returns the message of the ConfigFileError the operation throws. If nothing is thrown it records
// a test failure and returns "". Any other exception type passes through.
std::string ErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ConfigFileError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ConfigFileError";
  return {};
}

// Another process's open of the file, with a flock lock on it.
class HeldFile {
 public:
  // Each open() makes its own open file description, and flock locks belong to that description.
  // So this lock conflicts with the one MODBUSConf takes on its own open, just as another
  // process's lock would. The lock lasts until the destructor closes the descriptor.
  HeldFile(const std::string& path, int operation) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, operation), 0);
  }
  // Copying is deleted so the descriptor is closed exactly once.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { ::close(fd_); }

 private:
  int fd_;
};

TEST(ModbusConfTest, ResetStateAndResetKeepsFormatMembers) {
  MODBUSConf conf = Sentinel();
  // Reset rewrites the rows and settings, but the test expects FormatVersion and Unversioned to
  // keep the sentinel values 7 and true.
  conf.Reset();
  for (const MOD_COMMAND& c : conf.Commands) {
    ASSERT_EQ(c, MOD_COMMAND::ResetRecord());
    ASSERT_FALSE(c.InUse());
  }
  EXPECT_EQ(MOD_COMMAND::ResetRecord(), (MOD_COMMAND{"0", 1, 0, 0, 0, 0, 0, 0, "0"}));
  // The filler record, which the window writes for unused rows, differs from the reset record in
  // Address, Count, Function and Register.
  EXPECT_EQ(MOD_COMMAND::FillerRecord(), (MOD_COMMAND{"-1", 1, -1, -1, 0, 0, 0, 0, "-1"}));
  EXPECT_EQ(conf.NetworkPort, 502);
  EXPECT_EQ(conf.Protocol, 0);
  EXPECT_EQ(conf.IPAddress, "");
  EXPECT_EQ(conf.ComPort, 0);
  EXPECT_EQ(conf.SignalEOS, 0);
  EXPECT_EQ(conf.FormatVersion, 7);
  EXPECT_TRUE(conf.Unversioned);
}

TEST(ModbusConfTest, Rt3RoundTripGivesBackEveryField) {
  TempDir dir;
  MODBUSConf saved;
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) saved.Commands[i] = RowValues(i);
  // With 300 characters the length no longer fits one byte, so a 16-bit length prefix is needed.
  saved.Commands[3].Address = std::string(300, 'a');     // 16-bit length prefix
  saved.Commands[4].Register = std::string(70000, 'r');  // 32-bit length prefix
  // INT32_MIN and FloatType 10, the highest value the loader keeps, check the edges of the range.
  saved.Commands[5].Count = INT32_MIN;
  saved.Commands[6].FloatType = 10;
  SetGlobals(saved);
  saved.Unversioned = true;
  saved.Save(dir.File("plant.rt3"));
  // Save sets FormatVersion to 2 even though Unversioned was true.
  EXPECT_EQ(saved.FormatVersion, 2);

  MODBUSConf loaded = Sentinel();
  loaded.Load(dir.File("plant.rt3"));
  // Loading a format-2 file sets Unversioned to false, so the expectation is changed to match.
  saved.Unversioned = false;
  ExpectSameRecord(loaded, saved);
}

TEST(ModbusConfTest, Rt2RoundTripKeepsOnlyWhatTheVariantHolds) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> addresses{
      {"007", "7"}, {"10.0.0.1", "10"}, {"-1", "-1"},
      {"", "0"},    {" 42x", "42"},     {"99999999999", "2147483647"}};
  MODBUSConf saved;
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) saved.Commands[i] = RowValues(i);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    saved.Commands[i].Address = addresses[i].first;
  }
  SetGlobals(saved);
  saved.Save(dir.File("plant.rt2"));

  MODBUSConf loaded = Sentinel();
  loaded.Load(dir.File("plant.rt2"));
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    MOD_COMMAND expected = saved.Commands[i];
    expected.Address = i < static_cast<int>(addresses.size())
                           ? addresses[i].second
                           : std::to_string(std::stol(expected.Address));
    // An RT2 row holds no FailPoint, FloatType or SlaveID, so these load as 0, 0 and 1.
    expected.FailPoint = 0;
    expected.FloatType = 0;
    expected.SlaveID = 1;
    ASSERT_EQ(loaded.Commands[i], expected) << "row " << i;
  }
  ExpectGlobals(loaded);
  // RT2 holds no Protocol or IPAddress either. They load as 1 and "", and the loader keeps its
  // FormatVersion 7 and Unversioned true.
  EXPECT_EQ(loaded.Protocol, 1);
  EXPECT_EQ(loaded.IPAddress, "");
  EXPECT_EQ(loaded.NetworkPort, 9999);  // not in the file: the loader's value stays
  EXPECT_TRUE(loaded.Unversioned);
  EXPECT_EQ(loaded.FormatVersion, 7);
}

struct SizeCase {
  const char* name;
  const char* file;
  std::vector<uint8_t> expected;
};

// Builds the expected bytes of a configuration of filler rows. An RT3 row is 34 bytes: two 3-byte
// Shorts of "-1" (a length byte and two characters) plus seven int32s. An RT2 row is 23 bytes:
// five int32s and one Short.
std::vector<uint8_t> FillerFile(bool rt2) {
  Bytes b;
  if (!rt2) b.I32(2);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    if (rt2) {
      // RT2 writes the Address "-1" as the int32 -1.
      b.I32(-1);
    } else {
      b.Short("-1");
    }
    b.I32(-1).I32(-1).I32(0).I32(0);
    if (!rt2) b.I32(0).I32(0);
    b.Short("-1");
    if (!rt2) b.I32(1);
  }
  // These are the globals set in FillerFileIsByteExact, in file order: BaudIndex 3, ComPort 1,
  // DataBits 1, FailPoint 0, Parity 0, ScanInterval 1000, StopBits 0, ConfigVersion 5,
  // ScanPeriodPoint 0, SignalEOS 0.
  b.I32(3).I32(1).I32(1).I32(0).I32(0).I32(1000).I32(0).I32(5).I32(0).I32(0);
  // Only RT3 ends with IPAddress, Protocol and NetworkPort (502, the reset value).
  if (!rt2) b.Short("0.0.0.0").I32(0).I32(502);
  return b.data();
}

class ModbusConfSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ModbusConfSizeTest, FillerFileIsByteExact) {
  TempDir dir;
  MODBUSConf conf;
  conf.Commands.fill(MOD_COMMAND::FillerRecord());
  conf.IPAddress = "0.0.0.0";
  conf.BaudIndex = 3;
  conf.ComPort = 1;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 1000;
  conf.ConfigVersion = 5;
  // The file name picks the variant. "old.rt2.d_filler.cfg" is saved as RT2 because ".rt2" may
  // appear anywhere in the path.
  conf.Save(dir.File(GetParam().file));
  const auto bytes = ReadFile(dir.File(GetParam().file));
  // The sizes are compared first, so a wrong length is reported plainly beside the byte
  // comparison.
  EXPECT_EQ(bytes.size(), GetParam().expected.size());
  EXPECT_TRUE(bytes == GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, ModbusConfSizeTest,
                         ::testing::Values(SizeCase{"Rt3", "filler.rt3", FillerFile(false)},
                                           SizeCase{"Rt2", "filler.rt2", FillerFile(true)},
                                           SizeCase{"Rt2InsideName", "old.rt2.d_filler.cfg",
                                                    FillerFile(true)}),
                         config_test::CaseName());

TEST(ModbusConfTest, FillerSizesAreTheDocumentedOnes) {
  EXPECT_EQ(FillerFile(false).size(), 4u + 1000 * 34 + 40 + 8 + 8);
  EXPECT_EQ(FillerFile(true).size(), 1000u * 23 + 40);
}

struct GenerationCase {
  const char* name;
  Generation generation;
  int32_t format;  // expected FormatVersion; -1: the loader's previous value stays
};

class ModbusConfGenerationTest : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(ModbusConfGenerationTest, ReadsEveryGeneration) {
  const GenerationCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("old.rt3");
  WriteFile(path, Rt3Fixture(c.generation, nullptr));
  MODBUSConf conf = Sentinel();
  conf.FormatVersion = 2;  // an unversioned file must not be read as format 2
  const bool unversioned = c.generation == Generation::kUnversioned;
  // IsUnversioned only looks at the file; the load that follows must agree with it.
  EXPECT_EQ(conf.IsUnversioned(path), unversioned);
  conf.Load(path);
  EXPECT_EQ(conf.Unversioned, unversioned);
  // For an unversioned file the expected value is the 2 set above, meaning the loader's value
  // stays unchanged.
  EXPECT_EQ(conf.FormatVersion, unversioned ? 2 : c.format);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    MOD_COMMAND expected = RowValues(i);
    // Only format 2 stores FloatType, so every other generation loads it as 0. An unversioned row
    // has no SlaveID, so it loads as 1.
    if (c.generation != Generation::kFormat2) expected.FloatType = 0;
    if (unversioned) expected.SlaveID = 1;
    ASSERT_EQ(conf.Commands[i], expected) << "row " << i;
  }
  ExpectGlobals(conf);
  EXPECT_EQ(conf.IPAddress, "192.168.7.9");
  EXPECT_EQ(conf.Protocol, 2);
  // An unversioned RT3 file has no NetworkPort, yet it loads as 502 and replaces the sentinel's
  // 9999. RT2, by contrast, left 9999 in place.
  EXPECT_EQ(conf.NetworkPort, unversioned ? 502 : 1502);
}

INSTANTIATE_TEST_SUITE_P(Generations, ModbusConfGenerationTest,
                         ::testing::Values(GenerationCase{"Format2", Generation::kFormat2, 2},
                                           GenerationCase{"Format1", Generation::kFormat1, 1},
                                           GenerationCase{"Format0", Generation::kFormat0, 0},
                                           GenerationCase{"Unversioned", Generation::kUnversioned,
                                                          -1}),
                         config_test::CaseName());

// An unversioned file's first int32 is its first row's Address length and first bytes.
struct LeadCase {
  const char* name;
  std::string first_address;
  bool unversioned;
};

class ModbusConfLeadTest : public ::testing::TestWithParam<LeadCase> {};

TEST_P(ModbusConfLeadTest, FirstInt32DecidesTheGeneration) {
  TempDir dir;
  const std::string path = dir.File("lead.rt3");
  Bytes b;
  // Row 0 is the row under test, with an unversioned layout. Count 0x05000000 is chosen so that
  // after an empty Address the first int32 reads as 0 (the EmptyAddressTakenForFormat0 case). With
  // the other two addresses the first int32 is no format number.
  b.Short(GetParam().first_address).I32(0x05000000);
  for (int i = 0; i < 4; ++i) b.I32(0);
  b.Short("1");
  // Rows 1 to 999 have DatabasePoint 10+i, so a correct read gives 1009 in row 999. The file ends
  // with ten globals, an empty IPAddress and Protocol 1, with no NetworkPort.
  for (int i = 1; i < MODBUSConf::kCommandRows; ++i) {
    b.Short("2").I32(1).I32(2).I32(0).I32(10 + i).I32(0).Short("3");
  }
  for (int i = 0; i < 10; ++i) b.I32(i);
  b.Short("").I32(1);
  WriteFile(path, b.data());

  MODBUSConf conf = Sentinel();
  EXPECT_EQ(conf.IsUnversioned(path), GetParam().unversioned);
  if (GetParam().unversioned) {
    conf.Load(path);
    EXPECT_EQ(conf.Commands[0].Address, GetParam().first_address);
    EXPECT_EQ(conf.Commands[0].Count, 0x05000000);
    EXPECT_EQ(conf.Commands[999].DatabasePoint, 1009);
    // An unversioned load leaves FormatVersion at the sentinel's 7.
    EXPECT_EQ(conf.FormatVersion, 7);
    EXPECT_TRUE(conf.Unversioned);
  } else {
    // Taken for format 0: the reading is misaligned and runs off the end of the file.
    const std::string error = ErrorOf([&] { conf.Load(path); });
    EXPECT_NE(error.find(path + ": unexpected end of file"), std::string::npos) << error;
    EXPECT_FALSE(conf.Unversioned);
    // The format number was taken before the load failed, so FormatVersion is 0 and Unversioned is
    // false even though the load threw.
    EXPECT_EQ(conf.FormatVersion, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Leads, ModbusConfLeadTest,
                         ::testing::Values(LeadCase{"Three", std::string(3, '\0'), true},
                                           LeadCase{"Negative", "ab\x80", true},
                                           LeadCase{"EmptyAddressTakenForFormat0", "", false}),
                         config_test::CaseName());

TEST(ModbusConfTest, FloatTypeOutsideZeroToTenLoadsAsZero) {
  TempDir dir;
  const std::vector<std::pair<int32_t, int32_t>> stored_loaded{
      {11, 0}, {-1, 0}, {8, 8}, {9, 9}, {10, 10}, {7, 7}, {INT32_MIN, 0}, {INT32_MAX, 0}};
  Bytes b;
  b.I32(2);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    // Rows past the listed cases store 3, which row 999 checks.
    const int32_t stored = i < static_cast<int>(stored_loaded.size()) ? stored_loaded[i].first : 3;
    b.Short("1").I32(1).I32(ReadHoldingFloat).I32(0).I32(i + 1).I32(0).I32(stored);
    b.Short("40").I32(1);
  }
  for (int i = 0; i < 10; ++i) b.I32(0);
  b.Short("").I32(1).I32(502);
  WriteFile(dir.File("f.rt3"), b.data());
  MODBUSConf conf;
  conf.Load(dir.File("f.rt3"));
  for (std::size_t i = 0; i < stored_loaded.size(); ++i) {
    EXPECT_EQ(conf.Commands[i].FloatType, stored_loaded[i].second) << stored_loaded[i].first;
  }
  EXPECT_EQ(conf.Commands[999].FloatType, 3);
}

TEST(ModbusConfTest, WideAndLongPrefixedTextsInAFile) {
  TempDir dir;
  Bytes b;
  b.I32(2);
  // Row 0: a wide Address; row 1: a 64-bit-prefixed Register.
  b.U8(0xFF).U16(0xFFFE).U8(3).Units({u'K', 0x00E4, 0xD800});
  // This is the rest of row 0: Count 1, Function 0, RegisterIsHex 0, DatabasePoint 1, FailPoint 0,
  // FloatType 0, Register "1", SlaveID 1.
  b.I32(1).I32(0).I32(0).I32(1).I32(0).I32(0).Short("1").I32(1);
  b.Short("2").I32(1).I32(0).I32(0).I32(2).I32(0).I32(0);
  // Each all-ones length escalates to the next wider prefix: one byte, then 16-bit, then 32-bit,
  // then a 64-bit length of 3 followed by the raw bytes.
  b.U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFF).U64(3).Raw("1AH").I32(1);
  for (int i = 2; i < MODBUSConf::kCommandRows; ++i) {
    b.Short("-1").I32(-1).I32(-1).I32(0).I32(0).I32(0).I32(0).Short("-1").I32(1);
  }
  for (int i = 0; i < 10; ++i) b.I32(0);
  // IPAddress uses the same wide form with 7 units.
  b.U8(0xFF).U16(0xFFFE).U8(7).Units({u'1', u'.', u'2', u'.', u'3', u'.', u'4'});
  b.I32(0).I32(502);
  WriteFile(dir.File("w.rt3"), b.data());
  MODBUSConf conf;
  conf.Load(dir.File("w.rt3"));
  EXPECT_EQ(conf.Commands[0].Address, "K\xC3\xA4\xEF\xBF\xBD");
  EXPECT_EQ(conf.Commands[1].Register, "1AH");
  EXPECT_EQ(conf.IPAddress, "1.2.3.4");
}

struct DamageCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  const char* message_part;
};

class ModbusConfDamageTest : public ::testing::TestWithParam<DamageCase> {};

// A damaged file fails the load with its name, the cause and the item.
TEST_P(ModbusConfDamageTest, FailsNamingFileAndItem) {
  TempDir dir;
  const std::string path = dir.File("bad.rt3");
  WriteFile(path, GetParam().bytes());
  MODBUSConf conf;
  const std::string error = ErrorOf([&] { conf.Load(path); });
  // rfind(..., 0) checks that the message starts with the path.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
}

std::vector<uint8_t> WithIpAddressPrefix(const std::vector<uint8_t>& prefix) {
  auto bytes = Rt3Fixture(Generation::kFormat2, nullptr);
  bytes.resize(bytes.size() - (1 + 11 + 4 + 4));  // drop IPAddress, Protocol, NetworkPort
  bytes.insert(bytes.end(), prefix.begin(), prefix.end());
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, ModbusConfDamageTest,
    ::testing::Values(
        DamageCase{"SixtyFourBitLengthAboveLimit",
                   [] {
                     // A 64-bit length of 0x80000000 is refused as too large. LengthPastTheEnd
                     // instead gives a 32-bit length larger than the bytes left in the file.
                     return WithIpAddressPrefix(
                         Bytes().U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFF).U64(0x80000000).data());
                   },
                   "too large (IPAddress)"},
        DamageCase{
            "LengthPastTheEnd",
            [] { return WithIpAddressPrefix(Bytes().U8(0xFF).U16(0xFFFF).U32(0x7FFFFFF0).data()); },
            "runs past the end"},
        DamageCase{"NoNetworkPort",
                   [] {
                     auto bytes = Rt3Fixture(Generation::kFormat2, nullptr);
                     // Cutting 2 bytes leaves half of NetworkPort.
                     bytes.resize(bytes.size() - 2);
                     return bytes;
                   },
                   "unexpected end of file"},
        DamageCase{"EmptyFile", [] { return std::vector<uint8_t>{}; }, "(format number)"}),
    config_test::CaseName());

TEST(ModbusConfTest, FileCutInRow500KeepsRowsBeforeTheCut) {
  TempDir dir;
  const std::string path = dir.File("cut.rt3");
  std::vector<std::size_t> offsets;
  auto bytes = Rt3Fixture(Generation::kFormat2, &offsets);
  // Row 500 is not a multiple of 3, so its Address is 500 % 248 = 4, the 2 bytes of Short("4").
  // The 2 bytes after it are half of Count.
  bytes.resize(offsets[500] + 4);  // Address "4" and half of Count
  WriteFile(path, bytes);

  MODBUSConf conf = Sentinel();
  const std::string error = ErrorOf([&] { conf.Load(path); });
  EXPECT_EQ(error.rfind(path + ": unexpected end of file", 0), 0u) << error;
  EXPECT_NE(error.find("(row 500, Count)"), std::string::npos) << error;
  // The load stores fields as it goes and undoes nothing. Rows 0 to 499 and row 500's Address are
  // new, while row 500's Count, row 501 and the settings keep their sentinel values.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(conf.Commands[i], RowValues(i)) << "row " << i;
  EXPECT_EQ(conf.Commands[500].Address, RowValues(500).Address);
  EXPECT_EQ(conf.Commands[500].Count, 9);
  EXPECT_EQ(conf.Commands[501], Sentinel().Commands[501]);
  EXPECT_EQ(conf.ComPort, -7);
  // The format number was read, so FormatVersion is 2 even though the load failed.
  EXPECT_EQ(conf.FormatVersion, 2);
  EXPECT_FALSE(conf.Unversioned);
}

struct UnopenableCase {
  const char* name;
  std::function<std::string(const TempDir&)> prepare;  // returns the path to load
  const char* cause;
};

class ModbusConfUnopenableTest : public ::testing::TestWithParam<UnopenableCase> {};

TEST_P(ModbusConfUnopenableTest, LoadAndIsUnversionedFailAndChangeNothing) {
  TempDir dir;
  const std::string path = GetParam().prepare(dir);
  // ExpectSameRecord at the end compares FormatVersion as well. With the three-byte file not even
  // the format number is taken, unlike a file cut later.
  MODBUSConf conf = Sentinel();
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { conf.Load(path); }, [&] { (void)conf.IsUnversioned(path); }}) {
    const std::string error = ErrorOf(operation);
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().cause), std::string::npos) << error;
  }
  ExpectSameRecord(conf, Sentinel());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ModbusConfUnopenableTest,
    ::testing::Values(UnopenableCase{"Missing",
                                     [](const TempDir& d) { return d.File("missing.rt3"); },
                                     "No such file or directory"},
                      UnopenableCase{"Folder",
                                     [](const TempDir& d) {
                                       std::filesystem::create_directory(d.File("folder.rt3"));
                                       return d.File("folder.rt3");
                                     },
                                     "not a regular file"},
                      UnopenableCase{"ThreeBytes",
                                     [](const TempDir& d) {
                                       WriteFile(d.File("short.rt3"), {2, 0, 0});
                                       return d.File("short.rt3");
                                     },
                                     "unexpected end of file"}),
    config_test::CaseName());

// Readers share the file; a writer is refused while anyone holds it, and a reader while a
// writer does.
TEST(ModbusConfTest, LocksShareReadersAndRefuseWriters) {
  TempDir dir;
  const std::string path = dir.File("held.rt3");
  const auto original = Rt3Fixture(Generation::kFormat2, nullptr);
  WriteFile(path, original);
  MODBUSConf conf;
  {
    HeldFile reader(path, LOCK_SH);
    // A shared lock held elsewhere lets Load through but refuses Save.
    EXPECT_NO_THROW(conf.Load(path));
    const std::string error = ErrorOf([&] { conf.Save(path); });
    EXPECT_EQ(error, path + ": in use by another process");
  }
  {
    HeldFile writer(path, LOCK_EX);
    MODBUSConf untouched = Sentinel();
    EXPECT_EQ(ErrorOf([&] { untouched.Load(path); }), path + ": in use by another process");
    EXPECT_EQ(ErrorOf([&] { (void)untouched.IsUnversioned(path); }),
              path + ": in use by another process");
    // With an exclusive lock held elsewhere, neither Load nor IsUnversioned reads anything, so the
    // record stays equal to Sentinel.
    ExpectSameRecord(untouched, Sentinel());
  }
  EXPECT_TRUE(ReadFile(path) == original);
  // The refused Save left no temporary file and changed no byte.
  EXPECT_EQ(dir.Entries().size(), 1u);
}

TEST(ModbusConfTest, PathSelectsRt2AnywhereInAnyCase) {
  // The mark is ".rt2" in any letter case, anywhere in the path, folder names included, even when
  // more characters follow. A bare "rt2" or "_rt2" does not count.
  for (const char* rt2 : {"a.RT2", "a.rt2", "/x/plant.Rt2", "/x/old.rt2/plant.rt3", "a.rt20"}) {
    EXPECT_TRUE(PathSelectsRt2(rt2)) << rt2;
  }
  for (const char* rt3 : {"a.rt3", "a.rt", "rt2", "a_rt2", "a.r t2", ""}) {
    EXPECT_FALSE(PathSelectsRt2(rt3)) << rt3;
  }
  // RT2 needs no file to know it carries no format number.
  EXPECT_TRUE(MODBUSConf().IsUnversioned("/nonexistent/plant.rt2"));
}

// The file variant takes ".RT2" anywhere; the window's RT2 flag only after the first
// character, so the two differ only for a path that begins with it.
TEST(ModbusConfTest, Rt2MarkSelectsTheVariantAndTheWindowFlag) {
  const struct {
    const char* path;
    std::size_t position;
    bool variant;
    bool flag;
  } cases[] = {
      {"plant.Rt2", 5, true, true},
      {".rt2", 0, true, false},
      {".RT2/plant.rt3", 0, true, false},
      {"/a.rt2/plant.rt3", 2, true, true},
      {"plant.rt3", std::string::npos, false, false},
      {"", std::string::npos, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The mark at position 0 selects the variant but not the flag.
    EXPECT_EQ(Rt2MarkPosition(c.path), c.position);
    EXPECT_EQ(PathSelectsRt2(c.path), c.variant);
    EXPECT_EQ(PathShowsRt2Flag(c.path), c.flag);
  }
}

TEST(ModbusConfTest, EmptyPathOnlySetsFormatVersion) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The current folder is the empty temp folder, so a file created through the empty path would
  // show in Entries.
  std::filesystem::current_path(dir.path());
  MODBUSConf conf = Sentinel();
  conf.Save("");
  conf.Load("");
  // The previous folder is restored before the checks, so a failed expectation does not leave the
  // process in the temp folder.
  std::filesystem::current_path(previous);
  MODBUSConf expected = Sentinel();
  expected.FormatVersion = 2;
  ExpectSameRecord(conf, expected);
  EXPECT_TRUE(dir.Entries().empty());
}

// Writing is cut off by a file size limit in a child process (root ignores folder
// permissions, a size limit holds for everyone).
TEST(ModbusConfTest, FailedSaveLeavesOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("plant.rt3");
  const auto original = Rt3Fixture(Generation::kUnversioned, nullptr);
  WriteFile(path, original);
  // The file size limit is set only in the child, so the test process keeps writing freely.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 34060 of an RT3 file.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    MODBUSConf conf;
    try {
      conf.Save(path);
    } catch (const ConfigFileError& e) {
      ::_exit(std::string(e.what()).find(path + ": cannot write: File too large") == 0 ? 3 : 4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(ReadFile(path) == original);
  // Only the original file remains, so the temporary file was removed.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"plant.rt3"});
}

TEST(ModbusConfTest, SaveIntoMissingFolderFails) {
  TempDir dir;
  const std::string path = dir.File("no/such/plant.rt3");
  const std::string error = ErrorOf([&] { MODBUSConf().Save(path); });
  // The message shows that Save writes to a temporary file first, so a missing folder fails at
  // that step.
  EXPECT_EQ(error.rfind(path + ": cannot create a temporary file", 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(ModbusConfTest, SaveKeepsPermissionsAndSymbolicLink) {
  TempDir dir;
  const std::string real = dir.File("real.rt3");
  const std::string link = dir.File("link.rt3");
  WriteFile(real, {1, 2, 3});
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_symlink("real.rt3", link);
  MODBUSConf conf;
  conf.ComPort = 6;
  // Saving through the link replaces neither the link nor the mode 0640 of its target. The two
  // entries show no temporary file left behind.
  conf.Save(link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  MODBUSConf loaded;
  loaded.Load(real);
  EXPECT_EQ(loaded.ComPort, 6);
  EXPECT_EQ(dir.Entries().size(), 2u);
}

}  // namespace
