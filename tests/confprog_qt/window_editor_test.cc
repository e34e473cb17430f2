// The command editor driven as an engineer drives it, with keys and mouse clicks on the
// real widgets: the IP address entry, the grid's current row, field checks that stop a
// command, and a grid whose columns fit what they show.
#include <gmock/gmock.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <cstdint>
#include <string>
#include <vector>

#include "config/export_text.h"
#include "config/modbus_conf.h"
#include "confprog/qt_ip_address.h"
#include "confprog/skerrin_dlg.h"
#include "tests/confprog_qt/window_fixture.h"
#include "tests/support/command_rows.h"

namespace confprog_qt_test {
namespace {

// Where a plain click leaves the caret in an address part: before or after its text.
enum class Side { Left, Right };
// How an entry goes into an address part.
enum class Entry { Typed, Pasted, PastedFromMenu };

class EditorTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Keys go where the focus is, which moves from part to part.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  // Keys typed at whatever control has the focus.
  static void Keys(const std::string& text) {
    for (char c : text) QTest::keyClick(QApplication::focusWidget(), c);
  }
  QLineEdit* Part(int index) const { return window.ip_address()->field(index); }
  std::vector<std::string> Parts() const {
    std::vector<std::string> parts;
    for (int i = 0; i < 4; ++i) parts.push_back(Part(i)->text().toStdString());
    return parts;
  }
  // A click into an address part, the whole part then selected as by a double click.
  void ClickPart(int index) {
    QTest::mouseClick(Part(index), Qt::LeftButton);
    Part(index)->selectAll();
  }
  // A plain click, nothing selected, at one side of the part's text.
  void ClickPartAt(int index, Side side) {
    QLineEdit* part = Part(index);
    const int x = side == Side::Left ? 1 : part->width() - 2;
    QTest::mouseClick(part, Qt::LeftButton, {}, QPoint(x, part->height() / 2));
  }
  // Paste chosen in the part's context menu, opened by a right click.
  static void PasteFromMenu(QLineEdit* part) {
    QContextMenuEvent open(QContextMenuEvent::Mouse, part->rect().center(),
                           part->mapToGlobal(part->rect().center()));
    QApplication::sendEvent(part, &open);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    const QString paste_key =
        '\t' + QKeySequence(QKeySequence::Paste).toString(QKeySequence::NativeText);
    QAction* paste = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text().endsWith(paste_key)) paste = action;
    }
    ASSERT_NE(paste, nullptr);
    paste->trigger();
    menu->close();
  }
  // Command row as the grid shows it selected: 0 when no row is highlighted.
  int HighlightedRow() const {
    const QModelIndexList rows = window.grid()->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.front().row() + 1 : 0;
  }
  std::vector<std::string> Points() const {
    std::vector<std::string> points;
    for (int r = 1; r <= window.grid()->rowCount(); ++r) points.push_back(Cell(r, 5));
    return points;
  }
  // A File menu command chosen with the mouse.
  void Menu(int command) {
    for (QAction* menu : window.menu_bar()->actions()) {
      for (QAction* item : menu->menu()->actions()) {
        if (item->data().toInt() == command) return item->trigger();
      }
    }
    ADD_FAILURE() << "no menu item " << command;
  }
  std::string Saved(const std::string& name) {
    const std::string path = environment.Path(name);
    QueueAnswer([path](QDialog& dialog) { return ChooseInFileDialog(dialog, path); });
    Menu(cmd::kSave);
    return path;
  }
  // A configuration file chosen in File Open.
  void Open(const std::string& name, MODBUSConf conf) {
    const std::string path = environment.Path(name);
    conf.Save(path);
    QueueAnswer([path](QDialog& dialog) { return ChooseInFileDialog(dialog, path); });
    Menu(cmd::kOpen);
  }
  // The editor's fields as the grid shows a serial row: address, count, database point.
  std::vector<std::string> Editor() const {
    return {Text(ctl::kAddress), Text(ctl::kCount), Text(ctl::kPoint)};
  }
  std::vector<std::string> Row(int row) const { return {Cell(row, 1), Cell(row, 4), Cell(row, 5)}; }
  // The width a cell's text needs between the item view's margins.
  int CellTextWidth(const QString& text) const {
    const QTableWidget* grid = window.grid();
    const int margin = grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
    return grid->fontMetrics().horizontalAdvance(text) + 2 * margin;
  }
};

