// The test read: its checks, its texts and layout arithmetic, and presses of TEST in the
// Qt window against a pymodbus Modbus/TCP device.
#include "confprog/test_read.h"

#include <QMessageBox>
#include <QTableWidget>
#include <QTest>
#include <array>

#include "confprog/qt_dialogs.h"
#include "confprog/qt_ip_address.h"
#include "tests/confprog_qt/window_fixture.h"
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
  EXPECT_EQ(TestReadPortName(9), "COM9");
  EXPECT_EQ(TestReadPortName(12), "\\\\.\\COM12");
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
    Click(ctl::kTest);
    answers.clear();
    return rows;
  }

  // Writes holding registers from reference `ref` with a channel of its own.
  void WriteRegisters(int16_t ref, const std::vector<uint16_t>& values) {
    ModbusMainProtocol writer;
    const Channel h = writer.OpenTcp("127.0.0.1", peer.port());
    ASSERT_GE(h.Handle(), 0);
    ASSERT_EQ(writer.WriteMultipleRegisters(h, 1, ref, values), 0);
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

}  // namespace
}  // namespace confprog_qt_test
