// In-process tests of the driver's start-up pieces: configuration names, conversion,
// limits, legacy files, value decoding and point claims, over a real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "dbclient/vomrel_client.h"
#include "driver/app.h"
#include "driver/config_source.h"
#include "driver/driver.h"
#include "driver/read_values.h"
#include "tests/support/command_rows.h"
#include "tests/support/driver_registry.h"
#include "tests/support/system_messages.h"
#include "tests/support/temp_folder.h"

namespace {

using driver::ConfigFormat;
using driver::ModbusDriver;
using test_support::SystemMessagesContaining;
using test_support::TempFolder;
using testing::ElementsAre;
using testing::HasSubstr;

// One database, registry and port folder for the whole executable: the client library
// binds to VOMREL_DB at its first use.
const test_support::TestEnvironment& ProcessDir() {
  // A function-local static is built at the first call and then shared by every test of this
  // executable.
  static const test_support::TestEnvironment dir;
  return dir;
}
// The comma expression calls ProcessDir during static initialisation, so the environment is set up
// before main runs any test or first touches the database.
const bool kEnvironmentReady = (ProcessDir(), true);

struct NameCase {
  const char* name;
  ConfigFormat format;
  const char* path;
};

// Lets gtest show a case by its name in failure output rather than as raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ConfigNameTest, ChoosesFormatAndFile) {
  const driver::ConfigSource source = driver::ChooseConfigSource(GetParam().name);
  EXPECT_EQ(source.format, GetParam().format);
  EXPECT_EQ(source.path, GetParam().path);
}

// Names ending in .rt3 in any case are the current format and .rt2 the older one; any other name
// is legacy text, whose own file name loses everything from its first dot not at its start and
// gains .rtu, so "plant.a.b" becomes "plant.rtu" and "../x/.plant" becomes "../x/.plant.rtu".
INSTANTIATE_TEST_SUITE_P(
    Names, ConfigNameTest,
    testing::Values(NameCase{"plant.RT3", ConfigFormat::kCurrent, "plant.RT3"},
                    NameCase{"/Data/Plant.Rt3", ConfigFormat::kCurrent, "/Data/Plant.Rt3"},
                    NameCase{"old.rt2", ConfigFormat::kOlder, "old.rt2"},
                    // ".rt3" wins wherever it stands.
                    NameCase{"x.RT2/plant.rt3", ConfigFormat::kCurrent, "x.RT2/plant.rt3"},
                    NameCase{"plant", ConfigFormat::kLegacyText, "plant.rtu"},
                    NameCase{"plant.cfg", ConfigFormat::kLegacyText, "plant.rtu"},
                    NameCase{"Plant.Cfg", ConfigFormat::kLegacyText, "Plant.rtu"},
                    // Dots in folder names stay; the file's own name is cut.
                    NameCase{"./plant.rtu", ConfigFormat::kLegacyText, "./plant.rtu"},
                    NameCase{"/srv/v1.2/plant.rtu", ConfigFormat::kLegacyText,
                             "/srv/v1.2/plant.rtu"},
                    NameCase{"/srv/v1.2/plant", ConfigFormat::kLegacyText, "/srv/v1.2/plant.rtu"},
                    NameCase{"../x/.plant", ConfigFormat::kLegacyText, "../x/.plant.rtu"},
                    NameCase{"plant.a.b", ConfigFormat::kLegacyText, "plant.rtu"}));

// A configuration saved to disk and read back through the driver's start-up.
class ConfigureTest : public testing::Test {
 protected:
  // The copy is saved because conf is const; Configure then reads the file back exactly as the
  // driver would at start-up.
  bool Configure(const MODBUSConf& conf, const std::string& name) {
    const std::string path = dir_.Path(name);
    MODBUSConf(conf).Save(path);
    return driver_.Configure(path.c_str());
  }

  TempFolder dir_;
  ModbusMainProtocol engine_{driver::DriverEngineServices()};
  // driver_ is declared after engine_ so the engine it is given is already constructed, and it is
  // destroyed after the driver.
  ModbusDriver driver_{engine_, {}};
};

