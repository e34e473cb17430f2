// Files made by rtconf in the window, and rtconf's diff beside the window's change log: the
// in-memory window on real files, the real point database and the built tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/confprog/confprog_test_support.h"
#include "tests/support/temp_folder.h"

namespace confprog_test {
namespace {

using RtconfFiles = DialogTest;

// rtconf write FILE with the JSON text on standard input.
test_support::RunResult RtconfWrite(const test_support::TempFolder& folder, const std::string& path,
                                    const std::string& json) {
  const std::string input = folder.Path("input.json");
  test_support::WriteFile(input, json);
  return test_support::Run(
      {"/bin/sh", "-c", "exec \"$0\" write \"$1\" <\"$2\"", RTCONF_PATH, path, input});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

struct MadeByRtconf {
  const char* name;
  std::string json;
};

class RtconfFileInTheWindow : public testing::TestWithParam<MadeByRtconf> {};

// Opened at start-up and saved unchanged, a file that rtconf wrote logs nothing, keeps its
// version and its bytes, and Export takes it.
TEST_P(RtconfFileInTheWindow, OpenAndSaveLogsNothingAndExportWorks) {
  test_support::TempFolder folder;
  const std::string path = folder.Path("made.rt3");
  const auto written = RtconfWrite(folder, path, GetParam().json);
  ASSERT_EQ(written.exit_code, 0) << written.errors;
  const std::string bytes = test_support::ReadFile(path);

  MemoryView view;
  CSkerrinDlg dlg(view);
  dlg.OpenCommandLineFile({"skerrin", path});
  dlg.OnInitDialog();
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(ChangeLinesInDatabase(folder.Path("")), std::vector<std::string>{});
  EXPECT_TRUE(test_support::ReadFile(path) == bytes);
  dlg.OnCommand(cmd::kExport);
  EXPECT_EQ(view.messages().size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RtconfFileInTheWindow,
    testing::Values(MadeByRtconf{"ExamplePlant", test_support::ReadFile(EXAMPLE_PLANT)},
                    // Rows left out, and rows given that are not in use.
                    MadeByRtconf{
                        "SerialRowsLeftOut",
                        R"({"Protocol": 1, "ComPort": 2, "BaudIndex": 3, "DataBitsIndex": 1,
                         "ScanInterval": 250, "SignalEOS": 1, "IPAddress": "0.0.0.0",
                         "Commands": [{"Address": "3", "SlaveID": 0, "Function": 2, "Count": 4,
                                       "DatabasePoint": 10, "Register": "40"},
                                      {"Address": "3", "DatabasePoint": 0}]})"},
                    // The compact named form, its rows apart: the window's rows 0 and 1.
                    MadeByRtconf{"CompactWithGap",
                                 R"({"Protocol": "ASCII", "ComPort": 1, "BaudIndex": "19200",
                         "DataBitsIndex": "7", "ParityIndex": "Even", "IPAddress": "0.0.0.0",
                         "Commands": [
                           {"Row": 4, "Address": "9", "SlaveID": 0,
                            "Function": "3 - Read Holding Register as float", "Count": 2,
                            "DatabasePoint": 30, "FloatType": "CDAB", "Register": "1AH",
                            "RegisterIsHex": 1},
                           {"Row": 9, "Address": "9", "SlaveID": 0, "Function": "Force Single Coil",
                            "Count": 1, "DatabasePoint": 40, "Register": "7"}]})"}),
    [](const testing::TestParamInfo<MadeByRtconf>& p) { return std::string(p.param.name); });

// Two saves of the window: rtconf diff of the file before and after the second prints the
// lines the window logged for it, in order.
TEST_F(RtconfFiles, DiffPrintsTheLinesTheWindowLogged) {
  const std::string path = File("Plant.rt3");
  const auto written = RtconfWrite(folder, path, test_support::ReadFile(EXAMPLE_PLANT));
  ASSERT_EQ(written.exit_code, 0) << written.errors;
  OpenFile(path);
  Type(ctl::kScanInterval, "750");
  dlg.OnCommand(cmd::kSave);  // the first save
  const std::string before = File("before.rt3");
  std::filesystem::copy_file(path, before);
  const std::size_t first_save = Recorded().size();

  Click(3);
  Type(ctl::kCount, "6");
  Choose(ctl::kFunction, 0);
  dlg.OnCommand(ctl::kEdit);
  Click(5);
  dlg.OnCommand(ctl::kDeleteSelected);  // the rows after it move up
  Type(ctl::kScanPeriodPoint, "0");
  dlg.OnCommand(cmd::kSave);  // the second save
  std::vector<std::string> logged = Recorded();
  logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(first_save));
  ASSERT_GT(logged.size(), 10u);

  const auto diff = test_support::Run({RTCONF_PATH, "diff", before, path});
  ASSERT_EQ(diff.exit_code, 0) << diff.errors;
  EXPECT_EQ(Lines(diff.output), logged);
}

}  // namespace
}  // namespace confprog_test
