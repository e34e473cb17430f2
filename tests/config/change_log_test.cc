/*
 * Checks two text outputs built from a saved Modbus configuration. ChangeLines compares an old and
 * a new configuration and returns one line per changed field, each prefixed with the file path.
 * ExportItems hands a callback the pieces of a comma-separated listing. Saved fixes the serial
 * settings, so only the field a test touches differs. Change lines list the global settings first
 * and then the rows by index, and CutChangeLine shortens a line for the database without splitting
 * a UTF-8 character.
 */
#include "config/change_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tests/support/command_rows.h"

namespace {

// Every expected change line starts with this path and a space, because ChangeLines prefixes its
// first argument.
const std::string kPath = "/cfg/plant.rt3";

using test_support::Command;

// A saved configuration: its used commands in rows 0 up, filler records after them.
MODBUSConf Saved(int32_t protocol, const std::vector<MOD_COMMAND>& commands) {
  // The expected lines below show that Command's arguments are the address, slave ID, function,
  // count, database point and register text.
  MODBUSConf conf = test_support::ConfigurationWith(protocol, commands);
  conf.ComPort = 1;
  // BaudIndex 3 prints as 9600 and DataBitsIndex 1 as 8, both in the change lines and in the
  // export.
  conf.BaudIndex = 3;
  conf.DataBitsIndex = 1;
  conf.ScanInterval = 1000;
  return conf;
}

MODBUSConf TcpPlant() {
  std::vector<MOD_COMMAND> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(Command("10.0.0." + std::to_string(i + 1), 1, 2, 2, 100 + 10 * i, "40"));
  }
  return Saved(0, rows);
}

std::string Exported(const MODBUSConf& conf) {
  std::string text;
  // Each item already carries its own comma or line end (a register item is "text,"), so plain
  // concatenation rebuilds the listing.
  ExportItems(conf, [&text](std::string_view item) { text += item; });
  return text;
}

TEST(ChangeLinesTest, ScanIntervalAndFourthCountInOrder) {
  const MODBUSConf old_conf = TcpPlant();
  MODBUSConf new_conf = old_conf;
  new_conf.ScanInterval = 500;
  // Row 3 is the fourth command, and its line follows the ScanInterval line, so globals are
  // compared before rows.
  new_conf.Commands[3].Count = 4;
  EXPECT_EQ(ChangeLines(kPath, old_conf, new_conf),
            (std::vector<std::string>{kPath + " ScanInterval changed from 1000 to 500",
                                      kPath + " [3] Count changed from 2 to 4"}));
}

TEST(ChangeLinesTest, DeletingTheOnlyCommandOfATcpConfiguration) {
  // With its only command removed, row 0 becomes a filler record. The filler prints its address
  // and count as -1, its function and register as [Unused] and its point as 0. A TCP row labels
  // its address "IP Address".
  const MODBUSConf old_conf = Saved(0, {Command("10.0.0.1", 1, 2, 2, 100, "40")});
  const MODBUSConf new_conf = Saved(0, {});
  EXPECT_EQ(
      ChangeLines(kPath, old_conf, new_conf),
      (std::vector<std::string>{
          kPath + " [0] IP Address changed from 10.0.0.1 to -1",
          kPath + " [0] Function changed from Read Holding Register to [Unused]",
          kPath + " [0] Register changed from 40 to [Unused]",
          kPath + " [0] Count changed from 2 to -1", kPath + " [0] Point changed from 100 to 0"}));
}