TEST_F(EditorTest, AddressTypedAsOneDottedTextIsStored) {
  Protocol(ctl::kModbusTcp);
  ClickPart(0);
  Keys("192.168.1.20");
  EXPECT_EQ(Parts(), (std::vector<std::string>{"192", "168", "1", "20"}));
  EXPECT_EQ(FormatDottedAddress(window.IpAddress()), "192.168.1.20");
  // "." ends a part, a third digit too; a "." in the part just reached is no part of it.
  ClickPart(0);
  Keys("10.0.7.255");
  EXPECT_EQ(Parts(), (std::vector<std::string>{"10", "0", "7", "255"}));
  Keys("9");  // a full last part takes no fourth digit
  EXPECT_EQ(Part(3)->text().toStdString(), "255");

  ClickPart(0);
  Keys("192.168.1.20");
  Add("3", 2, "100", 2, 500);
  ASSERT_EQ(window.grid()->rowCount(), 1);
  EXPECT_EQ(Cell(1, 1), "192.168.1.20");
  EXPECT_EQ(Cell(1, 2), "3");
  EXPECT_TRUE(messages.empty());
}

TEST_F(EditorTest, APartAbove255IsRefusedAndTheShownAddressIsStored) {
  Protocol(ctl::kModbusTcp);
  ClickPart(0);
  Keys("300");
  EXPECT_EQ(messages, std::vector<std::string>{
                          "300 is not a valid entry. Please specify a value between 0 and 255."});
  EXPECT_EQ(Part(0)->text().toStdString(), "255");
  Keys(".1.2.3");
  EXPECT_EQ(Parts(), (std::vector<std::string>{"255", "1", "2", "3"}));
  Add("1", 2, "100", 2, 500);
  EXPECT_EQ(Cell(1, 1), "255.1.2.3");

  // Part by part with the mouse, each part typed over.
  messages.clear();
  const char* const typed[] = {"10", "999", "0", "4"};
  for (int i = 0; i < 4; ++i) {
    ClickPart(i);
    Keys(typed[i]);
  }
  EXPECT_EQ(Parts(), (std::vector<std::string>{"10", "255", "0", "4"}));
  EXPECT_EQ(messages.size(), 1u);
  ASSERT_EQ(window.GridRow(), 1);  // still selected since its ADD
  Click(ctl::kEdit);
  EXPECT_EQ(Cell(1, 1), "10.255.0.4");
}

TEST_F(EditorTest, APastedAddressFillsEveryPart) {
  Protocol(ctl::kModbusTcp);
  const struct {
    int part;
    QString pasted;
    std::vector<std::string> parts;
  } cases[] = {
      {0, "172.16.254.3", {"172", "16", "254", "3"}},
      {2, "10.20.30.40", {"10", "20", "30", "40"}},  // a whole address, wherever pasted
      {2, "7.8", {"10", "20", "7", "8"}},            // a part address, from that part on
      {1, "1.256.2.3", {"1", "255", "7", "8"}},      // stops at the refused part
  };
  for (const auto& c : cases) {
    QApplication::clipboard()->setText(c.pasted);
    ClickPart(c.part);
    QTest::keyClick(Part(c.part), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Parts(), c.parts) << c.pasted.toStdString();
    EXPECT_EQ(FormatDottedAddress(window.IpAddress()),
              c.parts[0] + "." + c.parts[1] + "." + c.parts[2] + "." + c.parts[3]);
  }
}

