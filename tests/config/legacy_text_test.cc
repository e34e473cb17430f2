/*
 * Checks the reading of legacy .rtu text configurations, from single lines up to whole files.
 * ClassifyLegacyLine picks a line kind from its first character. ParseLegacyCommandLine and
 * ParseLegacyCommParams split the fields, and CheckLegacyCommParams validates the values in a
 * fixed order. LegacyLineReader hands out pieces of at most 119 characters and stops at Ctrl-Z.
 * ReadLegacyText drives these over a file, collecting settings lines and passing each command to a
 * callback that can stop the read. ImportLegacyText fills LegacyImportSettings and MOD_COMMAND
 * rows and turns each stop into a user message.
 */
#include "config/legacy_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "tests/config/config_test_support.h"

namespace {

using config_test::TempDir;
using Outcome = LegacyImportResult::Outcome;

// The file is written in binary, so "\r\n" and Ctrl-Z reach the reader unchanged.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Only the first character counts, and letters appear in both cases. A blank before ';', an empty
// line or a bare "\n" is classed as a command and left to the command parser to reject.
TEST(LegacyLineKindTest, FirstCharacterSelectsTheKind) {
  const struct {
    std::string line;
    LegacyLineKind kind;
  } cases[] = {
      {"; comment", LegacyLineKind::Comment},
      {"C1,9600,8,N,1", LegacyLineKind::CommParams},
      {"p1,9600,8,N,1", LegacyLineKind::CommParams},
      {"d7", LegacyLineKind::ScanPeriodPoint},
      {"F9", LegacyLineKind::FailPoint},
      {"i500", LegacyLineKind::ScanInterval},
      {"S500", LegacyLineKind::ScanInterval},
      {"n", LegacyLineKind::NoEndOfScan},
      {"1,3,40,2,100", LegacyLineKind::Command},
      {" ; not a comment", LegacyLineKind::Command},
      {"", LegacyLineKind::Command},
      {"\n", LegacyLineKind::Command},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyLegacyLine(c.line), c.kind) << c.line;
}

// The fields follow scanf-style rules: numbers skip leading blanks, and a blank right after the
// slave number breaks the match. Fewer than five fields, an empty register field or a non-numeric
// slave fail the whole line.
TEST(LegacyCommandLineTest, FieldsFollowTheScanRules) {
  const struct {
    std::string line;
    bool parses;
    std::string register_text;
    int32_t slave, code, count, point;
  } cases[] = {
      {"1,3,40,2,100\n", true, "40", 1, 3, 2, 100},
      {" 7, 17,1A0H,4, -5", true, "1A0H", 7, 17, 4, -5},
      // The register field takes blanks up to the comma: "100H " ends in a blank.
      {"1,3,100H ,2,100", true, "100H ", 1, 3, 2, 100},
      {"1,3,,2,100", false, "", 0, 0, 0, 0},
      {"1,3,40,2", false, "", 0, 0, 0, 0},
      {"1,3,40\n", false, "", 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0},
      {"x,3,40,2,100", false, "", 0, 0, 0, 0},
      {"1 ,3,40,2,100", false, "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseLegacyCommandLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->register_text, c.register_text);
    EXPECT_EQ(parsed->slave, c.slave);
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->count, c.count);
    EXPECT_EQ(parsed->point, c.point);
  }
}

// The first failing field is reported in the order baud, data bits, parity, stop bits. So
// "57600,9,X,3" reports the baud rate although every later field is bad too. 62500 is refused here
// even though BaudRateAt lists it at index 6.
TEST(LegacyCommParamsTest, ChecksInTheReadersOrder) {
  const struct {
    std::string line;
    bool parses;
    LegacyCommFault fault;
  } cases[] = {
      {"C1,9600,8,N,1", true, LegacyCommFault::None},
      {"c2,38400,7,e,2\r\n", true, LegacyCommFault::None},
      {"C1,57600,8,N,1", true, LegacyCommFault::BaudRate},
      {"C1,62500,8,N,1", true, LegacyCommFault::BaudRate},
      {"C1,57600,9,X,3", true, LegacyCommFault::BaudRate},
      {"C1,9600,9,X,3", true, LegacyCommFault::DataBits},
      {"C1,9600,8,X,3", true, LegacyCommFault::Parity},
      // %c takes the character right after the comma, a blank included.
      {"C1,9600,8, N,1", false, LegacyCommFault::None},
      {"C1,9600,8,N,3", true, LegacyCommFault::StopBits},
      {"C1,9600,8,N", false, LegacyCommFault::None},
      {"C", false, LegacyCommFault::None},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseLegacyCommParams(c.line);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.line;
    if (parsed) {
      EXPECT_EQ(CheckLegacyCommParams(*parsed), c.fault) << c.line;
    }
  }
  // The parity letter is matched in either case. 38400 sits at baud index 5, between 9600 at 3 and
  // 62500 at 6.
  EXPECT_EQ(LegacyParityIndex('e'), 2);
  EXPECT_EQ(LegacyParityIndex('S'), 4);
  EXPECT_EQ(LegacyBaudIndex(38400), 5);
}

// Hex is chosen only when the very last character is H or h, so the trailing blank makes "100H "
// decimal and a lone "H" reads as hex 0. Values are cut to 16 bits: 70000 - 65536 = 4464, and -1
// wraps to 65535.
TEST(LegacyRegisterTest, HexWhenTheLastCharacterIsH) {
  const struct {
    std::string text;
    bool hex;
    uint16_t value;
  } cases[] = {
      {"1A0H", true, 416}, {"1a0h", true, 416},    {"100", false, 100},  {"100H ", false, 100},
      {"H", true, 0},      {"70000", false, 4464}, {"-1", false, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LegacyRegisterIsHex(c.text), c.hex) << c.text;
    EXPECT_EQ(LegacyRegisterValue(c.text), c.value) << c.text;
  }
}

TEST(LegacyLineReaderTest, LongLinesContinueAsFurtherNumberedLines) {
  TempDir dir;
  const std::string path = dir.File("long.rtu");
  // The 130-character line is built to exceed the 119-character piece size.
  const std::string long_line(130, '7');
  WriteText(path, long_line + "\r\n;x\r\n" + std::string(118, 'a') + "\n" + std::string(119, 'b') +
                      "\nlast");
  auto reader = LegacyLineReader::Open(path);
  ASSERT_TRUE(reader);
  // Traced: the 130-character line comes out as 119 characters with no line end, then the other 11
  // plus "\n". "\r\n" comes back as "\n". The 118 a's plus "\n" fit exactly into one piece, while
  // 119 b's fill a piece, so their "\n" comes back alone.
  const std::vector<std::string> expected = {std::string(119, '7'),
                                             std::string(11, '7') + "\n",
                                             ";x\n",
                                             std::string(118, 'a') + "\n",
                                             std::string(119, 'b'),
                                             "\n",
                                             "last"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto piece = reader->Next();
    ASSERT_TRUE(piece) << i;
    EXPECT_EQ(*piece, expected[i]) << i;
    // LineNumber counts pieces, not physical lines, so it equals i + 1 after each call.
    EXPECT_EQ(reader->LineNumber(), i + 1);
  }
  EXPECT_FALSE(reader->Next());
  // ReadFailed stays false at a normal end of file, which tells a clean end apart from a read
  // error.
  EXPECT_FALSE(reader->ReadFailed());

  // A Ctrl-Z ends the last line and the file.
  const std::string dos = dir.File("dos.rtu");
  WriteText(dos, std::string("1,3,40,2,100\r\nlast\x1A") + "\r\n2,3,40,2,200\r\n");
  auto dos_reader = LegacyLineReader::Open(dos);
  ASSERT_TRUE(dos_reader);
  EXPECT_EQ(dos_reader->Next(), "1,3,40,2,100\n");
  EXPECT_EQ(dos_reader->Next(), "last");
  // The complete command after the Ctrl-Z is never returned. Repeated calls keep returning nothing
  // without moving LineNumber past 2.
  EXPECT_FALSE(dos_reader->Next());
  EXPECT_FALSE(dos_reader->Next());
  EXPECT_EQ(dos_reader->LineNumber(), 2u);

  EXPECT_FALSE(LegacyLineReader::Open(dir.File("missing.rtu")));
  // A folder path must fail to open just as an absent file does.
  EXPECT_FALSE(LegacyLineReader::Open(dir.path().string()));
  // The line end is stripped, "\r\n" here, so the line can be quoted inside a message.
  EXPECT_EQ(LegacyLineForMessage("1,3,\r\n"), "1,3,");
}

// The one reading loop both consumers share: what the settings lines gave, which command
// lines reached the consumer, and where and why the reading stopped.
struct ReadCase {
  std::string name;
  std::string text;
  LegacyReadStop::Cause cause;
  // stop_line is 0 and stop_text is empty when the read reaches the end with Cause::None.
  uint32_t stop_line;
  std::string stop_text;
  std::optional<int32_t> com_port;
  std::optional<int32_t> scan_period_point;
  std::optional<uint32_t> scan_interval;
  bool no_end_of_scan;
  std::vector<uint32_t> command_lines;  // line numbers of the commands handed on
};

// gtest prints a failing parameter through PrintTo, so only the case name is shown instead of the
// whole struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(LegacyReadTest, SettingsAndCommandsUpToTheStop) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("plant.rtu");
  WriteText(path, c.text);
  LegacySettingLines lines;
  std::vector<uint32_t> command_lines;
  // A command for point 13 is refused, as a consumer may refuse one.
  const LegacyReadStop stop =
      ReadLegacyText(path, lines, [&](const LegacyCommandLine& command, uint32_t line) {
        // Returning false stops the read with CommandRefused on that line, and the refused command
        // is not recorded.
        if (command.point == 13) return false;
        command_lines.push_back(line);
        return true;
      });
  EXPECT_EQ(stop.cause, c.cause);
  EXPECT_EQ(stop.line_number, c.stop_line);
  EXPECT_EQ(stop.line, c.stop_text);
  // comm is set only by a comm line that passes its checks. Comparing through an optional lets "no
  // comm line" match std::nullopt.
  EXPECT_EQ(lines.comm ? std::optional(lines.comm->com_port) : std::nullopt, c.com_port);
  EXPECT_EQ(lines.scan_period_point, c.scan_period_point);
  EXPECT_EQ(lines.scan_interval, c.scan_interval);
  EXPECT_EQ(lines.no_end_of_scan, c.no_end_of_scan);
  EXPECT_EQ(command_lines, c.command_lines);
}

