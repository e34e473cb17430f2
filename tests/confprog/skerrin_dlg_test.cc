// The main window and the command editor through the in-memory window.
#include <gtest/gtest.h>

#include "tests/confprog/confprog_test_support.h"

namespace confprog_test {
namespace {

using Window = DialogTest;

TEST_F(Window, InitialisationShowsTheSerialLayoutOfTheDefaults) {
  EXPECT_EQ(view.system_menu(),
            (std::vector<std::pair<int, std::string>>{{16, "&About Skerrin..."}}));
  EXPECT_EQ(view.title(), "Modbus Configuration Program");
  EXPECT_TRUE(view.IsChecked(ctl::kModbusRtu));
  EXPECT_FALSE(view.IsChecked(ctl::kModbusTcp));
  EXPECT_EQ(view.ListSelection(ctl::kBaudRate), 3);
  EXPECT_EQ(view.control(ctl::kBaudRate).items.back(), "62500");
  EXPECT_EQ(view.control(ctl::kFunction).items.at(13), "3 - Read Holding Register as string");
  EXPECT_EQ(view.control(ctl::kFloatType).items.at(1), "CDAB");
  EXPECT_EQ(view.ControlText(ctl::kTcpPort), "502");
  EXPECT_EQ(view.ControlText(ctl::kRegister), "0");
  for (int id : {ctl::kComPortLabel, ctl::kComPort, ctl::kBaudRate, ctl::kStopBits}) {
    EXPECT_TRUE(view.IsControlShown(id)) << id;
  }
  for (int id : {ctl::kTcpPort, ctl::kTcpPortLabel, ctl::kIpAddress, ctl::kIpAddressLabel,
                 ctl::kUpdateIps, ctl::kFloatInfo}) {
    EXPECT_FALSE(view.IsControlShown(id)) << id;
  }
  EXPECT_FALSE(view.IsControlEnabled(ctl::kFloatType));
  EXPECT_EQ(view.ControlText(ctl::kAddressLabel), "Address:");
  EXPECT_EQ(view.ControlText(ctl::kUpdateSlaves), "ADDR");
  const ViewRect ip = view.ControlRect(ctl::kIpAddress);
  // In the serial layout the address box starts at the IP control's left edge and is 55 wide, so
  // it sits where the hidden IP control would be.
  EXPECT_EQ(view.ControlRect(ctl::kAddress), (ViewRect{ip.left, 200, ip.left + 55, 221}));
  EXPECT_EQ(view.ControlRect(ctl::kUpdateSlaves).left, view.ControlRect(ctl::kUpdateIps).left);
  // The empty grid: headings only, the function column sized from the IP control.
  EXPECT_EQ(view.rows(), 1);
  EXPECT_EQ(view.cols(), 8);
  const std::vector<std::string> headings = {"",      "Address",        "Function",   "Register",
                                             "Count", "Database Point", "Fail Point", "Float Type"};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(view.cell(0, c), headings[c]) << c;
  // The function column's width is 33 times the IP control's right edge, or 32 times in the TCP
  // layout; the count column reads -1 because the serial layout leaves it unsized.
  const std::vector<int> widths = {100, 1500, 33 * ip.right, 900, -1, 1300, 900, 900};
  const std::vector<int> alignments = {-1, -1, 0, 7, 7, 7, 0, -1};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(view.col_width(c), widths[c]) << c;
    EXPECT_EQ(view.col_alignment(c), alignments[c]) << c;
  }
  EXPECT_EQ(view.focus(), ctl::kGrid);
}

// The fail point is typed before the switch so the test can show that choosing TCP resets it to
// "0"; going by the fields, Protocol 0 is TCP and 2 is ASCII.
TEST_F(Window, ModbusTcpLayoutWithAnEmptyTable) {
  Type(ctl::kCommandFailPoint, "77");
  Protocol(ctl::kModbusTcp);
  EXPECT_EQ(dlg.fields().Protocol, 0);
  EXPECT_EQ(view.ControlText(ctl::kAddressLabel), "Slave ID:");
  EXPECT_EQ(view.ControlText(ctl::kCommandFailPoint), "0");
  const ViewRect ip = view.ControlRect(ctl::kIpAddress);
  const ViewRect fn = view.ControlRect(ctl::kFunction);
  // Under TCP the address box is labelled "Slave ID:" and sits between the IP control and the
  // function list, with 5 pixels of margin on each side.
  EXPECT_EQ(view.ControlRect(ctl::kAddress), (ViewRect{ip.right + 5, 200, fn.left - 5, 221}));
  EXPECT_EQ(view.ControlRect(ctl::kAddressLabel).left, ip.right + 1);
  EXPECT_EQ(view.ControlRect(ctl::kAddressLabel).right, ip.right + 55);
  EXPECT_EQ(view.ControlText(ctl::kUpdateSlaves), "SLAVE");
  EXPECT_EQ(view.ControlRect(ctl::kUpdateSlaves).left, view.ControlRect(ctl::kUpdateIps).right + 5);
  for (int id : {ctl::kTcpPort, ctl::kTcpPortLabel, ctl::kIpAddress, ctl::kIpAddressLabel,
                 ctl::kUpdateIps}) {
    EXPECT_TRUE(view.IsControlShown(id)) << id;
  }
  EXPECT_FALSE(view.IsControlShown(ctl::kComPort));
  // TCP inserts the IP Address column, so each later heading moves one place right: the function
  // column becomes index 3 and count becomes index 4.
  EXPECT_EQ(view.cols(), 9);
  const std::vector<std::string> headings = {
      "",      "IP Address",     "Slave ID",   "Function",  "Register",
      "Count", "Database Point", "Fail Point", "Float Type"};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(view.cell(0, c), headings[c]) << c;
  EXPECT_EQ(view.col_width(3), 32 * ip.right);
  EXPECT_EQ(view.col_width(4), 900);
  EXPECT_EQ(view.col_alignment(2), 7);
  EXPECT_EQ(view.col_alignment(7), 0);
  // Back to serial: the count column keeps the width the TCP layout gave it.
  Protocol(ctl::kModbusAscii);
  EXPECT_EQ(dlg.fields().Protocol, 2);
  EXPECT_EQ(view.cols(), 8);
  EXPECT_EQ(view.col_width(4), 900);
}

TEST_F(Window, GridCellsOfEveryKindOfRow) {
  const std::string path = File("cells.rt3");
  // Going by the cells expected below, a command is address, slave ID, kind, count, database
  // point, register text, float type and hex flag.
  WriteConfiguration(
      path, 1,
      {Command("7", 0, 7, 2, 100, "1AH", 1, 1), Command("8", 0, 7, 2, 110, "20", 9),
       Command("9", 0, 2, 3, 120, "40", 5), Command("10", 0, 20, 1, 130, "ZH", 0, 1)});
  OpenFile(path);
  ASSERT_EQ(view.rows(), 5);
  // With the hex flag set, the register cell appends the decimal value, so "1AH" shows "1AH(26)".
  // "20" has no flag and stays as typed. Only kind 7 names its float type, and type 9, which has
  // no name, shows as the number.
  const std::vector<std::vector<std::string>> serial = {
      {"1", "7", "3 - Read Holding Register as float", "1AH(26)", "2", "100", "0", "CDAB"},
      {"2", "8", "3 - Read Holding Register as float", "20", "2", "110", "0", "9"},
      {"3", "9", "3 - Read Holding Register (multiple 16 bit read)", "40", "3", "120", "0", "N/A"},
      // A kind without a name repeats the cell before it.
      {"4", "10", "10", "ZH(0)", "1", "130", "0", "N/A"}};
  // "ZH" with the flag set shows (0), so register text that is not hex is given the value zero.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(view.cell(r + 1, c), serial[r][c]) << r << "," << c;
  }
  const std::string tcp_path = File("cells_tcp.rt3");
  WriteConfiguration(tcp_path, 0, {Command("10.0.0.1", 4, 21, 2, 100, "12h", 3, 1)});
  OpenFile(tcp_path);
  // A lowercase h also marks hex: "12h" is 18.
  const std::vector<std::string> tcp = {"1", "10.0.0.1", "4", "4",  "12h(18)",
                                        "2", "100",      "0", "N/A"};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(view.cell(1, c), tcp[c]) << c;
  EXPECT_EQ(view.cell(1, 3), "4");  // kind 21 has no name: the slave ID cell repeats
}