TEST(ChangeLinesTest, EachGlobalSettingHasItsLine) {
  const struct {
    int32_t protocol;
    std::function<void(MODBUSConf&)> change;
    // Each case changes one field of a one-row configuration of the given protocol (0 TCP, 1 RTU,
    // 2 ASCII). In the INT32_MAX case StopBits expects 2147483648, so index + 1 is computed
    // without wrapping at 32 bits. BaudIndex 9 prints 0 and ParityIndex 7 prints an empty name,
    // because neither index names a list entry.
    std::vector<std::string> lines;
  } cases[] = {
      {1, [](MODBUSConf& c) { c.ComPort = 4; }, {" Com Port changed from 1 to 4"}},
      {1, [](MODBUSConf& c) { c.BaudIndex = 6; }, {" BaudRate changed from 9600 to 62500"}},
      {1, [](MODBUSConf& c) { c.BaudIndex = 9; }, {" BaudRate changed from 9600 to 0"}},
      {1, [](MODBUSConf& c) { c.DataBitsIndex = 0; }, {" DataBits changed from 8 to 7"}},
      {1, [](MODBUSConf& c) { c.StopBitsIndex = 1; }, {" StopBits changed from 1 to 2"}},
      // Stop bits outside the list still print as index + 1.
      {1, [](MODBUSConf& c) { c.StopBitsIndex = 5; }, {" StopBits changed from 1 to 6"}},
      {1, [](MODBUSConf& c) { c.StopBitsIndex = -1; }, {" StopBits changed from 1 to 0"}},
      {1,
       [](MODBUSConf& c) { c.StopBitsIndex = INT32_MAX; },
       {" StopBits changed from 1 to 2147483648"}},
      {1, [](MODBUSConf& c) { c.ParityIndex = 2; }, {" Parity changed from None to Even"}},
      {1, [](MODBUSConf& c) { c.ParityIndex = 7; }, {" Parity changed from None to "}},
      {0, [](MODBUSConf& c) { c.FailPoint = 9; }, {" FailPoint changed from 0 to 9"}},
      {0, [](MODBUSConf& c) { c.ScanPeriodPoint = 8; }, {" ScanPeriod changed from 0 to 8"}},
      {0, [](MODBUSConf& c) { c.SignalEOS = 1; }, {" EOS changed from 0 to 1"}},
      {1, [](MODBUSConf& c) { c.Protocol = 2; }, {" Protocol changed from RTU to ASCII"}},
      {0, [](MODBUSConf& c) { c.NetworkPort = 1502; }, {" NetworkPort changed from 502 to 1502"}},
      // A serial configuration compares neither the network port nor the slave IDs.
      {1,
       [](MODBUSConf& c) {
         c.NetworkPort = 1502;
         c.Commands[0].SlaveID = 9;
       },
       {}},
      // Switching to TCP compares them.
      {1,
       [](MODBUSConf& c) {
         // A new side of TCP is enough for the network port to be compared, and the protocol line
         // comes before the port line.
         c.Protocol = 0;
         c.NetworkPort = 1502;
       },
       {" Protocol changed from RTU to TCP", " NetworkPort changed from 502 to 1502"}},
      {0,
       [](MODBUSConf& c) {
         // IPAddress and ConfigVersion are not compared, so this case expects no line.
         c.IPAddress = "10.1.1.1";
         c.ConfigVersion = 7;
       },
       {}},
  };
  for (const auto& c : cases) {
    const MODBUSConf old_conf = Saved(c.protocol, {Command("1", 1, 2, 2, 100, "40")});
    MODBUSConf new_conf = old_conf;
    // The change runs on the copy only. old_conf keeps the saved values, so any line comes from
    // that one change.
    c.change(new_conf);
    std::vector<std::string> expected;
    for (const std::string& tail : c.lines) expected.push_back(kPath + tail);
    EXPECT_EQ(ChangeLines(kPath, old_conf, new_conf), expected);
  }
}

TEST(ChangeLinesTest, RowFieldsComparedByPositionAndCase) {
  // Protocol 1 is serial, so the address is labelled plain "Address", while float type and fail
  // point keep their "IP" labels.
  MODBUSConf old_conf =
      Saved(1, {Command("1", 0, 2, 2, 100, "1ah"), Command("2", 0, 7, 1, 0, "5")});
  // A zero point makes row 1 show its register as [Unused]. Its unchanged function 7 still gives
  // no line, because lines come only from stored values that differ.
  old_conf.Commands[1].DatabasePoint = 0;  // present but unused
  MODBUSConf new_conf = old_conf;
  // Register texts are compared as written, so a change of letter case alone is reported.
  new_conf.Commands[0].Register = "1AH";
  new_conf.Commands[0].FloatType = 1;
  new_conf.Commands[0].FailPoint = 7;
  new_conf.Commands[0].Address = "3";
  new_conf.Commands[1] = Command("2", 0, 7, 1, 200, "6");
  // Row 2 was a filler record, and each differing field gets a line in the order address,
  // function, register, count, point.
  new_conf.Commands[2] = Command("4", 0, 0, 1, 300, "9");
  EXPECT_EQ(
      ChangeLines(kPath, old_conf, new_conf),
      (std::vector<std::string>{
          kPath + " [0] Address changed from 1 to 3",
          kPath + " [0] Register changed from 1ah to 1AH",
          kPath + " [0] IP Float Type changed from 0 to 1",
          kPath + " [0] IP Fail Point changed from 0 to 7",
          kPath + " [1] Register changed from [Unused] to 6",
          kPath + " [1] Point changed from 0 to 200", kPath + " [2] Address changed from -1 to 4",
          kPath + " [2] Function changed from [Unused] to Read Coil Status",
          kPath + " [2] Register changed from [Unused] to 9",
          kPath + " [2] Count changed from -1 to 1", kPath + " [2] Point changed from 0 to 300"}));
}

