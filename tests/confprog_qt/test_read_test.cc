// The test read: its checks, its texts and layout arithmetic, presses of TEST in the Qt
// window against a pymodbus Modbus/TCP device, and `rtconf test` beside them.
#include "confprog/test_read.h"

#include <QMessageBox>
#include <QTableWidget>
#include <QTest>
#include <array>
#include <functional>
#include <sstream>
#include <tuple>

#include "config/function_kind.h"
#include "confprog/qt_dialogs.h"
#include "confprog/qt_ip_address.h"
#include "confprog/test_read_window.h"
#include "tests/confprog_qt/window_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"

namespace confprog_qt_test {
namespace {

using test_support::ModbusPeer;
using test_support::PeerFraming;
using test_support::PeerKind;

const char kReadFailed[] =
    "Unable to read register(s)!\n\n- Check you've set the correct device address.\n- Check the "
    "device is connected to ";

TEST(TestReadCheck, RefusesBeforeOpeningAnyChannel) {
  const struct {
    std::size_t commands;
    int32_t count;
    std::string reg;
    std::optional<std::string> message;
  } cases[] = {
      {1000, 0, "H", "Unable to add function MAX=1000"},
      {999, 0, "H", "Count must be 1 or greater"},
      {0, -3, "1", "Count must be 1 or greater"},
      {0, 1, "H", "Invalid register value"},
      {0, 1, "", "Invalid register value"},
      {0, 1, "AB", "Invalid register value"},  // decimal without a trailing H
      {0, 1, "x10H", "Invalid register value"},
      {0, 1, std::string(32, '1'), "Invalid register value"},
      {0, 1, std::string(31, '1'), std::nullopt},
      {0, 1, "100H", std::nullopt},
      {0, 1, " 12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    TestReadRequest r;
    r.CommandCount = c.commands;
    r.Count = c.count;
    r.Register = c.reg;
    EXPECT_EQ(CheckTestRead(r), c.message) << c.reg << " " << c.count;
  }
}

TEST(TestReadResult, NumbersAndFormatsValuesByKind) {
  CTestDlg floats;
  floats.kind = 7;
  floats.start = 256;
  floats.count = 3;
  floats.values = {12.5, -0.00004, 3.14159265};
  CTestDlg coils;
  coils.kind = 0;
  coils.start = 40;
  coils.count = 3;
  coils.values = {1, 0, 1};
  const std::array<std::string, 3> float_registers = {"256", "258", "260"};
  const std::array<std::string, 3> float_values = {"12.5000", "-0.0000", "3.1416"};
  const std::array<std::string, 3> coil_registers = {"40", "41", "42"};
  const std::array<std::string, 3> coil_values = {"1", "0", "1"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(floats.RegisterText(i), float_registers[i]);
    EXPECT_EQ(floats.ValueText(i), float_values[i]);
    EXPECT_EQ(coils.RegisterText(i), coil_registers[i]);
    EXPECT_EQ(coils.ValueText(i), coil_values[i]);
  }
  floats.caption_text = "Read 3 Registers starting from 100H";
  EXPECT_EQ(floats.Caption(), "Modbus Configuration Program - Read 3 Registers starting from 100H");
}

TEST(TestReadResult, ColumnPairsOfTenValues) {
  const struct {
    int16_t count;
    int pairs;
    int width;  // for a list 600 pixels wide
    bool widened;
  } cases[] = {
      {1, 1, 295, false},  {10, 1, 295, false}, {11, 2, 149, false},
      {20, 2, 149, false}, {50, 5, 59, false},  {51, 6, 49, true},
  };
  for (const auto& c : cases) {
    CTestDlg dlg;
    dlg.count = c.count;
    EXPECT_EQ(dlg.Pairs(), c.pairs) << c.count;
    EXPECT_EQ(dlg.ColumnWidth(600), c.width) << c.count;
    EXPECT_EQ(dlg.Widened(), c.widened) << c.count;
  }
  EXPECT_EQ(CTestDlg::RowOf(10), 0);
  EXPECT_EQ(CTestDlg::PairOf(10), 1);
  EXPECT_EQ(CTestDlg::RowOf(59), 9);
  EXPECT_EQ(CTestDlg::PairOf(59), 5);
}

TEST(TestReadResult, WideningDoublesTheDialogAndAlignsClose) {
  const ReadResultGeometry narrow{490, {10, 11, 480, 190}, {395, 198, 480, 221}};
  const ReadResultGeometry wide = WidenReadResult(narrow);
  EXPECT_EQ(wide, (ReadResultGeometry{980, {10, 11, 970, 190}, {885, 198, 970, 221}}));
}

TEST(TestReadChannel, PortNamesAndFailedOpensNameTheirTarget) {
  test_support::TestEnvironment environment;
  const struct {
    int32_t protocol;
    int32_t com_port;
    int32_t data_bits_index;
    std::string message;
  } cases[] = {
      {1, 3, 0, "Unable to connect to COM3"},
      {2, 12, 1, "Unable to connect to \\\\.\\COM12"},
  };
  ModbusMainProtocol protocol;
  for (const auto& c : cases) {
    TestReadRequest r;
    r.Protocol = c.protocol;
    r.ComPort = c.com_port;
    r.DataBitsIndex = c.data_bits_index;
    r.Count = 1;
    EXPECT_EQ(PerformTestRead(protocol, r).message, c.message);
  }
}

// What a request holds, in one comparable value; the IP address only for Modbus TCP, the
// one protocol that uses it (the window's control keeps its last address on a serial line).
auto Fields(const TestReadRequest& r) {
  return std::make_tuple(r.Protocol, r.Protocol == 0 ? r.IpAddress : 0u, r.NetworkPort, r.ComPort,
                         r.BaudIndex, r.DataBitsIndex, r.StopBitsIndex, r.ParityIndex, r.Slave,
                         r.Function, r.Register, r.Count, r.FloatType, r.CommandCount);
}

// The request rtconf builds for a row of a file is the one the window builds once it has
// opened the file and the engineer has clicked that row: serial and TCP rows, an RT2 file.
TEST_F(WindowTest, ARowOfAFileGivesTheRequestOfTheWindowWithThatRowClicked) {
  const struct {
    const char* name;
    int32_t protocol;
    std::vector<MOD_COMMAND> rows;
  } cases[] = {
      {"serial.rt3",
       2,
       {test_support::Command("17", 0, ReadHoldingFloat, 2, 100, "1AH", 3, 1),
        test_support::Command("200", 0, ReadInputRegister, 5, 120, "  40")}},
      {"tcp.rt3",
       0,
       {test_support::Command("10.1.2.3", 9, ReadCoilStatus, 4, 200, "40"),
        test_support::Command("192.168.7.250", 255, ReadHoldingFloat, 1, 210, "7", 6)}},
      {"legacy.rt2", 0, {test_support::Command("3", 0, ReadHoldingRegister, 8, 300, "100H")}},
  };
  for (const auto& c : cases) {
    MODBUSConf conf = test_support::ConfigurationWith(c.protocol, c.rows);
    conf.ComPort = 12;
    conf.BaudIndex = 5;
    conf.DataBitsIndex = 0;
    conf.StopBitsIndex = 1;
    conf.ParityIndex = 2;
    conf.NetworkPort = 1502;
    const std::string path = environment.Path(c.name);
    conf.Save(path);
    QueueAnswer([path](QDialog& dialog) { return ChooseInFileDialog(dialog, path); });
    window.dialog().OnCommand(cmd::kOpen);
    const MODBUSConf saved = [&] {
      MODBUSConf loaded;
      loaded.Load(path);
      return loaded;
    }();
    for (std::size_t row = 0; row < c.rows.size(); ++row) {
      ClickRow(static_cast<int>(row) + 1);
      ASSERT_TRUE(window.dialog().UpdateData(true)) << c.name;
      EXPECT_EQ(Fields(TestReadRequestForRow(saved, row, PathSelectsRt2(path))),
                Fields(TestReadRequestFrom(window.dialog())))
          << c.name << " row " << row;
    }
  }
  EXPECT_TRUE(messages.empty());
}

// TEST in the Qt window, Modbus/TCP to a pymodbus device on 127.0.0.1.
class TcpTestReadTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Protocol(ctl::kModbusTcp);
    window.ip_address()->SetAddress(0x7F000001);
    Type(ctl::kTcpPort, std::to_string(peer.port()));
    Type(ctl::kAddress, "1");
  }