using Cause = LegacyReadStop::Cause;

INSTANTIATE_TEST_SUITE_P(
    Files, LegacyReadTest,
    testing::Values(ReadCase{"ToTheEnd",
                             ";x\nC2,9600,8,N,1\nD5\nDx\nS250\nN\n1,3,40,2,100\n2,3,40,2,101\n",
                             Cause::None,
                             0,
                             "",
                             2,
                             5,
                             250u,
                             true,
                             {7, 8}},
                    ReadCase{"LaterLinesReplaceEarlierOnes",
                             "C2,9600,8,N,1\nC4,9600,8,N,1\nD5\nd6\ni9\n",
                             Cause::None,
                             0,
                             "",
                             4,
                             6,
                             9u,
                             false,
                             {}},
                    ReadCase{"BadBlockKeepsWhatCameBefore",
                             "C2,9600,8,N,1\n1,3,40,2,100\n1,3,40\r\nD5\n",
                             Cause::BadBlock,
                             3,
                             "1,3,40\n",
                             2,
                             std::nullopt,
                             std::nullopt,
                             false,
                             {2}},
                    ReadCase{"BadCommFieldsStop",
                             "D5\nC2,9600\nS9\n",
                             Cause::BadCommParams,
                             2,
                             "C2,9600\n",
                             std::nullopt,
                             5,
                             std::nullopt,
                             false,
                             {}},
                    ReadCase{"BadCommValueStopsAndLeavesTheEarlierLine",
                             "C2,9600,8,N,1\nC3,9600,8,N,3\n",
                             Cause::BadCommValue,
                             2,
                             "C3,9600,8,N,3\n",
                             2,
                             std::nullopt,
                             std::nullopt,
                             false,
                             {}},
                    ReadCase{"RefusedCommandStops",
                             "1,3,40,2,100\n1,3,40,2,13\n1,3,40,2,102\n",
                             Cause::CommandRefused,
                             2,
                             "1,3,40,2,13\n",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             false,
                             {1}},
                    ReadCase{"EmptyFile",
                             "",
                             Cause::None,
                             0,
                             "",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             false,
                             {}}),
    config_test::CaseName());