// In each case the failing field is typed between two valid ones. UpdateData(true) shows the rule
// and moves focus to that control. Address, before it, is stored, while NetworkPort, after it,
// keeps 502, so the exchange runs in control order and stops at the first failure.
TEST_F(Window, FieldExchangeStopsAtTheFailingField) {
  const struct {
    int id;
    std::string text;
    std::string message;
  } cases[] = {
      {ctl::kCount, "x", "Enter an integer."},
      {ctl::kComPort, "", "Enter an integer."},
      {ctl::kScanInterval, "99999999999", "Enter an integer."},
      {ctl::kScanPeriodPoint, "10001", "Enter an integer between 0 and 10000."},
      {ctl::kScanPeriodPoint, "-1", "Enter an integer between 0 and 10000."},
  };
  for (const auto& c : cases) {
    view.ClearMessages();
    dlg.OnCommand(cmd::kNew);
    Type(ctl::kAddress, "5");     // before every failing field
    Type(ctl::kTcpPort, "1502");  // after every failing field
    Type(c.id, c.text);
    EXPECT_FALSE(dlg.UpdateData(true));
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(view.focus(), c.id);
    EXPECT_EQ(dlg.fields().Address, 5);
    EXPECT_EQ(dlg.fields().NetworkPort, 502);
  }
  // Surrounding blanks are accepted and 10000, the top of the range, passes. With nothing failing
  // now, NetworkPort finally takes the typed 1502.
  Type(ctl::kScanPeriodPoint, " 10000 ");
  EXPECT_TRUE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.fields().ScanPeriodPoint, 10000);
  EXPECT_EQ(dlg.fields().NetworkPort, 1502);
}