  // Presses TEST; the Read Result dialog's list as rows of cell texts, empty when none.
  std::vector<std::vector<std::string>> Test(int function, const std::string& reg, int count,
                                             int float_type = 0) {
    Choose(ctl::kFunction, function);
    if (function == 7) Choose(ctl::kFloatType, float_type);
    Type(ctl::kRegister, reg);
    Type(ctl::kCount, std::to_string(count));
    return ReadResultAfter([this] { Click(ctl::kTest); });
  }

  // The Read Result dialog's list after `press`, as rows of cell texts, empty when none.
  std::vector<std::vector<std::string>> ReadResultAfter(const std::function<void()>& press) {
    std::vector<std::vector<std::string>> rows;
    QueueAnswer([&](QDialog& dialog) {
      auto* result = dynamic_cast<CReadResultDlg*>(&dialog);
      if (!result) return static_cast<int>(QMessageBox::Ok);  // a failure message
      list_width = result->list()->width();
      column_width = result->list()->columnWidth(0);
      dialog_width = result->width();
      background = result->list()->palette().color(QPalette::Base);
      whole_rows = result->list()->selectionBehavior() == QAbstractItemView::SelectRows;
      const QTableWidget* list = result->list();
      for (int c = 0; c < list->columnCount(); ++c) {
        headings.push_back(list->horizontalHeaderItem(c)->text().toStdString());
      }
      for (int r = 0; r < list->rowCount(); ++r) {
        rows.emplace_back();
        for (int c = 0; c < list->columnCount(); ++c) {
          const QTableWidgetItem* item = list->item(r, c);
          rows.back().push_back(item ? item->text().toStdString() : "");
        }
      }
      return static_cast<int>(QDialog::Accepted);
    });
    press();
    answers.clear();
    return rows;
  }