TEST(LegacyReadTest, MissingFileCannotBeOpened) {
  TempDir dir;
  LegacySettingLines lines;
  bool called = false;
  // The file cannot be opened, so the read stops before any line and the callback never runs.
  const LegacyReadStop stop =
      ReadLegacyText(dir.File("none.rtu"), lines, [&](const LegacyCommandLine&, uint32_t) {
        called = true;
        return true;
      });
  EXPECT_EQ(stop.cause, Cause::CannotOpen);
  EXPECT_FALSE(called);
}

struct ImportCase {
  std::string name;
  std::string text;
  Outcome outcome;
  std::string message;
  std::size_t commands;  // commands appended before the end or the stop
};

void PrintTo(const ImportCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyImportTest : public testing::TestWithParam<ImportCase> {};

TEST_P(LegacyImportTest, StopsWithItsMessageKeepingWhatCameBefore) {
  const ImportCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("plant.rtu");
  WriteText(path, c.text);
  LegacyImportSettings settings;
  std::vector<MOD_COMMAND> commands;
  // Commands appended before a stop stay in the vector, and the commands count checks that.
  const LegacyImportResult result = ImportLegacyText(path, settings, commands);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(commands.size(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LegacyImportTest,
    testing::Values(
        ImportCase{"Complete", "; plant\nC2,19200,7,e,2\nD5\nF6\nI250\n1,3,40,2,100\n",
                   Outcome::Complete, "", 1},
        ImportCase{"BadComms", "1,3,40,2,100\nC2,19200,7,e\n", Outcome::BadLine,
                   "Import Error: Bad Communications parameters in file", 1},
        ImportCase{"BadBaud", "C2,57600,8,N,1\n", Outcome::BadLine,
                   "Import Error: Bad Baud Rate specification", 0},
        ImportCase{"BadDataBits", "C2,9600,6,N,1\n", Outcome::BadLine,
                   "Import Error: Bad Data Bits specification", 0},
        ImportCase{"BadParity", "C2,9600,8,Q,1\n", Outcome::BadLine,
                   "Import Error: Bad Parity specification", 0},
        ImportCase{"BadStopBits", "C2,9600,8,N,0\n", Outcome::BadLine,
                   "Import Error: Bad Stop Bits specification", 0},
        ImportCase{"BadBlockCountsComments", ";a\n;b\n1,3,40,2,100\n\n2,3,40,2,200\n",
                   Outcome::BadLine, "Import Error: Bad block at line 4", 1},
        ImportCase{"Unsupported22", "1,1,1,1,1\n1,22,1,1,1\n", Outcome::UnsupportedFunction,
                   "Import Error: Unsupported function 22 at line 2", 1},
        ImportCase{"Unsupported10", "1,10,1,1,1\n", Outcome::UnsupportedFunction,
                   "Import Error: Unsupported function 10 at line 1", 0},
        ImportCase{"CtrlZEndsTheFile", "; plant\r\n1,3,40,2,100\r\n\x1A", Outcome::Complete, "", 1},
        ImportCase{"NothingAfterCtrlZIsRead",
                   "1,3,40,2,100\r\n2,3,40,2,200\x1A"
                   "garbage\r\n3,3,40,2,300\r\n",
                   Outcome::Complete, "", 2},
        ImportCase{"OverlongLineSplits", std::string(119, '1') + "\n", Outcome::BadLine,
                   "Import Error: Bad block at line 1", 0}),
    config_test::CaseName());

TEST(LegacyImportTest, SettingsAndCommandsAsWritten) {
  TempDir dir;
  const std::string path = dir.File("plant.rtu");
  WriteText(path,
            "; plant\r\nC3,4800,7,o,2\r\nD12\r\nFx\r\nS750\r\nN\r\n"
            "5,17,1A0h,4,100\r\n6,21,100H ,3,200\r\n9,7,40,1,300\r\n");
  LegacyImportSettings settings;
  // The field is preset so the test can tell whether an F line without a number leaves it alone.
  settings.FailPoint = 44;
  std::vector<MOD_COMMAND> commands;
  ASSERT_EQ(ImportLegacyText(path, settings, commands).outcome, Outcome::Complete);
  // Traced from "C3,4800,7,o,2": 4800 is baud index 2, 7 data bits is index 0, 'o' is parity index
  // 1 and 2 stop bits is index 1.
  EXPECT_EQ(settings.ComPort, 3);
  EXPECT_EQ(settings.BaudIndex, 2);
  EXPECT_EQ(settings.DataBitsIndex, 0);
  EXPECT_EQ(settings.ParityIndex, 1);
  EXPECT_EQ(settings.StopBitsIndex, 1);
  EXPECT_EQ(settings.ScanPeriodPoint, 12);
  EXPECT_EQ(settings.FailPoint, 44);  // "Fx" holds no number
  EXPECT_EQ(settings.ScanInterval, 750);
  // The "N" line sets SignalEOS to 0.
  EXPECT_EQ(settings.SignalEOS, 0);
  ASSERT_EQ(commands.size(), 3u);
  // The third value is the runtime code passed through ImportFunctionIndex: 17 gives 7, 21 gives
  // 11 and 7 gives 6. The slave stays text, and the register text is kept exactly as written,
  // blanks and case included.
  const MOD_COMMAND float_read{"5", 1, 7, 4, 100, 0, 0, 1, "1A0h"};
  const MOD_COMMAND alarm_write{"6", 1, 11, 3, 200, 0, 0, 0, "100H "};
  const MOD_COMMAND code7{"9", 1, 6, 1, 300, 0, 0, 0, "40"};
  EXPECT_EQ(commands[0], float_read);
  EXPECT_EQ(commands[1], alarm_write);
  EXPECT_EQ(commands[2], code7);
}

TEST(LegacyImportTest, MissingFileCannotBeOpened) {
  TempDir dir;
  LegacyImportSettings settings;
  std::vector<MOD_COMMAND> commands;
  const auto result = ImportLegacyText(dir.File("none.rtu"), settings, commands);
  EXPECT_EQ(result.outcome, Outcome::CannotOpen);
  EXPECT_EQ(result.message, "Import Error: File could not be opened");
}

TEST(LegacyImportTest, FunctionIndexOfEveryRuntimeCode) {
  // Codes 16 and 7 share index 6. Codes 0, 10, 22 and 23 have no index, and the import reports 10
  // and 22 as unsupported functions.
  const std::pair<int32_t, std::optional<int32_t>> cases[] = {
      {1, 0},
      {6, 5},
      {7, 6},
      {9, 8},
      {16, 6},
      {17, 7},
      {21, 11},
      {0, std::nullopt},
      {10, std::nullopt},
      {22, std::nullopt},
      {23, std::nullopt},
  };
  for (const auto& [code, index] : cases) EXPECT_EQ(ImportFunctionIndex(code), index) << code;
}

}  // namespace
