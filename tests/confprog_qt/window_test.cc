// The Qt main window driven through its widgets: the editor, the protocol layouts, the
// file dialogs, the menus, the keyboard filter and the small dialogs.
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "config/modbus_conf.h"
#include "confprog/qt_dialogs.h"
#include "confprog/qt_ip_address.h"
#include "tests/confprog_qt/window_fixture.h"
#include "tests/support/command_rows.h"

namespace confprog_qt_test {
namespace {

using test_support::Command;

// Saves a configuration file with the given protocol and commands, plus a non-empty IP address, so
// the Open test can check what the IP control shows after loading.
void WriteConfiguration(const std::string& path, int32_t protocol,
                        const std::vector<MOD_COMMAND>& commands) {
  MODBUSConf conf = test_support::ConfigurationWith(protocol, commands);
  conf.IPAddress = "10.0.0.7";
  conf.Save(path);
}

// What a file dialog showed the engineer.
struct FileDialogSeen {
  std::string title;
  std::string filter;
  std::string suffix;
  std::string initial;  // the file name field
  // True for an open dialog, false for a save dialog.
  bool open = false;
};

// The name field is looked up by its object name; if no such child exists, initial stays empty.
// Several name filters are joined with ";".
FileDialogSeen Seen(QDialog& dialog) {
  auto& files = dynamic_cast<QFileDialog&>(dialog);
  const auto* name = files.findChild<QLineEdit*>("fileNameEdit");
  return {files.windowTitle().toStdString(), files.nameFilters().join(";").toStdString(),
          files.defaultSuffix().toStdString(), name ? name->text().toStdString() : "",
          files.acceptMode() == QFileDialog::AcceptOpen};
}

TEST_F(WindowTest, AddEditMoveAndDeleteRowsThroughTheWidgets) {
  // Add takes the function as a drop-down index, so index 0 shows as function 1 in row 2, and
  // register 1AH shows with its decimal value, 26.
  Add("3", 2, "100", 10, 500);
  Add("4", 0, "1AH", 8, 600);
  Add("5", 3, "7", 2, 700);
  ASSERT_EQ(window.grid()->rowCount(), 3);
  EXPECT_EQ(Cell(2, 1), "4");
  EXPECT_EQ(Cell(2, 2), "1 - Read Coil Status (multiple 1 bit read)");
  EXPECT_EQ(Cell(2, 3), "1AH(26)");
  EXPECT_EQ(Cell(3, 0), "3");
  EXPECT_EQ(window.GridRow(), 3);  // the added row is current
  EXPECT_TRUE(messages.empty());

  // Clicking row 1 loads its fields into the edits; Edit then writes the changed count back to
  // that same row.
  ClickRow(1);
  EXPECT_EQ(Text(ctl::kRegister), "100");
  EXPECT_EQ(Text(ctl::kCount), "10");
  Type(ctl::kCount, "12");
  Click(ctl::kEdit);
  EXPECT_EQ(Cell(1, 4), "12");

  // Moving row 1 down swaps it with row 2 and the current row follows it to 2, so the point column
  // (5) reads 600 then 500.
  Click(ctl::kMoveDown);
  EXPECT_EQ(window.GridRow(), 2);
  EXPECT_EQ(Cell(1, 5), "600");
  EXPECT_EQ(Cell(2, 5), "500");

  // After the move, row 3 is still the 5/700 row, so deleting it leaves the 500 row second.
  ClickRow(3);
  Click(ctl::kDeleteSelected);
  ASSERT_EQ(window.grid()->rowCount(), 2);
  EXPECT_EQ(Cell(2, 5), "500");
  EXPECT_FALSE(Enabled(ctl::kModbusTcp));  // rows lock the protocol family

  Click(ctl::kDeleteAll);
  EXPECT_EQ(window.grid()->rowCount(), 0);
  EXPECT_TRUE(Enabled(ctl::kModbusTcp));
  EXPECT_FALSE(Enabled(ctl::kEdit));
}

TEST_F(WindowTest, AddRefusalsShowTheirMessages) {
  const struct {
    std::string reg;
    int count;
    int point;
    std::string message;
  } cases[] = {
      {"100", 0, 5, "Count must be 1 or greater"},
      {"100", 1, 0, "Database point invalid"},
      {"H", 1, 5, "Invalid register value"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so each case must show exactly one message box of its own and add no row.
    messages.clear();
    Add("1", 2, c.reg, c.count, c.point);
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.reg;
    EXPECT_EQ(window.grid()->rowCount(), 0);
  }
}

TEST_F(WindowTest, ProtocolSwitchWithAnEmptyTableChangesTheLayout) {
  ASSERT_TRUE(window.IsChecked(ctl::kModbusRtu));
  EXPECT_EQ(window.grid()->columnCount(), 7);  // 8 grid columns, the row numbers in a header
  EXPECT_EQ(Cell(0, 1), "Address");
  EXPECT_TRUE(Shown(ctl::kComPort));
  EXPECT_FALSE(Shown(ctl::kIpAddress));
  EXPECT_EQ(Text(ctl::kUpdateSlaves), "ADDR");

  // The switch is allowed only because the table is empty; the TCP layout adds a column, putting
  // IP Address before Slave ID.
  Protocol(ctl::kModbusTcp);
  EXPECT_TRUE(window.IsChecked(ctl::kModbusTcp));
  EXPECT_EQ(window.grid()->columnCount(), 8);
  EXPECT_EQ(Cell(0, 1), "IP Address");
  EXPECT_EQ(Cell(0, 2), "Slave ID");
  EXPECT_EQ(Cell(0, 8), "Float Type");
  EXPECT_EQ(Text(ctl::kAddressLabel), "Slave ID:");
  EXPECT_EQ(Text(ctl::kUpdateSlaves), "SLAVE");
  for (int id : {ctl::kComPort, ctl::kBaudRate, ctl::kDataBits, ctl::kParity, ctl::kStopBits}) {
    EXPECT_FALSE(Shown(id)) << id;
  }
  for (int id : {ctl::kIpAddress, ctl::kIpAddressLabel, ctl::kTcpPort, ctl::kUpdateIps}) {
    EXPECT_TRUE(Shown(id)) << id;
  }
  // The slave ID edit sits between the IP address control and the function list.
  const ViewRect ip = window.ControlRect(ctl::kIpAddress);
  const ViewRect function = window.ControlRect(ctl::kFunction);
  const ViewRect slave = window.ControlRect(ctl::kAddress);
  // A gap of 5 lies on each side of the slave ID edit.
  EXPECT_EQ(slave.left, ip.right + 5);
  EXPECT_EQ(slave.right, function.left - 5);

  Protocol(ctl::kModbusAscii);
  EXPECT_EQ(window.grid()->columnCount(), 7);
  EXPECT_EQ(Text(ctl::kAddressLabel), "Address:");
  EXPECT_FALSE(Shown(ctl::kIpAddress));
  // ip was taken under TCP, so back on a serial protocol the address edit starts where the IP
  // control stood.
  EXPECT_EQ(window.ControlRect(ctl::kAddress).left, ip.left);
}

TEST_F(WindowTest, GridColumnsTakeTheirWidthsInTwipsAndTheirAlignments) {
  Add("3", 2, "100", 10, 500);
  // Widths are in twips, 1440 per inch, so at 96 dpi column 1 is 1500*96/1440 = 100 pixels.
  const int dpi = window.logicalDpiX();
  EXPECT_EQ(window.grid()->columnWidth(0), 1500 * dpi / 1440);  // column 1, "Address"
  EXPECT_EQ(window.grid()->columnWidth(2), 900 * dpi / 1440);   // column 3, "Register"
  // The row numbers' width is their least width: wide enough for "1" in any font.
  EXPECT_GE(window.grid()->verticalHeader()->width(), 100 * dpi / 1440);
  const int r = window.ControlRect(ctl::kIpAddress).right;
  // The Function width is scaled from the IP control's right edge r, also as twips: at r 200 and
  // 96 dpi it is 33*200*96/1440 = 440.
  EXPECT_EQ(window.grid()->columnWidth(1), 33 * r * dpi / 1440);  // "Function"
  // Model column 2 is Register, right-aligned; column 1, Function, is aligned left and top.
  EXPECT_EQ(window.grid()->item(0, 2)->textAlignment(),
            static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
  EXPECT_EQ(window.grid()->item(0, 1)->textAlignment(),
            static_cast<int>(Qt::AlignLeft | Qt::AlignTop));
}

TEST_F(WindowTest, OpenAndSaveAsThroughTheFileDialogs) {
  const std::string opened = environment.Path("plant.rt3");
  WriteConfiguration(
      opened, 0, {Command("10.0.0.5", 2, 2, 4, 100, "40"), Command("10.0.0.6", 3, 0, 8, 200, "1")});
  FileDialogSeen open_seen;
  // The answer copies what the dialog showed before choosing the file, so the checks below can run
  // after OnCommand returns.
  QueueAnswer([&](QDialog& dialog) {
    open_seen = Seen(dialog);
    return ChooseInFileDialog(dialog, opened);
  });
  window.dialog().OnCommand(cmd::kOpen);
  EXPECT_EQ(open_seen.title, "Open Configuration File");
  EXPECT_EQ(open_seen.filter, "ModBus Configuration Files (*.RT2, *.RT3) (*.RT2 *.RT3)");
  EXPECT_EQ(open_seen.suffix, "RT3");
  EXPECT_TRUE(open_seen.open);
  ASSERT_EQ(window.grid()->rowCount(), 2);
  EXPECT_EQ(Cell(2, 1), "10.0.0.6");
  EXPECT_EQ(window.windowTitle().toStdString(), "Modbus Configuration Program - " + opened);
  EXPECT_EQ(FormatDottedAddress(window.ip_address()->Address()), "0.0.0.0");

  // A name typed without an extension gets the default one.
  FileDialogSeen save_seen;
  QueueAnswer([&](QDialog& dialog) {
    save_seen = Seen(dialog);
    return ChooseInFileDialog(dialog, environment.Path("copy"));
  });
  window.dialog().OnCommand(cmd::kSaveAs);
  EXPECT_EQ(save_seen.title, "Save Configuration File");
  EXPECT_FALSE(save_seen.open);
  EXPECT_EQ(save_seen.initial, "*.RT3");
  MODBUSConf saved;
  // The name typed as "copy" was saved as copy.RT3, taking the dialog's default suffix.
  saved.Load(environment.Path("copy.RT3"));
  // Commands is indexed from 0, so [1] holds the second row and [2] is an unused slot whose point
  // stays 0.
  EXPECT_EQ(saved.Commands[1].Address, "10.0.0.6");
  EXPECT_EQ(saved.Commands[2].DatabasePoint, 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(WindowTest, ACancelledOpenDialogChangesNothing) {
  Add("3", 2, "100", 10, 500);
  // No answer is queued, so the default runner rejects the file dialog and nothing is loaded.
  window.dialog().OnCommand(cmd::kOpen);
  EXPECT_EQ(dialogs, std::vector<std::string>{"Open Configuration File"});
  EXPECT_EQ(window.grid()->rowCount(), 1);
  EXPECT_EQ(window.windowTitle().toStdString(), "Modbus Configuration Program");
}

TEST_F(WindowTest, EnterAndEscapeChangeNothing) {
  Add("3", 2, "100", 10, 500);
  ClickRow(1);
  Type(ctl::kCount, "5");
  Type(ctl::kPoint, "9");
  Type(ctl::kRegister, "12");
  // Enter reaches a control through these signals (an edit's return, a grid row's
  // activation); the window must never let it get that far.
  QSignalSpy edit_returns(dynamic_cast<QLineEdit*>(window.control(ctl::kCount)),
                          &QLineEdit::returnPressed);
  QSignalSpy register_returns(dynamic_cast<QLineEdit*>(window.control(ctl::kRegister)),
                              &QLineEdit::returnPressed);
  QSignalSpy grid_activations(window.grid(), &QAbstractItemView::activated);
  // Each key goes to a focused widget of each kind: two edits, two buttons and a protocol choice,
  // then the grid itself.
  for (int id : {ctl::kCount, ctl::kRegister, ctl::kAdd, ctl::kTest, ctl::kModbusTcp}) {
    QWidget* widget = window.control(id);
    widget->setFocus();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
      QTest::keyClick(widget, key);
    }
  }
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QTest::keyClick(window.grid(), key);
  }
  EXPECT_EQ(edit_returns.count(), 0);
  EXPECT_EQ(register_returns.count(), 0);
  EXPECT_EQ(grid_activations.count(), 0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.grid()->rowCount(), 1);
  // The row still holds count 10, so no Enter made Edit take the typed 5. The edits keep their
  // typed text, so Escape reset nothing.
  EXPECT_EQ(Cell(1, 4), "10");
  EXPECT_EQ(Text(ctl::kCount), "5");
  EXPECT_EQ(Text(ctl::kRegister), "12");
  EXPECT_TRUE(window.IsChecked(ctl::kModbusRtu));
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(WindowTest, DigitsOnlyEditsRefuseOtherCharacters) {
  const struct {
    int id;
    std::string typed;
    std::string shown;
  } cases[] = {
      {ctl::kCount, "1a2-3", "123"},       {ctl::kAddress, " 7x", "7"},
      {ctl::kPoint, "+40", "40"},          {ctl::kCommandFailPoint, "9.5", "95"},
      {ctl::kScanInterval, "1e3", "13"},   {ctl::kFailPoint, "0x1", "01"},
      {ctl::kRegister, "1AH", "1AH"},      {ctl::kComPort, "-2", "-2"},
      {ctl::kScanPeriodPoint, "5a", "5a"}, {ctl::kTcpPort, "50 2", "50 2"},
  };
  for (const auto& c : cases) {
    // Type goes through the keyboard, so digit-only edits drop every other character. Register,
    // COM port, scan period point and TCP port keep every character typed.
    Type(c.id, c.typed);
    EXPECT_EQ(Text(c.id), c.shown) << c.id;
  }
}

TEST_F(WindowTest, FloatInfoButtonShowsWhileAFloatTypeCanBeChosen) {
  EXPECT_FALSE(Shown(ctl::kFloatInfo));
  // Choosing function index 7 enables the float type list and index 2 disables it; the info
  // button's visibility follows that state.
  Choose(ctl::kFunction, 7);
  EXPECT_TRUE(Enabled(ctl::kFloatType));
  EXPECT_TRUE(Shown(ctl::kFloatInfo));
  // The info dialog goes through the modal runner, which records its title and answers it by
  // default.
  Click(ctl::kFloatInfo);
  EXPECT_EQ(dialogs, std::vector<std::string>{"Float Type Information"});
  Choose(ctl::kFunction, 2);
  EXPECT_FALSE(Enabled(ctl::kFloatType));
  EXPECT_FALSE(Shown(ctl::kFloatInfo));
}

TEST_F(WindowTest, MenuHoldsTheTemplateItemsAndTheRestartCommand) {
  const std::vector<std::pair<std::string, int>> expected = {
      {"&New", cmd::kNew},
      {"&Open...", cmd::kOpen},
      {"&Import .RTU/RT2", cmd::kImport},
      {"&Save", cmd::kSave},
      {"Save &As...", cmd::kSaveAs},
      {"E&xport", cmd::kExport},
      {"Save and &Restart Driver", cmd::kSaveAndRestart},
      {"&Exit", cmd::kExit},
      {"&About...", cmd::kAbout},
  };
  std::vector<std::pair<std::string, int>> items;
  std::vector<std::string> menus;
  // Each top-level action of the menu bar carries a submenu, and each item keeps its command id in
  // its data.
  for (QAction* menu : window.menu_bar()->actions()) {
    menus.push_back(menu->text().toStdString());
    for (QAction* item : menu->menu()->actions()) {
      items.emplace_back(item->text().toStdString(), item->data().toInt());
    }
  }
  EXPECT_EQ(menus, (std::vector<std::string>{"&File", "&Help"}));
  EXPECT_EQ(items, expected);
}

TEST_F(WindowTest, HelpMenuAndSystemMenuOpenTheSameAboutDialog) {
  std::vector<std::string> texts;
  const Answer read_about = [&](QDialog& dialog) {
    EXPECT_NE(dynamic_cast<CAboutDlg*>(&dialog), nullptr);
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    return static_cast<int>(QDialog::Accepted);
  };
  QueueAnswer(read_about);
  QueueAnswer(read_about);
  // The last menu is Help and its first item About; the second queued answer serves the system
  // menu's About item.
  window.menu_bar()->actions().last()->menu()->actions().first()->trigger();
  QAction* system_about = window.system_menu()->actions().last();
  EXPECT_EQ(system_about->text().toStdString(), "&About Skerrin...");
  system_about->trigger();
  EXPECT_EQ(dialogs, (std::vector<std::string>{"About Skerrin", "About Skerrin"}));
  // Each dialog gave two non-empty labels, so texts[2] is the first label of the second dialog.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Skerrin Version 1.1.0.0");
  EXPECT_EQ(texts[0], texts[2]);
}

TEST_F(WindowTest, GridDoubleClickRunsTheTestRead) {
  // No port 200 exists here, neither as a link nor as a device.
  Type(ctl::kComPort, "200");
  Add("3", 2, "100", 1, 500);
  // The edit's 0 differs from the row's count of 1, so the check below shows whether the row was
  // reloaded before the read.
  Type(ctl::kCount, "0");
  DoubleClickRow(1);
  // The click loaded the row, so the test reads with its count.
  EXPECT_EQ(Text(ctl::kCount), "1");
  // The message names the device path \\.\COM200; its backslashes are escaped in the C++ literal.
  EXPECT_EQ(messages, std::vector<std::string>{"Unable to connect to \\\\.\\COM200"});
}

TEST_F(WindowTest, ExitClosesTheWindowWithResultZero) {
  // The command is sent straight to the dialog's handler, as the menu item would send it.
  window.dialog().OnCommand(cmd::kExit);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), 0);
}

}  // namespace
}  // namespace confprog_qt_test