TEST_F(EditorTest, TypingOrPastingAfterAPlainClickReplacesTheFilledInAddress) {
  const struct {
    std::string loaded;  // the address of a row clicked first, or none: New shows 0.0.0.0
    int part;
    Side side;
    Entry how;
    QString entry;  // typed or pasted; a tab moves on as the Tab key does
    std::string stored;
  } cases[] = {
      {"", 0, Side::Right, Entry::Typed, "192.168.1.20", "192.168.1.20"},
      {"", 0, Side::Left, Entry::Typed, "10.0.0.1", "10.0.0.1"},
      {"", 0, Side::Left, Entry::Pasted, "10.0.0.1", "10.0.0.1"},
      {"", 0, Side::Right, Entry::Pasted, "10.0.0.1", "10.0.0.1"},
      {"", 0, Side::Right, Entry::Typed, "10\t20\t30\t40", "10.20.30.40"},
      {"10.20.30.40", 2, Side::Left, Entry::Pasted, "172.16.0.9", "172.16.0.9"},
      {"10.20.30.40", 2, Side::Right, Entry::Pasted, "7.8", "10.20.7.8"},  // from that part on
      {"10.20.30.40", 3, Side::Right, Entry::Typed, "7", "10.20.30.7"},
      {"10.20.30.40", 1, Side::Left, Entry::Pasted, "5", "10.5.30.40"},
      {"", 0, Side::Left, Entry::PastedFromMenu, "10.0.0.1", "10.0.0.1"},
      {"10.20.30.40", 3, Side::Right, Entry::PastedFromMenu, "1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded + " part " + std::to_string(c.part) + " entry " +
                 std::to_string(static_cast<int>(c.how)) + " " + c.entry.toStdString());
    Menu(cmd::kNew);
    Protocol(ctl::kModbusTcp);
    if (!c.loaded.empty()) {
      ClickPart(0);
      Keys(c.loaded);
      Add("1", 2, "100", 1, 500);
      ClickRow(1);
      ASSERT_EQ(FormatDottedAddress(window.IpAddress()), c.loaded);
    }
    ClickPartAt(c.part, c.side);
    ASSERT_EQ(QApplication::focusWidget(), Part(c.part));
    ASSERT_FALSE(Part(c.part)->hasSelectedText());
    ASSERT_EQ(Part(c.part)->cursorPosition(),
              c.side == Side::Left ? 0 : Part(c.part)->text().size());
    QApplication::clipboard()->setText(c.entry);
    if (c.how == Entry::Typed) {
      Keys(c.entry.toStdString());
    } else if (c.how == Entry::Pasted) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    } else {
      PasteFromMenu(Part(c.part));
    }
    EXPECT_EQ(FormatDottedAddress(window.IpAddress()), c.stored);
    Add("3", 2, "100", 2, 600);
    EXPECT_EQ(Cell(window.grid()->rowCount(), 1), c.stored);
    EXPECT_TRUE(messages.empty());
  }
  // Digits the engineer typed are the engineer's: a later click edits them at the caret.
  Menu(cmd::kNew);
  Protocol(ctl::kModbusTcp);
  ClickPartAt(1, Side::Right);
  Keys("19");
  ClickPartAt(1, Side::Right);
  Keys("2");
  ClickPartAt(1, Side::Left);
  Keys("1");  // a fourth digit is refused
  EXPECT_EQ(Parts(), (std::vector<std::string>{"0", "192", "0", "0"}));
}

TEST_F(EditorTest, DeleteSelectedActsOnTheClickedRowsOnly) {
  for (int i = 1; i <= 6; ++i) Add("1", 2, "100", 1, 100 * i);
  ClickRow(2);
  Click(ctl::kDeleteSelected);
  EXPECT_EQ(Points(), (std::vector<std::string>{"100", "300", "400", "500", "600"}));
  // The row stays selected where it was, now on the next command, and is what the next
  // delete takes.
  EXPECT_EQ(window.GridRow(), 2);
  EXPECT_EQ(HighlightedRow(), 2);
  ClickRow(4);
  Click(ctl::kDeleteSelected);
  EXPECT_EQ(Points(), (std::vector<std::string>{"100", "300", "400", "600"}));
  EXPECT_EQ(HighlightedRow(), 4);
  Click(ctl::kDeleteSelected);
  EXPECT_EQ(Points(), (std::vector<std::string>{"100", "300", "400"}));
  EXPECT_EQ(HighlightedRow(), 3);  // the last row was deleted: the new last row
  // The grid takes the focus at every rebuild; that must not make a row current.
  window.grid()->clearSelection();
  Click(ctl::kDeleteSelected);
  Click(ctl::kMoveUp);
  EXPECT_EQ(Points(), (std::vector<std::string>{"100", "300", "400"}));
}