// DataBitsIndex 1 and StopBitsIndex 1 become 8 data bits and 2 stop bits; commands 5 and 7 differ
// in their last argument, so "1AH" reads as hexadecimal 26 for one and as decimal 1 for the other.
TEST_F(ConfigureTest, CurrentFormatKeepsRowIndexesAndScalesFloatCounts) {
  MODBUSConf conf;
  conf.Protocol = 0;
  conf.NetworkPort = 1502;
  conf.DataBitsIndex = 1;
  conf.StopBitsIndex = 1;
  conf.SignalEOS = 7;
  conf.ScanInterval = 250;
  conf.Commands[5] = test_support::Command("127.0.0.1", 1, ReadHoldingFloat, 3, 100, "1AH", 0, 1);
  conf.Commands[5].FloatType = 1;
  conf.Commands[5].SlaveID = 9;
  conf.Commands[5].FailPoint = 77;
  conf.Commands[6] =
      test_support::Command("127.0.0.1", 1, ReadCoilStatus, 4, 0, "1");  // DatabasePoint 0: unused
  conf.Commands[7] =
      test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 2, 300, "1AH", 0, 0);
  ASSERT_TRUE(Configure(conf, "Plant.RT3"));

  const driver::DriverSettings& s = driver_.Settings();
  EXPECT_EQ(s.Protocol, 0);
  EXPECT_EQ(s.NetworkPort, 1502);
  EXPECT_EQ(s.DataBits, 8);
  EXPECT_EQ(s.StopBits, 2);
  EXPECT_TRUE(s.SignalEOS);
  EXPECT_EQ(s.ScanInterval, 250u);
  const driver::RuntimeCommand& f = driver_.Commands()[5];
  // Code 17 is the runtime code EveryKindGetsItsRuntimeCode lists for this kind.
  EXPECT_EQ(f.Code, 17);
  // Three floats become six registers, two for each value.
  EXPECT_EQ(f.Count, 6);
  EXPECT_EQ(f.StartRegister, 26);
  EXPECT_EQ(f.FloatType, 1);
  EXPECT_EQ(f.SlaveID, 9);
  // Modbus TCP addresses the unit by its SlaveID, not by the address text.
  EXPECT_EQ(f.SlaveAddress, 9);
  EXPECT_EQ(f.FailPoint, 77);
  // Row 6, with point 0, and row 4, never set, both end with Code 0.
  EXPECT_EQ(driver_.Commands()[6].Code, 0);
  EXPECT_EQ(driver_.Commands()[4].Code, 0);
  // Hexadecimal only when RegisterIsHex is 1: "1AH" as decimal is 1.
  EXPECT_EQ(driver_.Commands()[7].StartRegister, 1);
}

// The older format runs Modbus RTU on port 502 whatever Protocol and NetworkPort it saved, and its
// commands get SlaveID 1 and FloatType 0.
TEST_F(ConfigureTest, OlderFormatRunsModbusRtuOnPort502WithSlaveOne) {
  MODBUSConf conf;
  conf.Protocol = 0;
  conf.NetworkPort = 1502;
  conf.Commands[0] = test_support::Command("127.0.0.1", 1, ReadHoldingFloat, 1, 10, "5");
  conf.Commands[0].Address = "12";
  conf.Commands[1] = test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 11, "5");
  conf.Commands[1].Address = "x";  // no number: slave 0
  ASSERT_TRUE(Configure(conf, "old.rt2"));
  EXPECT_EQ(driver_.Settings().Protocol, kProtocolRtu);
  EXPECT_EQ(driver_.Settings().NetworkPort, 502);
  EXPECT_EQ(driver_.Commands()[0].SlaveID, 1);
  EXPECT_EQ(driver_.Commands()[0].FloatType, 0);
  EXPECT_EQ(driver_.Commands()[0].Address, "12");
  // A serial line addresses the slave its Address text names, read once at load.
  EXPECT_EQ(driver_.Commands()[0].SlaveAddress, 12);
  // "x" holds no number, so the slave address is 0.
  EXPECT_EQ(driver_.Commands()[1].SlaveAddress, 0);
}

TEST_F(ConfigureTest, EveryKindGetsItsRuntimeCode) {
  MODBUSConf conf;
  // Each kind fills the row of its own index and gets a distinct point, 1000 + 10 * kind, so no
  // two rows share a point.
  for (int kind = 0; kind < kFunctionKindCount; ++kind) {
    conf.Commands[static_cast<std::size_t>(kind)] =
        test_support::Command("127.0.0.1", 1, kind, 1, 1000 + 10 * kind, "1");
  }
  ASSERT_TRUE(Configure(conf, "kinds.rt3"));
  std::vector<int> codes;
  for (int kind = 0; kind < kFunctionKindCount; ++kind) {
    codes.push_back(driver_.Commands()[static_cast<std::size_t>(kind)].Code);
  }
  // ElementsAre also checks the count, so this holds only while kFunctionKindCount is 14; the
  // codes jump from 6 to 16.
  EXPECT_THAT(codes, ElementsAre(1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 21, 22, 23));
}

