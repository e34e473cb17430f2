/*
 * Tests the configuration check. CheckConfiguration returns problems that DescribeProblem turns
 * into "row N, Field: message", or "Field: message" for global settings. Each broken case damages
 * one kind of field in a sound TCP configuration and expects exactly the listed lines, in order.
 * Separate tests cover the editor's single-field rules and the transfer count limit per runtime
 * function code. They also cover FormatLosses, which names each value an RT2 or RT3 file would
 * store differently.
 */
#include "config/conf_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/config/config_test_support.h"

namespace {

// A sound Modbus TCP plant of two commands, as the window saves it.
MODBUSConf TcpPlant() {
  // The messages below bear out the brace order: address, slave ID, function, count, database
  // point, fail point, float type, register-is-hex flag, register text.
  MODBUSConf conf;
  // Filling first leaves rows 2 onward as filler records, which the check skips.
  conf.Commands.fill(MOD_COMMAND::FillerRecord());
  conf.Commands[0] = {"10.0.0.5", 1, 2, 10, 100, 50, 0, 0, "40"};
  // Function 7 sends two registers per value, so count 62 means 124 registers, just inside the
  // limit of 125. The flag 1 matches the hex text "1AH".
  conf.Commands[1] = {"10.0.0.6", 2, 7, 62, 200, 0, 1, 1, "1AH"};
  conf.ComPort = 1;
  conf.BaudIndex = 3;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 1000;
  conf.IPAddress = "10.0.0.5";
  return conf;
}

MODBUSConf SerialPlant() {
  MODBUSConf conf = TcpPlant();
  conf.Protocol = 2;
  conf.IPAddress = "0.0.0.0";
  // Serial rows name slave numbers 7 and 247 as addresses, and the large counts 2000 and 123 are
  // still accepted for these functions.
  conf.Commands[0] = {"7", 0, 0, 2000, 100, 0, 0, 0, "1"};
  conf.Commands[1] = {"247", 0, 6, 123, 300, 0, 0, 0, "10"};
  return conf;
}

std::vector<std::string> Described(const std::vector<ConfProblem>& problems) {
  std::vector<std::string> lines;
  // Turning problems into text makes a failure print readable lines.
  for (const ConfProblem& p : problems) lines.push_back(DescribeProblem(p));
  return lines;
}

TEST(ConfCheckTest, SoundPlantsHaveNoProblem) {
  EXPECT_EQ(Described(CheckConfiguration(TcpPlant())), std::vector<std::string>{});
  EXPECT_EQ(Described(CheckConfiguration(SerialPlant())), std::vector<std::string>{});
  // Unused rows say nothing, whatever they hold: the readers skip them.
  MODBUSConf conf = TcpPlant();
  // Both a zero and a negative point, 0 and -4 here, leave the row unchecked despite bad values in
  // every other field.
  conf.Commands[5] = {"junk", -7, 99, -1, 0, -3, 42, 5, "xyz"};
  conf.Commands[6] = {"junk", -7, 99, -1, -4, -3, 42, 5, "xyz"};
  EXPECT_EQ(Described(CheckConfiguration(conf)), std::vector<std::string>{});
}

struct BrokenCase {
  const char* name;
  std::function<void(MODBUSConf&)> damage;
  std::vector<std::string> problems;
};

class ConfCheckBrokenTest : public testing::TestWithParam<BrokenCase> {};

// One kind of problem per case, with the editor's or the driver's own message where it has
// one.
TEST_P(ConfCheckBrokenTest, ReportsEachProblemWithRowAndField) {
  MODBUSConf conf = TcpPlant();
  // Each case damages its own copy of the sound plant, so any line comes from that damage alone.
  GetParam().damage(conf);
  EXPECT_EQ(Described(CheckConfiguration(conf)), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfCheckBrokenTest,
    testing::Values(
        BrokenCase{
            "Count0",
            [](MODBUSConf& c) { c.Commands[1].Count = 0; },
            {"row 1, Count: Count must be 1 or greater",
             "row 1, Count: Modbus: Command 1: count 0 is outside the transfer limit 1..125"}},
        BrokenCase{"CountAboveTransfer",
                   [](MODBUSConf& c) { c.Commands[0].Count = 100000; },
                   {"row 0, Count: Modbus: Command 0: count 100000 is outside the transfer limit "
                    "1..125"}},
        // The driver sends two registers per float: the whole count is checked, not the low
        // 16 bits its runtime table keeps (2 here).
        BrokenCase{"FloatCountDoubles",
                   [](MODBUSConf& c) { c.Commands[1].Count = 32769; },
                   {"row 1, Count: Modbus: Command 1: count 65538 is outside the transfer limit "
                    "1..125"}},
        BrokenCase{"FunctionUnknown",
                   [](MODBUSConf& c) { c.Commands[0].Function = 99; },
                   {"row 0, Function: Modbus: Command 0: function 99 is not supported, skipped"}},
        BrokenCase{"RegisterNotANumber",
                   [](MODBUSConf& c) { c.Commands[0].Register = "abc"; },
                   {"row 0, Register: Invalid register value",
                    "row 0, Register: Modbus: Command 0: start register 0 cannot be sent"}},
        BrokenCase{"RegisterTooLong",
                   [](MODBUSConf& c) { c.Commands[0].Register = std::string(31, '0') + "1"; },
                   {"row 0, Register: Invalid register value"}},
        BrokenCase{"RegisterAbove16Bits",
                   [](MODBUSConf& c) { c.Commands[0].Register = "70000"; },
                   {"row 0, Register: Register \"70000\" names 70000, outside 1 to 65535"}},
        BrokenCase{"RegisterLow16BitsZero",
                   [](MODBUSConf& c) { c.Commands[1].Register = "10000H"; },
                   {"row 1, Register: Modbus: Command 1: start register 0 cannot be sent"}},
        BrokenCase{"RegisterIsHexTwo",
                   [](MODBUSConf& c) { c.Commands[0].RegisterIsHex = 2; },
                   {"row 0, RegisterIsHex: RegisterIsHex 2 is not 0 or 1"}},
        // The flag disagrees with the text's last character where it changes the number:
        // "1AH" read as decimal is 1; "40" read as hexadecimal is 64; "10" is 10 or 16.
        BrokenCase{"RegisterIsHexDisagrees",
                   [](MODBUSConf& c) {
                     c.Commands[0].RegisterIsHex = 1;
                     c.Commands[1].RegisterIsHex = 0;
                     c.Commands[1].Register = "1AH";
                   },
                   {"row 0, RegisterIsHex: RegisterIsHex 1 does not match Register \"40\": the "
                    "driver reads register 64, the text names 40",
                    "row 1, RegisterIsHex: RegisterIsHex 0 does not match Register \"1AH\": the "
                    "driver reads register 1, the text names 26"}},
        BrokenCase{"RegisterIsHexOnDigitsBelowTen",
                   [](MODBUSConf& c) {
                     c.Commands[0].RegisterIsHex = 1;
                     // "7" is the same number in either base, so the flag cannot disagree with it.
                     c.Commands[0].Register = "7";
                   },
                   {}},
        BrokenCase{"FloatTypeOutsideList",
                   [](MODBUSConf& c) { c.Commands[1].FloatType = 8; },
                   {"row 1, FloatType: FloatType 8 names no byte order (0 to 7)"}},
        BrokenCase{"PointsAbove16Bits",
                   [](MODBUSConf& c) {
                     // 65536 is one past 16 bits, and a fail point of -1 is refused because 0
                     // already means none.
                     c.Commands[0].DatabasePoint = 65536;
                     c.Commands[0].FailPoint = -1;
                   },
                   {"row 0, DatabasePoint: DatabasePoint 65536 is above 65535",
                    "row 0, FailPoint: FailPoint -1 is outside 0 (none) to 65535"}},
        BrokenCase{"TcpAddresses",
                   [](MODBUSConf& c) {
                     c.Commands[0].Address = "127.0.0";
                     c.Commands[1].Address = "300.1.2.3";
                     // "127.0.0" has only three parts and 300 is above 255, so neither is an IPv4
                     // address. A slave ID of 256 is past 255.
                     c.Commands[1].SlaveID = 256;
                   },
                   {"row 0, Address: IP address \"127.0.0\" is not an IPv4 address such as "
                    "192.168.0.10",
                    "row 1, Address: IP address \"300.1.2.3\" is not an IPv4 address such as "
                    "192.168.0.10",
                    "row 1, SlaveID: SlaveID 256 is outside 0 to 255"}},
        BrokenCase{"SerialAddress",
                   [](MODBUSConf& c) {
                     // On a serial line, both an address above 255 and an IP text are refused as
                     // slave addresses.
                     c.Protocol = 1;
                     c.Commands[0].Address = "256";
                     c.Commands[1].Address = "10.0.0.6";
                   },
                   {"row 0, Address: Address \"256\" is not a slave address 0 to 255",
                    "row 1, Address: Address \"10.0.0.6\" is not a slave address 0 to 255"}},
        BrokenCase{"Protocol9",
                   [](MODBUSConf& c) { c.Protocol = 9; },
                   {"Protocol: Protocol 9 is not 0 (TCP), 1 (RTU) or 2 (ASCII)",
                    "row 0, Address: Address \"10.0.0.5\" is not a slave address 0 to 255",
                    "row 1, Address: Address \"10.0.0.6\" is not a slave address 0 to 255"}},
        // The driver names a bad baud index only for a serial line; the window's list
        // misreads it with any protocol.
        BrokenCase{"BaudIndexSerial",
                   [](MODBUSConf& c) {
                     // The addresses are made valid slave numbers first, so only the port and baud
                     // lines remain. ComPort 0 is refused because 1 is COM1.
                     c.Protocol = 1;
                     c.Commands[0].Address = "1";
                     c.Commands[1].Address = "2";
                     c.BaudIndex = 77;
                     c.ComPort = 0;
                   },
                   {"ComPort: ComPort 0 names no serial port (1 is COM1)",
                    "BaudIndex: Modbus: Bad Baud Rate index 77"}},
        BrokenCase{"ListsTcp",
                   [](MODBUSConf& c) {
                     // On TCP the list indexes give the list messages, with ranges 0 to 6, 0 to 1,
                     // 0 to 1 and 0 to 4.
                     c.BaudIndex = 7;
                     c.DataBitsIndex = 2;
                     c.StopBitsIndex = -1;
                     c.ParityIndex = 5;
                   },
                   {"BaudIndex: BaudIndex 7 names no entry of its list (0 to 6)",
                    "DataBitsIndex: DataBitsIndex 2 names no entry of its list (0 to 1)",
                    "StopBitsIndex: StopBitsIndex -1 names no entry of its list (0 to 1)",
                    "ParityIndex: ParityIndex 5 names no entry of its list (0 to 4)"}},
        BrokenCase{"GlobalNumbers",
                   [](MODBUSConf& c) {
                     // ScanPeriodPoint 10001 is one past the editor's limit, so its message is the
                     // editor's prompt.
                     c.ScanInterval = -5;
                     c.FailPoint = -1;
                     c.ScanPeriodPoint = 10001;
                     c.SignalEOS = 2;
                     c.IPAddress = "localhost";
                     c.NetworkPort = 0;
                   },
                   {"ScanInterval: ScanInterval -5 ms is below 0",
                    "FailPoint: FailPoint -1 is below 0 (0 is none)",
                    "ScanPeriodPoint: Enter an integer between 0 and 10000.",
                    "SignalEOS: SignalEOS 2 is not 0 or 1",
                    "IPAddress: IPAddress \"localhost\" is not an IPv4 address such as "
                    "192.168.0.10",
                    "NetworkPort: NetworkPort 0 is outside 1 to 65535"}}),
    config_test::CaseName());

// The editor's texts: the register rules of ADD, the count and point rules at their edges.
TEST(ConfCheckTest, EditorRulesAtTheirEdges) {
  // The accepted texts include a leading space, a negative number, a 0x prefix with a trailing H,
  // and 31 nines. The 32-character text refused below marks 31 as the longest length taken.
  const std::vector<std::string> accepted{
      "12h", "0x1Ah", "40", " 40", "-1", "1AH", std::string(31, '9')};
  for (const std::string& text : accepted) {
    EXPECT_EQ(RegisterTextProblem(text), std::nullopt) << text;
  }
  // The refused texts are an empty or blank text, a lone H, non-hex letters, hex letters without
  // the trailing H, a leading x, and 32 characters.
  const std::vector<std::string> refused{"", " ", "H", "GH", "AB", "x40", std::string(32, '1')};
  for (const std::string& refused_text : refused) {
    EXPECT_EQ(RegisterTextProblem(refused_text), "Invalid register value") << refused_text;
  }
  // Count's lower edge is 1, and the scan period point accepts 10000 but not -1.
  EXPECT_EQ(CountProblem(0), "Count must be 1 or greater");
  EXPECT_EQ(CountProblem(1), std::nullopt);
  EXPECT_EQ(DatabasePointProblem(0), "Database point invalid");
  EXPECT_EQ(DatabasePointProblem(-1), std::nullopt);  // the editor refuses point 0 only
  EXPECT_EQ(ScanPeriodPointProblem(10000), std::nullopt);
  EXPECT_EQ(ScanPeriodPointProblem(-1), "Enter an integer between 0 and 10000.");
}

TEST(ConfCheckTest, TransferLimitsByRuntimeCode) {
  // A limit of 0, as code 21 shows below, draws no notice however large the count.
  const std::vector<std::pair<int, int>> limits{{1, 2000}, {2, 2000}, {3, 125},  {4, 125},
                                                {5, 0},    {6, 0},    {16, 123}, {17, 125},
                                                {18, 0},   {21, 0},   {22, 125}, {23, 125}};
  for (const auto& [code, limit] : limits) EXPECT_EQ(TransferCountLimit(code), limit) << code;
  // Code 16's limit is 123, so 124 draws the notice with command number 4 and 123 does not.
  EXPECT_EQ(TransferCountNotice(4, 16, 124),
            "Modbus: Command 4: count 124 is outside the transfer limit 1..123");
  EXPECT_EQ(TransferCountNotice(4, 16, 123), std::nullopt);
  EXPECT_EQ(TransferCountNotice(4, 21, 100000), std::nullopt);  // sent once per point
}

// RT2 holds neither the TCP settings nor a command's fail point, float type, slave ID or
// address text; each loss is named. RT3 holds everything a sound record has.
TEST(ConfCheckTest, FormatLossesNameWhatRt2CannotHold) {
  // NetworkPort 1502 differs from the 502 that RT2 stores, so it must be named.
  MODBUSConf conf = TcpPlant();
  conf.NetworkPort = 1502;
  EXPECT_EQ(Described(FormatLosses(conf, "plant.rt3")), std::vector<std::string>{});
  // The extension is matched regardless of case, so .RT2 selects RT2. Globals come first, then
  // each row's fields, and the RT2 address keeps only "10".
  EXPECT_EQ(Described(FormatLosses(conf, "/cfg/plant.RT2")),
            (std::vector<std::string>{
                "IPAddress: \"10.0.0.5\" is stored as \"\" in an RT2 file",
                "Protocol: 0 is stored as 1 in an RT2 file",
                "NetworkPort: 1502 is stored as 502 in an RT2 file",
                "row 0, Address: \"10.0.0.5\" is stored as \"10\" in an RT2 file",
                "row 0, FailPoint: 50 is stored as 0 in an RT2 file",
                "row 1, Address: \"10.0.0.6\" is stored as \"10\" in an RT2 file",
                "row 1, SlaveID: 2 is stored as 1 in an RT2 file",
                "row 1, FloatType: 1 is stored as 0 in an RT2 file",
            }));
}

TEST(ConfCheckTest, SerialPlantFitsRt2ButNotEveryAddressText) {
  // Protocol 1 with an empty IPAddress and plain slave numbers is the shape RT2 holds without
  // loss.
  MODBUSConf conf = SerialPlant();
  conf.Protocol = 1;
  conf.IPAddress.clear();
  // The window stores SlaveID 0 for serial commands; RT2 reads 1, which no serial reader uses.
  EXPECT_EQ(Described(FormatLosses(conf, "plant.rt2")), std::vector<std::string>{});
  // In RT2, "007" keeps only "7", and protocol 2 is stored as 1.
  conf.Commands[0].Address = "007";
  conf.Protocol = 2;
  EXPECT_EQ(
      Described(FormatLosses(conf, "plant.rt2")),
      (std::vector<std::string>{"Protocol: 2 is stored as 1 in an RT2 file",
                                "row 0, Address: \"007\" is stored as \"7\" in an RT2 file"}));
  // A float type beyond 10 is dropped by the reader of either variant.
  conf = TcpPlant();
  conf.Commands[0].FloatType = 11;
  EXPECT_EQ(Described(FormatLosses(conf, "plant.rt3")),
            std::vector<std::string>{"row 0, FloatType: 11 is stored as 0 in an RT3 file"});
}

}  // namespace