// The cases fail ADD's checks in order: count below 1, then database point 0, then the register
// text. Only the first failure's message shows, and no command or grid row is added.
TEST_F(Window, AddChecksItsFieldsInOrder) {
  const struct {
    std::string count, point, reg;
    std::string message;
  } cases[] = {
      {"0", "0", "H", "Count must be 1 or greater"},
      {"1", "0", "H", "Database point invalid"},
      {"1", "5", "H", "Invalid register value"},
      {"1", "5", "XYH", "Invalid register value"},
      {"1", "5", "AB", "Invalid register value"},
      {"1", "5", "", "Invalid register value"},
      {"1", "5", "  ", "Invalid register value"},
      {"1", "5", std::string(32, '1'), "Invalid register value"},
  };
  // Refused register texts include a bare H, non-hex digits before H, hex letters without a
  // trailing H, empty or blank text, and 32 digits.
  for (const auto& c : cases) {
    view.ClearMessages();
    Type(ctl::kCount, c.count);
    Type(ctl::kPoint, c.point);
    Type(ctl::kRegister, c.reg);
    dlg.OnCommand(ctl::kAdd);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.reg;
    EXPECT_TRUE(dlg.commands().empty());
    EXPECT_EQ(view.rows(), 1);
  }
}

// Going by the commands expected, Add takes address, function index, register, count and point. On
// serial the slave ID stays 0, the hex flag follows a trailing h, and the selection moves to the
// new row.
TEST_F(Window, AddStoresTheCommandAndLocksTheProtocolFamily) {
  Add("7", 2, "12h", 2, 100);
  Add("8", 3, "12", 1, 200);
  ASSERT_EQ(dlg.commands().size(), 2u);
  EXPECT_EQ(dlg.commands()[0], Command("7", 0, 2, 2, 100, "12h", 0, 1));
  EXPECT_EQ(dlg.commands()[1], Command("8", 0, 3, 1, 200, "12", 0, 0));
  EXPECT_EQ(view.cell(1, 3), "12h(18)");
  EXPECT_EQ(view.GridRow(), 2);
  EXPECT_TRUE(view.IsControlEnabled(ctl::kEdit));
  // While rows exist only the same family stays selectable: serial rows disable TCP but leave
  // ASCII enabled, and a TCP row disables both serial buttons.
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusTcp));
  EXPECT_TRUE(view.IsControlEnabled(ctl::kModbusAscii));
  EXPECT_TRUE(view.messages().empty());

  dlg.OnCommand(ctl::kDeleteAll);
  Protocol(ctl::kModbusTcp);
  view.SetIpAddress(0xC0A8000A);
  Add("3", 0, "1", 1, 5);
  EXPECT_EQ(dlg.commands().at(0), Command("192.168.0.10", 3, 0, 1, 5, "1"));
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusRtu));
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusAscii));
  // Deleting the only row re-enables all three protocol buttons and disables EDIT.
  dlg.OnCommand(ctl::kDeleteSelected);
  for (int id : {ctl::kModbusTcp, ctl::kModbusRtu, ctl::kModbusAscii}) {
    EXPECT_TRUE(view.IsControlEnabled(id)) << id;
  }
  EXPECT_FALSE(view.IsControlEnabled(ctl::kEdit));
}