TEST_F(ConfigureTest, UnreadableConfigurationFailsWithItsReason) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"missing.rt3", ""}, {"short.rt3", std::string("\x02\x00\x00\x00\x01", 5)}};
  for (const auto& c : cases) {
    if (!c.content.empty()) dir_.Write(c.name, c.content);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(driver_.Configure(dir_.Path(c.name).c_str())) << c.name;
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Modbus: Cannot read configuration"))
        << c.name;
  }
}

TEST_F(ConfigureTest, NameOfMoreThan127CharactersIsRefused) {
  // 5 + 119 + 4 characters; the refusal comes from the length alone, since the expected message is
  // "too long" rather than that the file cannot be read.
  const std::string name = "/tmp/" + std::string(119, 'n') + ".rt3";  // 128 characters
  testing::internal::CaptureStderr();
  EXPECT_FALSE(driver_.Configure(name.c_str()));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("too long"));
}

struct LimitCase {
  const char* what;
  int protocol;
  int baud_index;
  uint16_t code;
  uint16_t count;
  uint16_t start;
  const char* notice;  // "" when nothing is wrong
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.what;
}

class LimitTest : public testing::TestWithParam<LimitCase> {};

// Only row 3 is filled, with point 50 so the row counts as used, and the single notice it may
// cause is compared in full.
TEST_P(LimitTest, NamesWhatNoTransferAccepts) {
  driver::DriverSettings settings;
  settings.Protocol = GetParam().protocol;
  settings.BaudIndex = GetParam().baud_index;
  auto commands = std::make_unique<driver::RuntimeCommandTable>();
  (*commands)[3].Code = GetParam().code;
  (*commands)[3].Count = GetParam().count;
  (*commands)[3].StartRegister = GetParam().start;
  (*commands)[3].DatabasePoint = 50;
  driver::Notices notices;
  driver::CheckRuntimeLimits(settings, *commands, notices);
  if (*GetParam().notice == '\0') {
    EXPECT_THAT(notices, testing::IsEmpty());
  } else {
    EXPECT_THAT(notices, ElementsAre(GetParam().notice));
  }
}

// Register codes 3 and 4 allow counts of 1..125, bit codes 1 and 2 allow 1..2000, and code 16
// allows 1..123. Baud index 7 is refused under protocol 1, while index 9 under protocol 0 raises
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Settings, LimitTest,
    testing::Values(
        LimitCase{"fits", 1, 6, 3, 125, 1, ""}, LimitCase{"bits fit", 0, 9, 1, 2000, 1, ""},
        LimitCase{"baud", 1, 7, 3, 1, 1, "Modbus: Bad Baud Rate index 7"},
        LimitCase{"registers", 0, 0, 3, 126, 1,
                  "Modbus: Command 3: count 126 is outside the transfer limit 1..125"},
        LimitCase{"bits", 0, 0, 2, 2001, 1,
                  "Modbus: Command 3: count 2001 is outside the transfer limit 1..2000"},
        LimitCase{"write", 0, 0, 16, 124, 1,
                  "Modbus: Command 3: count 124 is outside the transfer limit 1..123"},
        LimitCase{"zero", 0, 0, 4, 0, 1,
                  "Modbus: Command 3: count 0 is outside the transfer limit 1..125"},
        LimitCase{"register", 0, 0, 6, 1, 0, "Modbus: Command 3: start register 0 cannot be sent"},
        LimitCase{"code", 0, 0, 9, 1, 1, "Modbus: Command 3: code 9 has no Modbus function"}),
    [](const testing::TestParamInfo<LimitCase>& param_info) {
      std::string name = param_info.param.what;
      // gtest accepts only letters, digits and underscores in parameter names, so blanks become
      // underscores.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The four bytes of the single 0xC2F6E979 (-123.456) placed on the wire in each order.
struct FloatCase {
  // Indexes kFloatTypeNames, 0..7, and picks how the two registers' bytes are put together.
  int type;
  uint16_t first;
  uint16_t second;
};

void PrintTo(const FloatCase& c, std::ostream* out) {
  *out << kFloatTypeNames[c.type];
}

class FloatOrderTest : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatOrderTest, AssemblesTheSingle) {
  // Starting at true makes the test also check that the function clears the flag for a valid
  // number.
  bool not_a_number = true;
  const float value = driver::RegisterPairToFloat(GetParam().type, GetParam().first,
                                                  GetParam().second, not_a_number);
  EXPECT_FALSE(not_a_number);
  // bit_cast compares the exact bits, so a value that is merely equal, or a rounding, cannot pass.
  EXPECT_EQ(std::bit_cast<uint32_t>(value), 0xC2F6E979u);
}