  // Writes holding registers from reference `ref` with a channel of its own.
  void WriteRegisters(int16_t ref, const std::vector<uint16_t>& values) {
    ModbusMainProtocol writer;
    const Channel h = writer.OpenTcp("127.0.0.1", peer.port());
    ASSERT_GE(h.Handle(), 0);
    ASSERT_EQ(test_support::WriteRegisters(writer, h, 1, ref, values), 0);
    writer.CloseTcp(h);
  }

  ModbusPeer peer{PeerKind::kPymodbus, PeerFraming::kTcp};
  std::vector<std::string> headings;
  int list_width = 0;
  int column_width = 0;
  int dialog_width = 0;
  QColor background;
  bool whole_rows = false;
};

TEST_F(TcpTestReadTest, FloatsAssembledInEveryNamedByteOrder) {
  const struct {
    int float_type;
    int16_t ref;
    std::vector<uint16_t> registers;
  } cases[] = {
      {0, 11, {0x4148, 0x0000}},  // ABCD
      {1, 21, {0x0000, 0x4148}},  // CDAB
      {3, 31, {0x0000, 0x4841}},  // DCBA
  };
  for (const auto& c : cases) {
    WriteRegisters(c.ref, c.registers);
    headings.clear();
    const auto rows = Test(7, std::to_string(c.ref), 1, c.float_type);
    ASSERT_EQ(rows.size(), 1u) << c.float_type;
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(c.ref), "12.5000"}));
  }
  EXPECT_EQ(dialogs.back(), "Modbus Configuration Program - Read 1 Registers starting from 31");
  EXPECT_TRUE(messages.empty());
}

TEST_F(TcpTestReadTest, ElevenRegistersFillTwoColumnPairs) {
  const auto rows = Test(2, "1", 11);  // holding register at address a holds 1000 + a
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(headings, (std::vector<std::string>{"Register", "Value", "Register", "Value"}));
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1000", "11", "1010"}));
  EXPECT_EQ(rows[9], (std::vector<std::string>{"10", "1009", "", ""}));
  EXPECT_EQ(column_width, list_width / 4 - 1);
  EXPECT_EQ(background, QColor(125, 125, 125));
  EXPECT_TRUE(whole_rows);
}