TEST(ChangeLinesTest, LinesAreCutForTheDatabase) {
  // Lines are cut to 255 bytes, and shorter ones come back unchanged.
  EXPECT_EQ(CutChangeLine(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(CutChangeLine("short"), "short");
  // A two-byte character across the limit is left out whole.
  const std::string line = std::string(254, 'a') + "\xC3\xA9" + "tail";
  // 254 'a' plus the two-byte character is 256 bytes, so the cut falls before the character and
  // leaves 254 bytes rather than half of it.
  EXPECT_EQ(CutChangeLine(line), std::string(254, 'a'));
}

TEST(ExportItemsTest, SerialExampleLines) {
  // A serial export has a header of ten global fields and one value line, then a seven-field row
  // header and one line per used row.
  const MODBUSConf conf = Saved(1, {Command("1", 0, 2, 2, 100, "40")});
  EXPECT_EQ(Exported(conf),
            "Global Settings \n"
            "Com Port, Baud, DataBits, StopBits, Parity, Scan Interval, FailPoint, Scan Period "
            "Pt, Signal EOS, Protocol\n"
            "1,9600,8,1,None,1000,0,0,0,RTU\n"
            "Address,Function,Register, Count, Database Point, Float Type, Fail Point\n"
            "1,Read Holding Register,40,2,100,0,0\n");
}

TEST(ExportItemsTest, TcpHasSixSettingsAndEightCommandFields) {
  // Row 1 has point 0, so it is left out, while row 2 after it is still exported. TCP rows add the
  // slave ID as an eighth field.
  MODBUSConf conf =
      Saved(0, {Command("10.0.0.1", 3, 7, 2, 100, "1AH"), Command("10.0.0.2", 4, 0, 1, 0, "1"),
                Command("10.0.0.3", 5, 4, 1, 300, "7")});
  conf.Commands[0].FloatType = 1;
  conf.Commands[2].FloatType = 5;
  conf.Commands[2].FailPoint = -4;
  conf.NetworkPort = 1502;
  conf.SignalEOS = 1;
  EXPECT_EQ(Exported(conf),
            "Global Settings \n"
            "Scan Interval, FailPoint, Scan Period Pt, Signal EOS, Protocol, Network Port\n"
            "1000,0,0,1,TCP,1502\n"
            "IP Address,Function,Register, Count, Database Point, Float Type, Fail Point, "
            "Slave ID\n"
            "10.0.0.1,Read Holding Registers as float,1AH,2,100,1,0,3\n"
            "10.0.0.3,Force Single Coil,7,1,300,5,-4,5\n");
}

TEST(ExportItemsTest, UnusedRowsAndLongTexts) {
  // A configuration without commands still gets both header lines but no row line.
  EXPECT_EQ(Exported(Saved(2, {})),
            "Global Settings \n"
            "Com Port, Baud, DataBits, StopBits, Parity, Scan Interval, FailPoint, Scan Period "
            "Pt, Signal EOS, Protocol\n"
            "1,9600,8,1,None,1000,0,0,0,ASCII\n"
            "Address,Function,Register, Count, Database Point, Float Type, Fail Point\n");
  MODBUSConf odd_stop_bits = Saved(1, {});
  odd_stop_bits.StopBitsIndex = 2;
  // StopBitsIndex 2 exports as 3, the same index + 1 the change lines use.
  EXPECT_NE(Exported(odd_stop_bits).find("\n1,9600,8,3,None,"), std::string::npos);
  const std::string long_register(400, '9');
  std::vector<std::string> items;
  ExportItems(Saved(1, {Command("1", 0, 2, 2, 100, long_register)}),
              [&items](std::string_view item) { items.emplace_back(item); });
  // The 400-character register comes through as one whole item with its comma, so the export
  // applies no 255-byte cut.
  EXPECT_NE(std::find(items.begin(), items.end(), long_register + ","), items.end());
}

}  // namespace
