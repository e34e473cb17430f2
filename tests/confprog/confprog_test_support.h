// The main window's logic on an in-memory window, with a fresh folder per test. The
// database, registry and serial port paths of the process point into a folder of its
// own; CTest runs each test case as a process of its own.
#ifndef TESTS_CONFPROG_CONFPROG_TEST_SUPPORT_H_
#define TESTS_CONFPROG_CONFPROG_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/modbus_conf.h"
#include "confprog/control_ids.h"
#include "confprog/memory_view.h"
#include "confprog/skerrin_dlg.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"

namespace confprog_test {

// The change lines the database holds that begin with `prefix`, read with the operators'
// tool.
std::vector<std::string> ChangeLinesInDatabase(const std::string& prefix);

using test_support::Command;

// A configuration file written by the record's own Save.
void WriteConfiguration(const std::string& path, int32_t protocol,
                        const std::vector<MOD_COMMAND>& commands);

class DialogTest : public testing::Test {
 protected:
  DialogTest() : dlg(view) {}
  void SetUp() override { dlg.OnInitDialog(); }

  std::string File(const std::string& name) const { return folder.Path(name); }
  void Type(int id, const std::string& text) { view.SetControlText(id, text); }
  void Choose(int id, int index) { view.SetListSelection(id, index); }
  void Protocol(int button);  // checks one protocol button and clicks it
  // Fills the editor row and presses ADD.
  void Add(const std::string& address, int function, const std::string& reg, int count, int point);
  void Click(int row);  // a grid click on a row
  void OpenFile(const std::string& path);
  void SaveAs(const std::string& path);
  std::vector<std::string> Messages() const;
  // The change lines about files of this test's folder.
  std::vector<std::string> Recorded() const { return ChangeLinesInDatabase(folder.Path("")); }

  test_support::TempFolder folder;
  MemoryView view;
  CSkerrinDlg dlg;
};

}  // namespace confprog_test

#endif  // TESTS_CONFPROG_CONFPROG_TEST_SUPPORT_H_