TEST_F(TcpTestReadTest, HexRegisterTextAndBitReads) {
  // Coil at address a is on when a % 3 == 0: 10H reads from reference 16, address 15.
  const auto coils = Test(0, "10H", 3);
  ASSERT_EQ(coils.size(), 3u);
  EXPECT_EQ(coils[0], (std::vector<std::string>{"16", "1"}));
  EXPECT_EQ(coils[1], (std::vector<std::string>{"17", "0"}));
  EXPECT_EQ(coils[2], (std::vector<std::string>{"18", "0"}));
  EXPECT_EQ(dialogs.back(), "Modbus Configuration Program - Read 3 Registers starting from 10H");
  const int narrow = dialog_width;
  const auto many = Test(1, "1", 51);  // discrete inputs
  EXPECT_EQ(many.size(), 10u);
  EXPECT_EQ(many[0].size(), 12u);
  EXPECT_EQ(dialog_width, 2 * narrow);
}

TEST_F(TcpTestReadTest, FailuresShowTheirMessages) {
  const std::string failed = std::string(kReadFailed) + "127.0.0.1";
  const struct {
    int function;
    int count;
    std::string message;
  } cases[] = {
      {2, 126, failed},  // more registers than one request may carry
      {3, 1000, failed},
      {13, 10001, failed},  // more values than the dialog holds
  };
  for (const auto& c : cases) {
    messages.clear();
    EXPECT_TRUE(Test(c.function, "1", c.count).empty());
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.count;
  }
  peer.Kill();
  messages.clear();
  EXPECT_TRUE(Test(2, "1", 1).empty());
  EXPECT_EQ(messages, std::vector<std::string>{"Unable to connect to 127.0.0.1"});
}

TEST_F(TcpTestReadTest, KindsThatAreNotReadShowZeros) {
  const auto rows = Test(13, "5", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"6", "0"}));
}

// rtconf's command line with its arguments, run to its end.
test_support::RunResult Rtconf(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {RTCONF_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test_support::Run(argv);
}

// The printed list as rows of cell texts, after its caption and heading lines, which are
// checked here.
std::vector<std::vector<std::string>> PrintedRows(const std::string& output,
                                                  const std::string& caption) {
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, caption);
  std::getline(lines, line);
  EXPECT_EQ(line, "Register  Value");
  std::vector<std::vector<std::string>> rows;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string reg;
    std::string value;
    cells >> reg >> value;
    rows.push_back({reg, value});
  }
  return rows;
}