TEST_F(EditorTest, AddEditAndMoveKeepTheRowTheyActedOnSelected) {
  for (int i = 1; i <= 4; ++i) Add("1", 2, "100", 1, 100 * i);
  EXPECT_EQ(HighlightedRow(), 4);
  ClickRow(2);
  Click(ctl::kMoveDown);
  EXPECT_EQ(HighlightedRow(), 3);
  Click(ctl::kMoveDown);
  EXPECT_EQ(HighlightedRow(), 4);
  EXPECT_EQ(Points(), (std::vector<std::string>{"100", "300", "400", "200"}));
  Click(ctl::kMoveUp);
  EXPECT_EQ(HighlightedRow(), 3);
  Type(ctl::kCount, "7");
  Click(ctl::kEdit);
  EXPECT_EQ(HighlightedRow(), 3);
  Type(ctl::kCount, "8");
  Click(ctl::kEdit);  // again on the row still selected
  EXPECT_EQ(Cell(3, 4), "8");
  EXPECT_EQ(Cell(3, 5), "200");
  for (int r : {1, 2, 4}) EXPECT_EQ(Cell(r, 4), "1") << r;
  // A layout switch rebuilds the grid with the selection spread over the new columns.
  Click(ctl::kDeleteAll);
  Add("1", 2, "100", 1, 900);
  Protocol(ctl::kModbusAscii);
  EXPECT_EQ(HighlightedRow(), 1);
  EXPECT_EQ(window.grid()->selectionModel()->selectedIndexes().size(),
            window.grid()->columnCount());
}

TEST_F(EditorTest, EveryWayARowBecomesCurrentLoadsItIntoTheEditor) {
  std::vector<MOD_COMMAND> rows;
  for (int i = 1; i <= 30; ++i) rows.push_back(test_support::SerialCommand(i, 2, 100, i, 100 * i));
  Open("rows.rt3", test_support::ConfigurationWith(1, rows));
  ASSERT_EQ(window.grid()->rowCount(), 30);
  QTableWidget* const grid = window.grid();
  enum class Way { Cell, Number, Drag, Key, Delete };
  const struct {
    Way way;
    int from;
    int to;  // 0: any other row, as far as a page of the grid reaches
    Qt::Key key;
  } cases[] = {
      {Way::Cell, 3, 5, {}},
      {Way::Number, 5, 2, {}},
      {Way::Number, 2, 2, {}},  // the row already current, after its fields were typed over
      {Way::Drag, 2, 6, {}},
      {Way::Drag, 6, 1, {}},
      {Way::Key, 6, 7, Qt::Key_Down},
      {Way::Key, 7, 6, Qt::Key_Up},
      {Way::Key, 6, 1, Qt::Key_Home},
      {Way::Key, 1, 0, Qt::Key_PageDown},
      {Way::Key, 1, 30, Qt::Key_End},
      {Way::Key, 30, 0, Qt::Key_PageUp},
      // The row left highlighted holds the next command, or is the new last row.
      {Way::Delete, 3, 3, {}},
      {Way::Delete, 29, 28, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.way)) + ": " + std::to_string(c.from) + " -> " +
                 std::to_string(c.to));
    grid->scrollTo(grid->model()->index(c.from - 1, 0));  // as the scroll bar would
    ClickRow(c.from);
    ASSERT_EQ(Editor(), Row(c.from));
    // Typed over, not stored; the keys go to the grid, which keeps the focus of the click.
    if (c.way != Way::Key) Type(ctl::kPoint, "1");
    const auto center = [&](int row) {
      return grid->visualRect(grid->model()->index(row - 1, 1)).center();
    };
    switch (c.way) {
      case Way::Cell:
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, center(c.to));
        break;
      case Way::Number: {
        QHeaderView* numbers = grid->verticalHeader();
        const int y =
            numbers->sectionViewportPosition(c.to - 1) + numbers->sectionSize(c.to - 1) / 2;
        QTest::mouseClick(numbers->viewport(), Qt::LeftButton, {}, QPoint(numbers->width() / 2, y));
        break;
      }
      case Way::Drag:
        QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, center(c.from));
        QTest::mouseMove(grid->viewport(), center((c.from + c.to) / 2));
        QTest::mouseMove(grid->viewport(), center(c.to));
        QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, center(c.to));
        break;
      case Way::Key:
        ASSERT_EQ(QApplication::focusWidget(), grid);
        QTest::keyClick(grid, c.key);
        break;
      case Way::Delete:
        Click(ctl::kDeleteSelected);
        break;
    }
    const int row = HighlightedRow();
    ASSERT_GT(row, 0);
    if (c.to > 0) {
      EXPECT_EQ(row, c.to);
    } else {
      EXPECT_NE(row, c.from);
    }
    EXPECT_EQ(window.GridRow(), row);
    EXPECT_EQ(Editor(), Row(row));
    // EDIT stores the editor into that row and leaves every other row alone.
    std::vector<std::vector<std::string>> expected;
    for (int r = 1; r <= grid->rowCount(); ++r) expected.push_back(Row(r));
    Type(ctl::kCount, "9");
    Click(ctl::kEdit);
    expected[static_cast<std::size_t>(row - 1)][1] = "9";
    for (int r = 1; r <= grid->rowCount(); ++r) {
      EXPECT_EQ(Row(r), expected[static_cast<std::size_t>(r - 1)]) << r;
    }
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(EditorTest, AFieldThatFailsItsCheckStopsTheCommand) {
  Add("1", 2, "100", 4, 500);
  const std::string path = Saved("plant.rt3");
  ASSERT_TRUE(messages.empty());
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  file.close();

  const struct {
    int field;
    std::string typed;
    int button;  // or 0 for Save in the File menu
    std::string message;
  } cases[] = {
      {ctl::kCount, "", ctl::kAdd, "Enter an integer."},
      {ctl::kPoint, "", ctl::kEdit, "Enter an integer."},
      {ctl::kScanPeriodPoint, "20000", 0, "Enter an integer between 0 and 10000."},
      {ctl::kScanPeriodPoint, "x", ctl::kModbusAscii, "Enter an integer."},
      {ctl::kComPort, "", ctl::kTest, "Enter an integer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.typed + "' then command " + std::to_string(c.button));
    ClickRow(1);
    Type(c.field, c.typed);
    Type(ctl::kRegister, "7");
    messages.clear();
    if (c.button != 0) {
      Click(c.button);
    } else {
      Menu(cmd::kSave);
    }
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    EXPECT_EQ(QApplication::focusWidget(), window.control(c.field));
    // Nothing else happened: no row added or changed, no file written, no read tried.
    ASSERT_EQ(window.grid()->rowCount(), 1);
    EXPECT_EQ(Cell(1, 3), "100");
    EXPECT_EQ(Text(ctl::kVersion), "0");
    EXPECT_TRUE(window.IsChecked(ctl::kModbusRtu));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);
    file.close();
    ClickRow(1);  // puts the fields' values back into the controls
    Type(c.field, Text(c.field).empty() ? "1" : Text(c.field));
  }
  EXPECT_EQ(window.dialog().fields().ScanPeriodPoint, 0);
}

