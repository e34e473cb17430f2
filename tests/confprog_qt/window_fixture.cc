/*
 * Builds one QApplication per process on the offscreen platform and drives a QtSkerrinWindow
 * through its real widgets. SetUp installs a modal runner before Start and show. Every dialog the
 * window opens is then recorded by title, plus its text for a message box, and is answered from
 * the queued answers or a default instead of blocking. Type, Choose and Click find a widget by
 * control id and send it keyboard, selection or mouse input. The row helpers and Cell map 1-based
 * grid rows onto the table's 0-based model, with row or column 0 naming the headers.
 */
#include "tests/confprog_qt/window_fixture.h"

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableWidget>
#include <QTest>

namespace confprog_qt_test {

void EnsureApplication() {
  // Later fixtures reuse the first instance, since a process may hold only one QApplication.
  if (QApplication::instance()) return;
  // The test helper fixes the tests' environment, so the platform is chosen here; a run
  // under a display may still ask for another one.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // argc and argv are static because QApplication keeps referring to them for its whole life,
  // which outlasts this call.
  static int argc = 1;
  static char name[] = "confprog_qt_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// The comma expression makes the application exist before the window widget is built. protocol is
// declared before window, so it is already constructed when passed in.
WindowTest::WindowTest() : window((EnsureApplication(), protocol)) {}

void WindowTest::SetUp() {
  window.SetModalRunner([this](QDialog& dialog) {
    dialogs.push_back(dialog.windowTitle().toStdString());
    auto* box = dynamic_cast<QMessageBox*>(&dialog);
    if (box) messages.push_back(box->text().toStdString());
    if (!answers.empty()) {
      Answer answer = std::move(answers.front());
      answers.pop_front();
      return answer(dialog);
    }
    if (box) {
      // With no queued answer, a box offering OK returns OK and any other box, such as Yes/No,
      // returns No.
      return static_cast<int>(box->standardButtons() & QMessageBox::Ok ? QMessageBox::Ok
                                                                       : QMessageBox::No);
    }
    return static_cast<int>(QDialog::Rejected);
  });
  window.Start({"skerrin"});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

void WindowTest::Type(int id, const std::string& text) {
  auto* edit = dynamic_cast<QLineEdit*>(window.control(id));
  ASSERT_NE(edit, nullptr) << id;
  // Selecting all and pressing Delete clears the old text through the keyboard, so the edit's
  // validator judges each key typed after it.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, QString::fromStdString(text));
}

void WindowTest::Choose(int id, int index) {
  auto* list = dynamic_cast<QComboBox*>(window.control(id));
  ASSERT_NE(list, nullptr) << id;
  list->setCurrentIndex(index);
  // setCurrentIndex alone does not emit activated, which only a user's choice raises, so it is
  // emitted here to reach the window's handlers.
  list->activated(index);
}

void WindowTest::Click(int id) {
  auto* button = dynamic_cast<QAbstractButton*>(window.control(id));
  ASSERT_NE(button, nullptr) << id;
  QTest::mouseClick(button, Qt::LeftButton);
}

void WindowTest::ClickRow(int row) {
  QTableWidget* grid = window.grid();
  // Grid row 1 is model row 0; clicking the centre of model column 1 selects the row.
  const QRect cell = grid->visualRect(grid->model()->index(row - 1, 1));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
}

void WindowTest::DoubleClickRow(int row) {
  QTableWidget* grid = window.grid();
  const QRect cell = grid->visualRect(grid->model()->index(row - 1, 1));
  // The single click first makes the row current, as a real double click's first press would,
  // before the double-click event arrives.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
}

void WindowTest::Add(const std::string& address, int function, const std::string& reg, int count,
                     int point) {
  Type(ctl::kAddress, address);
  Choose(ctl::kFunction, function);
  Type(ctl::kRegister, reg);
  Type(ctl::kCount, std::to_string(count));
  Type(ctl::kPoint, std::to_string(point));
  Click(ctl::kAdd);
}

std::string WindowTest::Cell(int row, int col) const {
  const QTableWidget* grid = window.grid();
  const QTableWidgetItem* item = nullptr;
  if (row == 0) {
    item = grid->horizontalHeaderItem(col - 1);
  } else if (col == 0) {
    item = grid->verticalHeaderItem(row - 1);
  } else {
    item = grid->item(row - 1, col - 1);
  }
  // A cell or header without an item reads as an empty string.
  return item ? item->text().toStdString() : std::string();
}

int ChooseInFileDialog(QDialog& dialog, const std::string& path) {
  dynamic_cast<QFileDialog&>(dialog).selectFile(QString::fromStdString(path));
  dialog.accept();
  // accept sets the result to Accepted, which the modal runner returns in place of exec.
  return dialog.result();
}

}  // namespace confprog_qt_test