// rtconf test on a row of a file and TEST in the window with the same file open and the
// same row double-clicked, against one device: the same values, texts and messages.
TEST_F(TcpTestReadTest, RtconfTestShowsWhatTheWindowShowsForTheRow) {
  WriteRegisters(21, {0x0000, 0x4148});
  const std::string path = environment.Path("plant.rt3");
  MODBUSConf conf = test_support::ConfigurationWith(
      0, {
             test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 3, 100, "1"),
             test_support::Command("127.0.0.1", 1, ReadHoldingFloat, 2, 110, "21", 1),  // CDAB
             test_support::Command("127.0.0.1", 1, ReadCoilStatus, 3, 120, "10H", 0, 1),
             // Past the device's 200 holding registers: exception 2.
             test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 130, "300"),
         });
  conf.NetworkPort = peer.port();
  conf.Save(path);
  QueueAnswer([path](QDialog& dialog) { return ChooseInFileDialog(dialog, path); });
  window.dialog().OnCommand(cmd::kOpen);
  ASSERT_EQ(window.grid()->rowCount(), 4);

  using Rows = std::vector<std::vector<std::string>>;
  const struct {
    int row;
    Rows shown;
    std::string json;
  } cases[] = {
      {0,
       {{"1", "1000"}, {"2", "1001"}, {"3", "1002"}},
       R"([{"register":1,"value":1000},{"register":2,"value":1001},{"register":3,"value":1002}])"},
      // The second float's registers 23 and 24 hold 1022 and 1023, swapped into 0x03FF03FE.
      {1,
       {{"21", "12.5000"}, {"23", "0.0000"}},
       R"([{"register":21,"value":12.5},{"register":23,"value":0.0}])"},
      {2,
       {{"16", "1"}, {"17", "0"}, {"18", "0"}},
       R"([{"register":16,"value":1},{"register":17,"value":0},{"register":18,"value":0}])"},
  };
  for (const auto& c : cases) {
    const Rows in_window = ReadResultAfter([&] { DoubleClickRow(c.row + 1); });
    EXPECT_EQ(in_window, c.shown) << c.row;
    const std::string caption = dialogs.back();
    const auto printed = Rtconf({"test", path, std::to_string(c.row)});
    EXPECT_EQ(printed.exit_code, 0) << c.row << printed.errors;
    EXPECT_EQ(PrintedRows(printed.output, caption.substr(caption.find(" - ") + 3)), c.shown)
        << c.row;
    const auto json = Rtconf({"test", "--json", path, std::to_string(c.row)});
    EXPECT_EQ(json.exit_code, 0) << c.row << json.errors;
    EXPECT_EQ(json.output, c.json + "\n") << c.row;
  }
  EXPECT_TRUE(messages.empty());

  // A read the device refuses: the window's message, and exit 1 with the same text.
  EXPECT_TRUE(ReadResultAfter([&] { DoubleClickRow(4); }).empty());
  const std::string failed = std::string(kReadFailed) + "127.0.0.1";
  EXPECT_EQ(messages, std::vector<std::string>{failed});
  auto refused = Rtconf({"test", path, "3"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, "rtconf: " + path + ": row 3: " + failed + "\n");

  // With the frame trace on, the command's frames are traced as the window's are.
  const std::string trace = environment.Path("rtconf.trace");
  const auto traced =
      test_support::Run({"/usr/bin/env", "BRUMET_TRACE=" + trace, RTCONF_PATH, "test", path, "0"});
  EXPECT_EQ(traced.exit_code, 0) << traced.errors;
  const std::string frames = test_support::ReadFile(trace);
  EXPECT_NE(frames.find(" > "), std::string::npos) << frames;
  EXPECT_NE(frames.find("unit 1 fn 3 start 0 count 3 MBAP ok"), std::string::npos) << frames;
  EXPECT_NE(frames.find("unit 1 fn 3 bytes 6 MBAP ok"), std::string::npos) << frames;

  // Without a device: the engine's reason for the failed open, then the window's message.
  peer.Kill();
  refused = Rtconf({"test", path, "0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.errors.starts_with("Error opening TCP protocol: ")) << refused.errors;
  EXPECT_TRUE(refused.errors.ends_with("Connection refused)\nrtconf: " + path +
                                       ": row 0: Unable to connect to 127.0.0.1\n"))
      << refused.errors;
}

// Rows counted from 0 as rtconf show numbers them; a row without a command, out of range or
// not a number is wrong usage, and a check of the window stops the test before any channel.
TEST(RtconfTestRead, RefusesRowsThatHoldNoCommand) {
  test_support::TestEnvironment environment;
  const std::string path = environment.Path("plant.rt3");
  MODBUSConf conf = test_support::ConfigurationWith(
      0, {test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 0, 100, "1"),
          test_support::Command("127.0.0.1", 1, ReadHoldingRegister, 1, 101, "H")});
  conf.NetworkPort = test_support::FreeTcpPort();
  conf.Save(path);
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string errors;
  } cases[] = {
      {{"test", path, "2"},
       2,
       "rtconf: " + path +
           ": row 2 is empty (no database point); `rtconf show` lists the rows in use\n"},
      {{"test", path, "1000"},
       2,
       "rtconf: " + path + ": row 1000 is out of range: rows are numbered 0 to 999\n"},
      {{"test", path, "-1"},
       2,
       "rtconf: " + path + ": row -1 is out of range: rows are numbered 0 to 999\n"},
      {{"test", path, "0"}, 1, "rtconf: " + path + ": row 0: Count must be 1 or greater\n"},
      {{"test", path, "1"}, 1, "rtconf: " + path + ": row 1: Invalid register value\n"},
      {{"test", environment.Path("missing.rt3"), "0"}, 1, ""},
  };
  for (const auto& c : cases) {
    const auto result = Rtconf(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments[2] << result.errors;
    if (!c.errors.empty()) {
      EXPECT_EQ(result.errors, c.errors) << c.arguments[2];
    }
    EXPECT_EQ(result.output, "") << c.arguments[2];
  }
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"test", path, "x"}, {"test", path}, {"test", path, "0", "1"}}) {
    EXPECT_EQ(Rtconf(arguments).exit_code, 2) << arguments.size();
  }
  const auto help = Rtconf({"test", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("counted from 0"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace confprog_qt_test