TEST_F(EditorTest, ALoadedValueOutOfItsRangeIsNamedOnOpeningAndStopsOnlySave) {
  MODBUSConf conf =
      test_support::ConfigurationWith(1, {test_support::SerialCommand(3, 2, 100, 2, 500)});
  conf.ScanPeriodPoint = 20000;
  conf.ComPort = 200;  // no such port here: a test read fails at the connection
  Open("plant.rt3", conf);
  const std::string path = environment.Path("plant.rt3");
  const std::string saved = test_support::ReadFile(path);
  auto* field = dynamic_cast<QLineEdit*>(window.control(ctl::kScanPeriodPoint));
  const QColor plain =
      dynamic_cast<QLineEdit*>(window.control(ctl::kScanInterval))->palette().color(QPalette::Base);
  const auto marked = [&] { return field->palette().color(QPalette::Base) != plain; };
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], testing::HasSubstr("Scan Period Point"));
  EXPECT_THAT(messages[0], testing::HasSubstr("20000"));
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(field->selectedText(), "20000");
  EXPECT_TRUE(marked());

  messages.clear();
  Menu(cmd::kExport);
  EXPECT_TRUE(messages.empty());
  EXPECT_THAT(test_support::ReadFile(ExportFilePath(path)), testing::HasSubstr("plant.rt3"));

  ClickRow(1);
  const struct {
    int button;
    std::vector<std::string> messages;
    int protocol;  // the button checked afterwards
  } cases[] = {
      {ctl::kAdd, {}, ctl::kModbusRtu},
      {ctl::kTest, {"Unable to connect to \\\\.\\COM200"}, ctl::kModbusRtu},
      {ctl::kModbusRtu, {}, ctl::kModbusRtu},
      {ctl::kModbusAscii, {}, ctl::kModbusAscii},
      {ctl::kEdit, {}, ctl::kModbusAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    messages.clear();
    Click(c.button);
    EXPECT_EQ(messages, c.messages);
    EXPECT_TRUE(window.IsChecked(c.protocol));
    EXPECT_EQ(field->text(), "20000");
    EXPECT_TRUE(marked());
  }
  ASSERT_EQ(window.grid()->rowCount(), 2);  // ADD stored the row
  EXPECT_EQ(Row(2), Row(1));

  // Save stays refused, and writes nothing, until the field is mended.
  messages.clear();
  Menu(cmd::kSave);
  EXPECT_EQ(messages, std::vector<std::string>{"Enter an integer between 0 and 10000."});
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(test_support::ReadFile(path), saved);
  Type(ctl::kScanPeriodPoint, "50");
  EXPECT_FALSE(marked());
  messages.clear();
  Menu(cmd::kSave);
  EXPECT_TRUE(messages.empty());
  MODBUSConf stored;
  stored.Load(path);
  EXPECT_EQ(stored.ScanPeriodPoint, 50);
  EXPECT_EQ(stored.Protocol, 2);
  EXPECT_EQ(stored.Commands[1].DatabasePoint, 500);
}