// A click loads the row's own fields into the controls and remembers its slave. Fields the row
// does not hold, such as the scan interval, keep their typed text.
TEST_F(Window, ClickEditAndFunctionListRules) {
  Add("3", 7, "40", 2, 100);
  Add("4", 13, "50", 1, 200);
  Type(ctl::kScanInterval, "999");  // typed but not taken: the click loads the row's fields only
  Click(1);
  EXPECT_EQ(view.ControlText(ctl::kAddress), "3");
  EXPECT_EQ(view.ControlText(ctl::kRegister), "40");
  EXPECT_EQ(view.ControlText(ctl::kScanInterval), "999");
  EXPECT_EQ(view.ListSelection(ctl::kFunction), 7);
  // Kind 7 from a click enables both TEST and the float type list.
  EXPECT_TRUE(view.IsControlEnabled(ctl::kTest));
  EXPECT_TRUE(view.IsControlEnabled(ctl::kFloatType));
  EXPECT_EQ(dlg.remembered_slave(), 3);
  Click(2);
  // A click on a kind 13 row leaves TEST disabled, but choosing 13 from the list enables it, so
  // the two paths follow different rules.
  EXPECT_FALSE(view.IsControlEnabled(ctl::kTest));  // kind 13 by click
  Choose(ctl::kFunction, 13);
  dlg.OnFunctionSelChange();
  EXPECT_TRUE(view.IsControlEnabled(ctl::kTest));  // kind 13 from the list
  EXPECT_FALSE(view.IsControlEnabled(ctl::kFloatType));
  Choose(ctl::kFunction, 5);
  dlg.OnFunctionSelChange();
  EXPECT_FALSE(view.IsControlEnabled(ctl::kTest));

  // EDIT overwrites the selected row without ADD's checks and keeps its hex flag.
  Type(ctl::kAddress, "9");
  Type(ctl::kRegister, "7H");
  Type(ctl::kCount, "0");
  // Count 0 is stored, which ADD would refuse, while point 200 comes from the clicked row and kind
  // 5 from the list.
  dlg.OnCommand(ctl::kEdit);
  EXPECT_EQ(dlg.commands()[1], Command("9", 0, 5, 0, 200, "7H"));
  EXPECT_EQ(view.GridRow(), 2);
  EXPECT_EQ(view.cell(2, 1), "9");
  // With the heading row selected, both EDIT and a click leave the table unchanged and show no
  // message.
  view.GridSetRow(0);
  dlg.OnCommand(ctl::kEdit);
  dlg.OnGridClick();
  EXPECT_EQ(dlg.commands()[1].Address, "9");
  EXPECT_TRUE(view.messages().empty());
}

TEST_F(Window, MovesAndDeletes) {
  for (int i = 1; i <= 3; ++i) Add(std::to_string(i), 0, "1", 1, i);
  // Joins the addresses in order, so "213" means rows 2, 1, 3.
  auto addresses = [&] {
    std::string a;
    for (const auto& c : dlg.commands()) a += c.Address;
    return a;
  };
  // The first command cannot move up; moving it down swaps it with row 2, and the selection
  // follows it.
  view.GridSetRow(1);
  dlg.OnCommand(ctl::kMoveUp);
  EXPECT_EQ(addresses(), "123");
  EXPECT_EQ(view.GridRow(), 1);
  dlg.OnCommand(ctl::kMoveDown);
  EXPECT_EQ(addresses(), "213");
  EXPECT_EQ(view.GridRow(), 2);
  EXPECT_EQ(view.cell(2, 1), "1");
  // The last row cannot move down; moving it up swaps it with row 2.
  view.GridSetRow(3);
  dlg.OnCommand(ctl::kMoveDown);
  EXPECT_EQ(addresses(), "213");
  dlg.OnCommand(ctl::kMoveUp);
  EXPECT_EQ(addresses(), "231");
  EXPECT_EQ(view.GridRow(), 2);
  // Deleting removes row 2, address "3", and leaves "21". TCP stays disabled while any row
  // remains.
  dlg.OnCommand(ctl::kDeleteSelected);
  EXPECT_EQ(addresses(), "21");
  EXPECT_EQ(view.rows(), 3);
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusTcp));
  dlg.OnCommand(ctl::kDeleteAll);
  EXPECT_EQ(addresses(), "");
  EXPECT_EQ(view.rows(), 1);
  EXPECT_TRUE(view.IsControlEnabled(ctl::kModbusTcp));
}