INSTANTIATE_TEST_SUITE_P(Orders, FloatOrderTest,
                         testing::Values(FloatCase{0, 0xC2F6, 0xE979},    // ABCD
                                         FloatCase{1, 0xE979, 0xC2F6},    // CDAB
                                         FloatCase{2, 0xF6C2, 0x79E9},    // BADC
                                         FloatCase{3, 0x79E9, 0xF6C2},    // DCBA
                                         FloatCase{4, 0xF6C2, 0xE979},    // BACD
                                         FloatCase{5, 0xC2F6, 0x79E9},    // ABDC
                                         FloatCase{6, 0x79E9, 0xC2F6},    // DCAB
                                         FloatCase{7, 0xE979, 0xF6C2}));  // CDBA

TEST(ReadValuesTest, NotANumberAndUnknownOrders) {
  bool not_a_number = false;
  // A NaN pair yields 1e20 and sets the flag.
  EXPECT_EQ(driver::RegisterPairToFloat(0, 0x7FC0, 0x0000, not_a_number), 1e20f);
  EXPECT_TRUE(not_a_number);
  // Type 8 lies outside 0..7, so the result is 0 and the flag is cleared even for a valid pair.
  EXPECT_EQ(driver::RegisterPairToFloat(8, 0x3F80, 0x0000, not_a_number), 0.0f);
  EXPECT_FALSE(not_a_number);
  // Type 1 swaps the two words, so 0x3F80 in the second register gives 1.0.
  EXPECT_EQ(driver::RegisterPairToFloat(1, 0x0000, 0x3F80, not_a_number), 1.0f);
}

TEST(ReadValuesTest, SignedAndTextRegisters) {
  // 0xFFFF read as a signed 16-bit value is -1.
  EXPECT_EQ(driver::SignedRegisterValue(0xFFFF), -1.0f);
  EXPECT_EQ(driver::SignedRegisterValue(0x7FFF), 32767.0f);
  const std::vector<uint16_t> abc = {0x4241, 0x0043, 0x4545};
  // Each register gives its low byte first, so 0x4241 is "AB" and 0x0043 is "C"; the zero byte
  // after it ends the text, so 0x4545 is never read.
  EXPECT_EQ(driver::RegistersToText(abc), "ABC");
  // Only the first 20 registers count: 40 characters at most.
  const std::vector<uint16_t> long_text(30, 0x7978);
  // Thirty registers hold 60 characters, cut to 40.
  EXPECT_EQ(driver::RegistersToText(long_text).size(), 40u);
}

struct LegacyCase {
  const char* what;
  std::string content;
  const char* message;  // "" for a file that runs
};

void PrintTo(const LegacyCase& c, std::ostream* out) {
  *out << c.what;
}