// A list, or the protocol group, showing no entry for the file's value: the setting is
// named on opening and marked, EDIT and Export keep its value, and Save refuses it until an
// entry is chosen - with the keyboard in the list Save focused, or with the mouse.
TEST_F(EditorTest, ALoadedValueWithoutAnEntryIsNamedKeptAndRefusedUntilChosen) {
  const struct {
    const char* name;
    int id;                        // the list, or the protocol button clicked to mend it
    int32_t MODBUSConf::*setting;  // nullptr: the float type of row 2
    int32_t value;
    int32_t chosen;
    const char* problem;
  } cases[] = {
      {"Baud Rate", ctl::kBaudRate, &MODBUSConf::BaudIndex, 9, 0,
       "Choose an entry from the Baud Rate list."},
      {"Parity", ctl::kParity, &MODBUSConf::ParityIndex, 5, 0,
       "Choose an entry from the Parity list."},
      {"Data Bits", ctl::kDataBits, &MODBUSConf::DataBitsIndex, -1, 0,
       "Choose an entry from the Data Bits list."},
      {"Stop Bits", ctl::kStopBits, &MODBUSConf::StopBitsIndex, 2, 0,
       "Choose an entry from the Stop Bits list."},
      {"Protocol", ctl::kModbusRtu, &MODBUSConf::Protocol, 3, 1,
       "Choose Modbus TCP, Modbus RTU or Modbus ASCII."},
      {"Float Type of row 2", ctl::kFloatType, nullptr, 8, 5,
       "Choose an entry from the Float Type list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MOD_COMMAND> rows = {test_support::SerialCommand(3, 2, 100, 2, 500),
                                     test_support::SerialCommand(4, 7, 200, 2, 600)};
    rows[1].FloatType = c.setting ? 1 : c.value;
    MODBUSConf conf = test_support::ConfigurationWith(1, rows);
    if (c.setting) conf.*c.setting = c.value;
    const std::string name = std::string(c.name) + ".rt3";
    const std::string path = environment.Path(name);
    messages.clear();
    Open(name, conf);
    const auto value = [&](const MODBUSConf& record) {
      return c.setting ? record.*c.setting : record.Commands[1].FloatType;
    };
    QWidget* const marked =
        window.control(c.setting == &MODBUSConf::Protocol ? ctl::kModbusTcp : c.id);
    const auto mark = [&] { return marked->toolTip().toStdString(); };
    EXPECT_EQ(messages,
              std::vector<std::string>{std::string(c.name) + " is " + std::to_string(c.value) +
                                       " in this file. " + c.problem +
                                       "\nThe configuration cannot be saved until "
                                       "this is mended."});
    if (c.setting) {
      EXPECT_EQ(QApplication::focusWidget(), marked);
      EXPECT_EQ(mark(), c.problem);
    }

    ClickRow(2);
    EXPECT_EQ(mark(), c.problem);
    Click(ctl::kEdit);
    messages.clear();
    Menu(cmd::kExport);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(value(window.dialog().document()), c.value);
    EXPECT_THAT(test_support::ReadFile(ExportFilePath(path)), testing::HasSubstr(name));

    // Save names the row's float type even while the editor shows another row.
    ClickRow(1);
    const std::string saved = test_support::ReadFile(path);
    Menu(cmd::kSave);
    EXPECT_EQ(messages,
              std::vector<std::string>{c.setting ? std::string(c.problem)
                                                 : "Float Type of row 2 is " +
                                                       std::to_string(c.value) + ". " + c.problem});
    EXPECT_EQ(test_support::ReadFile(path), saved);

    if (c.setting == &MODBUSConf::Protocol) {
      EXPECT_EQ(QApplication::focusWidget(), marked);
      Click(c.id);
    } else if (c.setting) {
      ASSERT_EQ(QApplication::focusWidget(), marked);
      QTest::keyClick(marked, Qt::Key_Down);  // from no entry to the first
    } else {
      ClickRow(2);
      Choose(c.id, c.chosen);
      Click(ctl::kEdit);
    }
    EXPECT_EQ(mark(), "");
    messages.clear();
    Menu(cmd::kSave);
    EXPECT_TRUE(messages.empty());
    MODBUSConf stored;
    stored.Load(path);
    EXPECT_EQ(value(stored), c.chosen);
    EXPECT_EQ(stored.Commands[1].DatabasePoint, 600);
  }
}