TEST_F(Window, UpdateAllAsksAndChangesExactMatchesOnly) {
  const std::string path = File("bulk.rt3");
  WriteConfiguration(path, 0,
                     {Command("10.0.0.5", 3, 0, 1, 1, "1"), Command("10.0.0.05", 3, 0, 1, 2, "1"),
                      Command("10.0.0.5", 4, 0, 1, 3, "1")});
  OpenFile(path);
  // No row has been clicked, so there is no remembered IP and no question is asked.
  dlg.OnCommand(ctl::kUpdateIps);  // nothing clicked yet: no question
  EXPECT_TRUE(view.messages().empty());
  Click(1);
  EXPECT_EQ(dlg.remembered_ip(), "10.0.0.5");
  view.SetIpAddress(0x0A000009);
  // Answering No leaves every address unchanged.
  view.QueueAnswer(MessageAnswer::No);
  dlg.OnCommand(ctl::kUpdateIps);
  EXPECT_EQ(dlg.commands()[0].Address, "10.0.0.5");
  view.QueueAnswer(MessageAnswer::Yes);
  dlg.OnCommand(ctl::kUpdateIps);
  EXPECT_EQ(dlg.commands()[0].Address, "10.0.0.9");
  EXPECT_EQ(dlg.commands()[1].Address, "10.0.0.05");
  EXPECT_EQ(dlg.commands()[2].Address, "10.0.0.9");
  Type(ctl::kAddress, "8");
  view.QueueAnswer(MessageAnswer::Yes);
  // SLAVE replaces slave ID 3, remembered from the click, so the row with slave 4 keeps it.
  dlg.OnCommand(ctl::kUpdateSlaves);
  EXPECT_EQ(dlg.commands()[0].SlaveID, 8);
  EXPECT_EQ(dlg.commands()[1].SlaveID, 8);
  EXPECT_EQ(dlg.commands()[2].SlaveID, 4);
  EXPECT_EQ(view.cell(2, 2), "8");
  // Three questions were asked in all: the refused one and the two accepted.
  EXPECT_EQ(Messages(), std::vector<std::string>(3, "Are you sure ?"));
  EXPECT_EQ(view.messages()[0].buttons, MessageButtons::YesNo);

  // Serial: "ADDR" rewrites addresses written exactly as the remembered slave.
  const std::string serial = File("bulk_serial.rt3");
  WriteConfiguration(serial, 1, {Command("3", 0, 0, 1, 1, "1"), Command("03", 0, 0, 1, 2, "1")});
  OpenFile(serial);
  Click(1);
  Type(ctl::kAddress, "4");
  view.QueueAnswer(MessageAnswer::Yes);
  // Even after Yes, nothing changes while the heading row is selected.
  view.GridSetRow(0);  // the question comes before the selection is looked at
  dlg.OnCommand(ctl::kUpdateSlaves);
  EXPECT_EQ(dlg.commands()[0].Address, "3");
  view.QueueAnswer(MessageAnswer::Yes);
  view.GridSetRow(1);
  dlg.OnCommand(ctl::kUpdateSlaves);
  // "03" is not the text "3", so it is left alone.
  EXPECT_EQ(dlg.commands()[0].Address, "4");
  EXPECT_EQ(dlg.commands()[1].Address, "03");
}

// Enter (13) and Escape (27) key-downs are discarded but Tab (9) is not. OnSysCommand reports true
// for 16, the added About item, and for 0x1F, and false for 0xF060.
TEST_F(Window, KeysSystemMenuDialogsAndExit) {
  EXPECT_TRUE(CSkerrinDlg::DiscardsKeyDown(13));
  EXPECT_TRUE(CSkerrinDlg::DiscardsKeyDown(27));
  EXPECT_FALSE(CSkerrinDlg::DiscardsKeyDown(9));
  EXPECT_TRUE(dlg.OnSysCommand(16));
  EXPECT_TRUE(dlg.OnSysCommand(0x1F));
  EXPECT_FALSE(dlg.OnSysCommand(0xF060));
  dlg.OnCommand(cmd::kAbout);
  // About was shown three times: once for each of the two accepted system commands and once for
  // cmd::kAbout.
  EXPECT_EQ(view.about_shown(), 3);
  dlg.OnCommand(ctl::kFloatInfo);
  EXPECT_EQ(view.float_info_shown(), 1);
  dlg.OnCommand(ctl::kTest);
  dlg.OnGridDoubleClick();
  // TEST and a grid double-click each run one test read.
  EXPECT_EQ(view.test_reads(), 2);
  // The dialog has not ended before cmd::kExit, which ends it with result 0.
  EXPECT_FALSE(view.end_result());
  dlg.OnCommand(cmd::kExit);
  EXPECT_EQ(view.end_result(), 0);
}

}  // namespace
}  // namespace confprog_test