class LegacyFileTest : public testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyFileTest, RefusesBadLinesWithTheirMessage) {
  TempFolder dir;
  dir.Write("plant.rtu", GetParam().content);
  ModbusMainProtocol engine(driver::DriverEngineServices());
  ModbusDriver driver(engine, {});
  testing::internal::CaptureStderr();
  // The name plant.cfg leads to the plant.rtu written above, as the ConfigNameTest cases show.
  const bool ok = driver.Configure(dir.Path("plant.cfg").c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  if (*GetParam().message == '\0') {
    EXPECT_TRUE(ok) << err;
  } else {
    EXPECT_FALSE(ok);
    // The whole of standard error must be the message and one newline, and the same text must also
    // be among the system messages.
    EXPECT_EQ(err, std::string(GetParam().message) + "\n");
    EXPECT_THAT(SystemMessagesContaining(GetParam().message), testing::Not(testing::IsEmpty()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LegacyFileTest,
    testing::Values(
        LegacyCase{"good", "; plant\nC1,9600,8,e,1\n1,3,100,2,10\n", ""},
        // A Ctrl-Z ends the file as a DOS editor wrote it: nothing after it is read.
        LegacyCase{"ctrlz", "; plant\r\nC1,9600,8,e,1\r\n1,3,100,2,10\r\n\x1A", ""},
        LegacyCase{"ctrlzrest",
                   "1,3,100,2,10\x1A"
                   "garbage\r\n\r\n",
                   ""},
        LegacyCase{"ctrlzafterbad", "1,3,100\r\n\x1A", "Modbus: Bad block at line 1 [1,3,100]"},
        LegacyCase{"comm", "C1,9600,8\n", "Modbus: Bad Communications paramters"},
        LegacyCase{"baud", "C1,57600,8,N,1\n", "Modbus: Bad Baud Rate specification"},
        LegacyCase{"baud62500", "p2,62500,8,N,1\n", "Modbus: Bad Baud Rate specification"},
        LegacyCase{"databits", "C1,9600,6,N,1\n", "Modbus: Bad Data Bits specification"},
        LegacyCase{"parity", "C1,9600,8,X,1\n", "Modbus: Bad Parity specification"},
        LegacyCase{"stopbits", "C1,9600,8,N,3\n", "Modbus: Bad Stop Bits specification"},
        LegacyCase{"block", "; one\n;two\n 1,3,100\r\n", "Modbus: Bad block at line 3 [ 1,3,100]"},
        LegacyCase{"empty", "1,3,100,2,10\n\n", "Modbus: Bad block at line 2 []"},
        // A 130-character line is two pieces; the second holds no command.
        LegacyCase{"long", "1,3,100,2,10" + std::string(118, ' ') + "\n",
                   "Modbus: Bad block at line 2 [           ]"}),
    [](const testing::TestParamInfo<LegacyCase>& param_info) {
      return std::string(param_info.param.what);
    });

TEST(LegacyReaderTest, FillsSettingsAndEntries) {
  TempFolder dir;
  dir.Write("plant.rtu",
            "; legacy plant\nC12,19200,7,o,2\nD900\nF901\nI500\nN\n"
            "3,17,1A0H,4,100\n4,3,100H ,2,200\n5,1,7,8,300\n");
  ModbusMainProtocol engine(driver::DriverEngineServices());
  ModbusDriver driver(engine, {});
  ASSERT_TRUE(driver.Configure(dir.Path("plant").c_str()));
  const driver::DriverSettings& s = driver.Settings();
  EXPECT_EQ(s.ComPort, 12);
  EXPECT_EQ(s.BaudIndex, 4);
  EXPECT_EQ(s.DataBits, 7);
  EXPECT_EQ(s.ParityIndex, 1);
  EXPECT_EQ(s.StopBits, 2);
  EXPECT_EQ(s.ScanPeriodPoint, 900);
  EXPECT_EQ(s.FailPoint, 901);
  EXPECT_EQ(s.ScanInterval, 500u);
  EXPECT_FALSE(s.SignalEOS);
  EXPECT_EQ(s.Protocol, kProtocolRtu);
  EXPECT_EQ(s.NetworkPort, 502);
  const auto& c = driver.Commands();
  EXPECT_EQ(c[0].Address, "3");
  EXPECT_EQ(c[0].Code, 17);
  // "1A0H" is hexadecimal 416; the count of 4 becomes 8, as code 17 reads floats in register
  // pairs.
  EXPECT_EQ(c[0].StartRegister, 416);
  EXPECT_EQ(c[0].Count, 8);
  EXPECT_EQ(c[0].SlaveID, 1);
  EXPECT_EQ(c[0].SlaveAddress, 3);
  // A blank after the H makes the text decimal.
  EXPECT_EQ(c[1].StartRegister, 100);
  EXPECT_EQ(c[2].DatabasePoint, 300);
  // Only three command lines are given, so row 3 stays unused.
  EXPECT_EQ(c[3].Code, 0);
}

TEST(LegacyReaderTest, OnlyCommandLinesRunWithEndOfScanSignal) {
  TempFolder dir;
  dir.Write("plant.rtu", "1,3,100,2,10\n2,16,1AH,3,20\n");
  ModbusMainProtocol engine(driver::DriverEngineServices());
  ModbusDriver driver(engine, {});
  ASSERT_TRUE(driver.Configure(dir.Path("plant.x.y").c_str()));
  // With no N line the end-of-scan signal stays on.
  EXPECT_TRUE(driver.Settings().SignalEOS);
  EXPECT_EQ(driver.Commands()[1].Code, 16);
  // In a legacy file a trailing H alone makes the text hexadecimal: "1AH" is 26.
  EXPECT_EQ(driver.Commands()[1].StartRegister, 26);
  EXPECT_EQ(driver.Commands()[1].Address, "2");
}

// A configuration that is missing or no regular file fails at once with one line naming the
// file the name leads to; a FIFO with no writer does not block the start-up.
TEST(ConfigFileTest, MissingOrIrregularFileFailsWithOneLineNamingIt) {
  TempFolder dir;
  std::filesystem::create_directory(dir.Path("folder.rt3"));
  // No process opens these FIFOs for writing, so opening one for reading would block.
  ASSERT_EQ(mkfifo(dir.Path("fifo.rtu").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo.rt3").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string file;  // the file the line names
    std::string cause;
  };
  // Each message names the file the name leads to: "absent.cfg" becomes absent.rtu and "/dev/null"
  // becomes /dev/null.rtu, which does not exist.
  const std::vector<Case> cases = {
      {dir.Path("absent.cfg"), dir.Path("absent.rtu"), "No such file or directory"},
      {dir.Path("absent.rt3"), dir.Path("absent.rt3"), "No such file or directory"},
      {dir.Path("folder.rt3"), dir.Path("folder.rt3"), "it is a folder"},
      {dir.Path("fifo"), dir.Path("fifo.rtu"), "it is a FIFO"},
      {dir.Path("fifo.rt3"), dir.Path("fifo.rt3"), "it is a FIFO"},
      {"/dev/null", "/dev/null.rtu", "No such file or directory"},
      {"/dev/zero.rt3", "/dev/zero.rt3", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusMainProtocol engine(driver::DriverEngineServices());
    ModbusDriver driver(engine, {});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(driver.Configure(c.name.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Modbus: Cannot read configuration " + c.file + ": " + c.cause + "\n");
  }
  // Through Configure the name /dev/null becomes /dev/null.rtu, so a device is reached only by
  // calling ConfigFileProblem directly.
  EXPECT_EQ(driver::ConfigFileProblem("/dev/null"),
            "Modbus: Cannot read configuration /dev/null: it is a device");
  EXPECT_EQ(driver::ConfigFileProblem(dir.Path("folder.rt3")),
            "Modbus: Cannot read configuration " + dir.Path("folder.rt3") + ": it is a folder");
}

// With files that differ only in case side by side, each name opens its own file.
TEST(ConfigFileTest, NamesDifferingInCaseOpenTheirOwnFiles) {
  TempFolder dir;
  // Each file differs only in the case of its name and is told apart by its ScanInterval.
  for (const auto& [name, scan] : {std::pair{"Plant.rt3", 111}, {"plant.rt3", 222}}) {
    MODBUSConf conf;
    conf.ScanInterval = scan;
    conf.Save(dir.Path(name));
  }
  dir.Write("Plant.rtu", "S333\n1,3,100,2,10\n");
  dir.Write("plant.rtu", "S444\n1,3,100,2,10\n");
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"Plant.rt3", 111u}, {"plant.rt3", 222u}, {"Plant.cfg", 333u}, {"plant", 444u}};
  for (const auto& [name, scan] : cases) {
    SCOPED_TRACE(name);
    ModbusMainProtocol engine(driver::DriverEngineServices());
    ModbusDriver driver(engine, {});
    ASSERT_TRUE(driver.Configure(dir.Path(name).c_str()));
    EXPECT_EQ(driver.Settings().ScanInterval, scan);
  }
}

// A name whose file does not exist opens the lower-cased name's file, or the name with its
// own file name lower-cased where the folder has capitals, and says which file it loaded;
// without such a file the message names the file as given.
TEST(ConfigFileTest, NameWithoutItsFileFallsBackToTheLowerCasedName) {
  TempFolder dir;
  std::filesystem::create_directory(dir.Path("Site"));
  for (const auto& [name, scan] : {std::pair{"plant.rt3", 111}, {"Site/north.rt3", 222}}) {
    MODBUSConf conf;
    conf.ScanInterval = scan;
    conf.Save(dir.Path(name));
  }
  dir.Write("south.rtu", "S333\n1,3,100,2,10\n");
  struct Case {
    std::string name;
    std::string loaded;  // empty: the configuration fails
    unsigned scan;
  };
  // "Site/NORTH.RT3" keeps the folder's capitals and lowers only the file name; "SOUTH.CFG" leads
  // to SOUTH.rtu and falls back to south.rtu; nothing exists for "EAST.RT3".
  const std::vector<Case> cases = {
      {"PLANT.RT3", "plant.rt3", 111u},
      {"Plant.rt3", "plant.rt3", 111u},
      {"Site/NORTH.RT3", "Site/north.rt3", 222u},
      {"SOUTH.CFG", "south.rtu", 333u},
      {"EAST.RT3", "", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusMainProtocol engine(driver::DriverEngineServices());
    ModbusDriver driver(engine, {});
    // The expected messages name the file the given name leads to, such as SOUTH.rtu, so it is
    // worked out the way the driver does it.
    const std::string given = driver::ChooseConfigSource(dir.Path(c.name)).path;
    testing::internal::CaptureStderr();
    const bool configured = driver.Configure(dir.Path(c.name).c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.loaded.empty()) {
      EXPECT_FALSE(configured);
      EXPECT_EQ(errors,
                "Modbus: Cannot read configuration " + given + ": No such file or directory\n");
      continue;
    }
    ASSERT_TRUE(configured) << errors;
    // Even a successful fallback prints one line saying which file it loaded.
    EXPECT_EQ(errors, "Modbus: Configuration " + given + " does not exist: loading " +
                          dir.Path(c.loaded) + "\n");
    EXPECT_EQ(driver.Settings().ScanInterval, c.scan);
  }
}

TEST_F(ConfigureTest, ClaimsPointsAndReportsEachConflict) {
  // The point is marked as owned before the claims, so claiming it must conflict.
  SetPointStatus(4300, kPointStatusOwned);  // held by another driver
  MODBUSConf conf;
  conf.Commands[0] =
      test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 3, 4100, "1");  // 4100..4102
  conf.Commands[1] =
      test_support::Command("127.0.0.1", 1, PresetSingleRegister, 3, 4102, "1");  // 4102..4104
  conf.Commands[2] =
      test_support::Command("127.0.0.1", 1, ReadHoldingFloat, 3, 4200, "1");  // 4200..4202
  conf.Commands[3] = test_support::Command("127.0.0.1", 1, ReadCoilStatus, 1, 4300, "1");  // 4300
  conf.Commands[4] =
      test_support::Command("127.0.0.1", 1, PresetFromUnits, 4, 4400, "1");  // claims nothing
  conf.Commands[5] =
      test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 2, 10001, "1");  // above 10000
  ASSERT_TRUE(Configure(conf, "claims.rt3"));
  driver_.ClaimPoints();
  // Command 1 overlaps command 0 at 4102; the read claim made first stays, 4103 and 4104 are
  // claimed for writing, and 4102 is reported as a conflict.
  EXPECT_EQ(GetPointStatus(4100), driver::kClaimedForRead);
  EXPECT_EQ(GetPointStatus(4102), driver::kClaimedForRead);
  EXPECT_EQ(GetPointStatus(4103), driver::kClaimedForWrite);
  EXPECT_EQ(GetPointStatus(4202), driver::kClaimedForRead);
  EXPECT_EQ(GetPointStatus(4203), 0);
  // The owned point keeps its status and is reported; 4400 and 10001 stay at 0, and since no
  // conflict is reported for them, exactly two messages are expected, in order.
  EXPECT_EQ(GetPointStatus(4300), kPointStatusOwned);
  EXPECT_EQ(GetPointStatus(4400), 0);
  EXPECT_EQ(GetPointStatus(10001), 0);
  EXPECT_THAT(SystemMessagesContaining("ownership conflict"),
              ElementsAre("Point 4102: ownership conflict", "Point 4300: ownership conflict"));

  driver_.PrepareTextSlots();
  // The highest text slot is row 4, the PresetFromUnits command, carried over with its runtime
  // code 20 and point 4400.
  EXPECT_EQ(driver_.HighestTextIndex(), 4);
  EXPECT_EQ(driver_.TextSlots()[4].Code, 20);
  EXPECT_EQ(driver_.TextSlots()[4].DatabasePoint, 4400);
}

TEST_F(ConfigureTest, ModbusTcpListsEachAddressOnceWithItsOwnChannel) {
  MODBUSConf conf;
  // With every open failing, each channel is left with a negative handle.
  conf.NetworkPort = 1;  // nothing listens on port 1 of loopback: every open fails
  conf.Commands[0] = test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 5000, "1");
  conf.Commands[0].Address = "127.0.0.1";
  conf.Commands[1] = test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 5001, "1");
  conf.Commands[1].Address = "127.0.0.2";
  conf.Commands[2] = test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 5002, "1");
  conf.Commands[2].Address = "127.0.0.1";
  conf.Commands[3] = test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 5003, "1");
  conf.Commands[3].Address = "127.000.000.000.0001";  // 20 characters
  // Row 2 repeats row 0's address, so only three distinct addresses are expected.
  ASSERT_TRUE(Configure(conf, "tcp.rt3"));
  testing::internal::CaptureStderr();
  driver_.OpenChannels();
  // The failed opens are captured only to keep them out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(driver_.TcpAddressList()[0], "127.0.0.1");
  EXPECT_EQ(driver_.TcpAddressList()[1], "127.0.0.2");
  EXPECT_EQ(driver_.TcpAddressList()[2], "127.000.000.000.0001");
  // Duplicates are listed once, in order of first appearance; the 20-character address is listed
  // although it gets no channel, and an empty entry follows the last.
  EXPECT_EQ(driver_.TcpAddressList()[3], "");
  for (int i = 0; i < 3; ++i) EXPECT_LT(driver_.TcpChannel(i).Handle(), 0) << i;
  EXPECT_THAT(SystemMessagesContaining("longer than 19"),
              ElementsAre("Modbus: Address 127.000.000.000.0001 is longer than 19 characters, "
                          "no channel"));
}

struct RegistryCase {
  const char* what;
  const char* value_line;  // "" for a key without the value; nullptr for no file at all
  bool flag;
};

void PrintTo(const RegistryCase& c, std::ostream* out) {
  *out << c.what;
}

class NoSysMessageTest : public testing::TestWithParam<RegistryCase> {};

TEST_P(NoSysMessageTest, ReadsTheValueAsFourBytes) {
  const std::string path = ProcessDir().Path("registry.reg");
  // The file is removed before and after each case, so no case or later test reads another case's
  // registry.
  std::filesystem::remove(path);
  if (GetParam().value_line != nullptr) {
    ProcessDir().Write(
        "registry.reg",
        std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]"
                    "\r\n") +
            GetParam().value_line + "\r\n");
  }
  // Value and key are found under the driver's key exactly as ReadDriverOptions reads them from
  // the file TREVALO_REGISTRY names.
  EXPECT_EQ(driver::ReadDriverOptions().no_sys_message, GetParam().flag);
  std::filesystem::remove(path);
}