// A row of a kind the Function list has no entry for (the driver skips it, files carry it):
// named on opening, the list marked while the row is loaded, and EDIT and Save keep the
// kind with the row's new values; an entry chosen with the keyboard replaces it.
TEST_F(EditorTest, ARowsFunctionKindWithoutAnEntryIsKeptThroughEditAndSave) {
  Open("kind20.rt3",
       test_support::ConfigurationWith(1, {test_support::SerialCommand(3, 2, 100, 2, 500),
                                           test_support::SerialCommand(4, 20, 200, 2, 600)}));
  const std::string path = environment.Path("kind20.rt3");
  const std::string problem =
      "The Function list has no entry for this kind: the row keeps it, and Save stores it, "
      "unless an entry is chosen.";
  EXPECT_EQ(messages, std::vector<std::string>{"Function of row 2 is 20 in this file. " + problem});
  auto* list = dynamic_cast<QComboBox*>(window.control(ctl::kFunction));
  ASSERT_NE(list, nullptr);
  const QColor plain = window.control(ctl::kParity)->palette().color(QPalette::Base);
  const auto marked = [&] { return list->palette().color(QPalette::Base) != plain; };
  EXPECT_FALSE(marked());

  ClickRow(2);
  EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_EQ(list->toolTip().toStdString(), problem);
  EXPECT_TRUE(marked());
  ClickRow(1);
  EXPECT_EQ(list->toolTip().toStdString(), "");
  EXPECT_FALSE(marked());

  ClickRow(2);
  Type(ctl::kCount, "7");
  messages.clear();
  Click(ctl::kEdit);
  EXPECT_EQ(Cell(2, 4), "7");
  Menu(cmd::kSave);
  EXPECT_TRUE(messages.empty());
  MODBUSConf stored;
  stored.Load(path);
  EXPECT_EQ(stored.Commands[1].Function, 20);
  EXPECT_EQ(stored.Commands[1].Count, 7);
  EXPECT_EQ(stored.Commands[1].DatabasePoint, 600);
  EXPECT_TRUE(marked());

  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);  // from no entry to the first
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_FALSE(marked());
  Click(ctl::kEdit);
  Menu(cmd::kSave);
  EXPECT_TRUE(messages.empty());
  stored.Load(path);
  EXPECT_EQ(stored.Commands[1].Function, 0);
  EXPECT_EQ(stored.Commands[1].Count, 7);
}

