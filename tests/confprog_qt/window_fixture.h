// The Qt main window on the offscreen platform, with a fresh machine environment per test
// and every modal dialog answered by the test instead of run.
#ifndef TESTS_CONFPROG_QT_WINDOW_FIXTURE_H_
#define TESTS_CONFPROG_QT_WINDOW_FIXTURE_H_

#include <gtest/gtest.h>

#include <QDialog>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "confprog/control_ids.h"
#include "confprog/qt_skerrin_window.h"
#include "protocol/modbus_main_protocol.h"
#include "tests/support/temp_folder.h"

class QAbstractButton;

namespace confprog_qt_test {

// Creates the process's QApplication on first use.
void EnsureApplication();

// Chooses `path` in a file dialog as the engineer would, and confirms it.
int ChooseInFileDialog(QDialog& dialog, const std::string& path);

class WindowTest : public testing::Test {
 protected:
  using Answer = std::function<int(QDialog&)>;

  WindowTest();
  void SetUp() override;

  // Typing into an edit, as the keyboard does (validators apply).
  void Type(int id, const std::string& text);
  void Choose(int id, int index);  // a user's choice in a drop-down list
  void Click(int id);              // a mouse click on a button
  void ClickRow(int row);          // grid row, counting the heading row as 0
  void DoubleClickRow(int row);
  void Protocol(int button) { Click(button); }
  void Add(const std::string& address, int function, const std::string& reg, int count, int point);
  // Cell text of the grid, row 0 the headings and column 0 the row numbers.
  std::string Cell(int row, int col) const;
  std::string Text(int id) const { return window.ControlText(id); }
  bool Shown(int id) const { return window.IsControlShown(id); }
  bool Enabled(int id) const { return window.IsControlEnabled(id); }

  // The next modal dialog gets this answer. Without one a message box is answered with
  // its first button (OK, or No for Yes/No), and any other dialog is cancelled.
  void QueueAnswer(Answer answer) { answers.push_back(std::move(answer)); }

  test_support::TestEnvironment environment;
  ModbusMainProtocol protocol;
  QtSkerrinWindow window;
  std::deque<Answer> answers;
  std::vector<std::string> messages;  // texts of the message boxes shown
  std::vector<std::string> dialogs;   // titles of every modal dialog shown
};

}  // namespace confprog_qt_test

#endif  // TESTS_CONFPROG_QT_WINDOW_FIXTURE_H_