// The application object reads each flag of the driver's key by its own name.
TEST(DriverFlagsTest, ConcurrentDevicesIsReadBesideNoSysMessage) {
  for (const bool concurrent : {false, true}) {
    // The two flags are always set to opposite values, so a read that swapped the two names would
    // fail for both values of concurrent.
    test_support::WriteDriverRegistry(ProcessDir(), {{"NoSysMessage", concurrent ? 0 : 1},
                                                     {"ConcurrentDevices", concurrent ? 1 : 0}});
    const driver::CModbusApp app;
    EXPECT_EQ(app.Options().concurrent_devices, concurrent);
    EXPECT_EQ(app.Options().no_sys_message, !concurrent);
  }
  // The file is removed so the tests that follow start with no registry.
  std::filesystem::remove(ProcessDir().Path("registry.reg"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, NoSysMessageTest,
    testing::Values(RegistryCase{"NoFile", nullptr, false}, RegistryCase{"NoValue", "", false},
                    RegistryCase{"DwordOne", "\"NoSysMessage\"=dword:00000001", true},
                    RegistryCase{"DwordZero", "\"NoSysMessage\"=dword:00000000", false},
                    // Type not checked: the text "1" and its zero are two nonzero bytes.
                    RegistryCase{"Text", "\"NoSysMessage\"=\"1\"", true},
                    RegistryCase{"EightBytes", "\"nosysmessage\"=hex:01,00,00,00,00,00,00,00",
                                 false}),
    [](const testing::TestParamInfo<RegistryCase>& param_info) {
      return std::string(param_info.param.what);
    });

}  // namespace