// Loading a row, however it becomes current, puts back the row editor's fields only: the
// settings of the whole configuration keep what was typed, and Save stores it.
TEST_F(EditorTest, LoadingARowKeepsTheTypedSettingsOfTheConfiguration) {
  std::vector<MOD_COMMAND> rows;
  for (int i = 1; i <= 4; ++i) rows.push_back(test_support::SerialCommand(i, 2, 100, i, 100 * i));
  Open("typed.rt3", test_support::ConfigurationWith(1, rows));
  const std::string path = environment.Path("typed.rt3");
  const struct {
    int id;
    const char* text;
  } typed[] = {
      {ctl::kComPort, "4"},
      {ctl::kScanInterval, "750"},
      {ctl::kFailPoint, "12"},
      {ctl::kScanPeriodPoint, "40"},
  };
  enum class Way { Cell, Key, Delete };
  for (Way way : {Way::Cell, Way::Key, Way::Delete}) {
    SCOPED_TRACE(static_cast<int>(way));
    ClickRow(1);
    for (const auto& t : typed) Type(t.id, t.text);
    Choose(ctl::kParity, 2);
    switch (way) {
      case Way::Cell:
        ClickRow(3);
        break;
      case Way::Key:
        ASSERT_EQ(QApplication::focusWidget(), window.grid());  // kept from the click
        QTest::keyClick(window.grid(), Qt::Key_Down);
        break;
      case Way::Delete:
        Click(ctl::kDeleteSelected);
        break;
    }
    EXPECT_EQ(Editor(), Row(window.GridRow()));
    for (const auto& t : typed) EXPECT_EQ(Text(t.id), t.text) << t.id;
    EXPECT_EQ(Text(ctl::kParity), "Even");
  }
  Menu(cmd::kSave);
  EXPECT_TRUE(messages.empty());
  MODBUSConf stored;
  stored.Load(path);
  EXPECT_EQ(stored.ComPort, 4);
  EXPECT_EQ(stored.ScanInterval, 750);
  EXPECT_EQ(stored.FailPoint, 12);
  EXPECT_EQ(stored.ScanPeriodPoint, 40);
  EXPECT_EQ(stored.ParityIndex, 2);
}

// A value typed out of its range over a saved one is what the window shows: Export finds
// the window differs from the saved file and writes nothing, as for any typed change.
TEST_F(EditorTest, ExportOfAValueTypedOutOfRangeIsRefusedAsAChange) {
  MODBUSConf conf =
      test_support::ConfigurationWith(1, {test_support::SerialCommand(3, 2, 100, 2, 500)});
  conf.ScanPeriodPoint = 5;
  Open("typed.rt3", conf);
  const std::string path = environment.Path("typed.rt3");
  Type(ctl::kScanPeriodPoint, "30000");
  Menu(cmd::kExport);
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Configuration has changed and must be saved before being exported"});
  EXPECT_FALSE(QFile::exists(QString::fromStdString(ExportFilePath(path))));
  Type(ctl::kScanPeriodPoint, "5");
  messages.clear();
  Menu(cmd::kExport);
  EXPECT_TRUE(messages.empty());
  EXPECT_THAT(test_support::ReadFile(ExportFilePath(path)), testing::HasSubstr(",5,0,RTU\r\n"));
}

TEST_F(EditorTest, GridColumnsFitTheirHeadingsAndTexts) {
  Protocol(ctl::kModbusTcp);
  for (int i = 1; i <= 12; ++i) Add("255", 7, "FFFFH", 2, 1000 + i);
  QApplication::processEvents();
  QTableWidget* grid = window.grid();
  const int r = window.ControlRect(ctl::kIpAddress).right;
  const std::vector<GridColumn> layout = GridColumnLayout(false, false, r);
  ASSERT_EQ(grid->columnCount() + 1, static_cast<int>(layout.size()));
  const int dpi = window.logicalDpiX();
  for (const GridColumn& c : layout) {
    if (c.col == 0) continue;
    const int shown = grid->columnWidth(c.col - 1);
    EXPECT_GE(shown, c.twips * dpi / 1440) << c.heading;  // the least width
    EXPECT_GE(shown, grid->horizontalHeader()->sectionSizeHint(c.col - 1)) << c.heading;
    for (int row = 0; row < grid->rowCount(); ++row) {
      EXPECT_GE(shown, CellTextWidth(grid->item(row, c.col - 1)->text())) << c.heading;
    }
  }
  EXPECT_GE(grid->verticalHeader()->width(), grid->verticalHeader()->sizeHint().width());
  // Every column of the TCP layout shows without scrolling sideways.
  EXPECT_LE(grid->horizontalHeader()->length(), grid->viewport()->width());
  EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0);

  // Back to the serial layout: each column narrows to what it now shows.
  const int wide_register = grid->columnWidth(3);  // widened for "FFFFH(65535)"
  ASSERT_GT(wide_register, 900 * dpi / 1440);
  Click(ctl::kDeleteAll);
  Protocol(ctl::kModbusRtu);
  EXPECT_LT(grid->columnWidth(2), wide_register);  // "Register", now empty
  EXPECT_GE(grid->columnWidth(2), 900 * dpi / 1440);
}

}  // namespace
}  // namespace confprog_qt_test
