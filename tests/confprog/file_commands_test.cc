// File commands, change log, export, import and save-and-restart through the in-memory
// window, on real files, the real point database and real driver hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/export_text.h"
#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "tests/confprog/confprog_test_support.h"
#include "tests/support/child_process.h"
#include "vomrel/store.h"

namespace confprog_test {
namespace {

using Files = DialogTest;

// The date line as the C library prints a file's modification time.
std::string ExpectedDateLine(const std::string& path) {
  // Stats the file as it is now, so call it only after the last write whose time it checks; a
  // failed stat yields the same text the window gives for a missing file, as DateLineTest checks.
  // The time is converted with localtime_r and formatted like FormatModificationTime, so the
  // comparison holds in whatever zone TZ sets.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "Date: <File does not exist>";
  std::tm t{};
  localtime_r(&st.st_mtime, &t);
  char text[64];
  // The format gives 24 characters, e.g. "Tue Mar 01 09:05:00 2016", well inside the 64-byte
  // buffer.
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &t);
  return std::string("Date: ") + text;
}

// Reads the file into a fresh MODBUSConf, so assertions check what Save put on disk rather than
// the window's own copy.
MODBUSConf Load(const std::string& path) {
  MODBUSConf conf;
  conf.Load(path);
  return conf;
}

// Row i gets address 10.0.0.(i+1) and point 100 + 10*i: the points run 100, 110, 120, 130, 140,
// which is why the TCP export shows 110 on its second row.
std::vector<MOD_COMMAND> FivePlantCommands() {
  std::vector<MOD_COMMAND> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(Command("10.0.0." + std::to_string(i + 1), 1, 2, 2, 100 + 10 * i, "40"));
  }
  return rows;
}

TEST(DateLineTest, EnglishNamesAndTwoDigitFields) {
  // Fixing TZ and calling tzset makes localtime give the expected strings on any host; the setting
  // is process-wide and is not undone afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  // Day, hour and minute are zero-padded ("01", "09", "05") and the day and month names are
  // English.
  EXPECT_EQ(FormatModificationTime(1456823100), "Tue Mar 01 09:05:00 2016");
  EXPECT_EQ(FormatModificationTime(1703980799), "Sat Dec 30 23:59:59 2023");
  // A missing path and an empty path give the same text.
  EXPECT_EQ(DateLine("/no/such/file.rt3"), "Date: <File does not exist>");
  EXPECT_EQ(DateLine(""), "Date: <File does not exist>");
}

TEST(CommandLineTest, FirstArgumentThatIsNotASwitch) {
  // The first element is the program name and is never returned, so a list holding only it gives
  // no file.
  EXPECT_EQ(CommandLineFileName({"skerrin"}), std::nullopt);
  // Arguments starting with '-' are skipped, and the first other one is returned whole, blank
  // included; later ones are ignored.
  EXPECT_EQ(CommandLineFileName({"skerrin", "-x", "/cfg/a b.rt3", "c.rt3"}), "/cfg/a b.rt3");
  EXPECT_EQ(CommandLineFileName({"skerrin", "--flag"}), std::nullopt);
}

// A file named on the command line is read into the dialog's model before OnInitDialog, and the
// controls show it only once OnInitDialog runs.
TEST(StartUpTest, ExistingFileLoadsBeforeTheWindowAndMissingOneOnlyBinds) {
  test_support::TempFolder folder;
  const std::string path = folder.Path("Start.RT3");
  WriteConfiguration(path, 0, FivePlantCommands());
  MemoryView view;
  CSkerrinDlg dlg(view);
  dlg.OpenCommandLineFile({"skerrin", path});
  EXPECT_EQ(dlg.commands().size(), 5u);
  EXPECT_EQ(dlg.fields().Protocol, 0);
  // Had loading written to the controls, the com port would already show a value here.
  EXPECT_EQ(view.ControlText(ctl::kComPort), "");  // no control changed before the window
  dlg.OnInitDialog();
  EXPECT_EQ(view.title(), "Modbus Configuration Program - " + path);
  EXPECT_EQ(dlg.current_path(), path);
  EXPECT_EQ(view.ControlText(ctl::kInformation), ExpectedDateLine(path));
  // The grid has one row more than there are commands: 5 commands give 6, and New with none leaves
  // 1.
  EXPECT_EQ(view.rows(), 6);
  // The file's protocol is 0 and its rows carry IP addresses, so the RTU button is disabled.
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusRtu));

  // A name that does not exist is only bound: nothing is read, but current_path and the title take
  // it.
  MemoryView other_view;
  CSkerrinDlg other(other_view);
  other.OpenCommandLineFile({"skerrin", folder.Path("new.rt3")});
  other.OnInitDialog();
  EXPECT_EQ(other.current_path(), folder.Path("new.rt3"));
  EXPECT_EQ(other_view.title(), "Modbus Configuration Program - " + folder.Path("new.rt3"));
  EXPECT_TRUE(other_view.IsControlEnabled(ctl::kModbusTcp));
  EXPECT_TRUE(other_view.IsControlEnabled(ctl::kEdit));  // the template's state
}

// The five bytes fail to load. The window stays unbound, one message names the path, and the file
// is not rewritten.
TEST(StartUpTest, DamagedFileOpensUnboundWithItsMessage) {
  test_support::TempFolder folder;
  const std::string path = folder.Path("damaged.rt3");
  test_support::WriteFile(path, std::string("\x02\x00\x00\x00\x01", 5));
  MemoryView view;
  CSkerrinDlg dlg(view);
  dlg.OpenCommandLineFile({"skerrin", path});
  dlg.OnInitDialog();
  EXPECT_EQ(dlg.current_path(), "");
  ASSERT_EQ(view.messages().size(), 1u);
  EXPECT_NE(view.messages()[0].text.find(path), std::string::npos) << view.messages()[0].text;
  // Byte comparison: the damaged file is left exactly as it was written.
  EXPECT_EQ(test_support::ReadFile(path), std::string("\x02\x00\x00\x00\x01", 5));
}

// However a file reaches the window, a setting outside its range is named in one message,
// focused and marked; it stops Save until it is mended, and ADD not at all.
TEST(OutOfRangeTest, EveryWayOfOpeningNamesTheSetting) {
  // Each way gets its own folder, view and dialog, so every count of messages starts at zero.
  enum class Way { CommandLine, Open, Import };
  for (Way way : {Way::CommandLine, Way::Open, Way::Import}) {
    SCOPED_TRACE(static_cast<int>(way));
    test_support::TempFolder folder;
    std::string path = folder.Path("plant.rt3");
    MODBUSConf conf = test_support::ConfigurationWith(1, {});
    // 20000 lies above the 0 to 10000 range that the mark text states.
    conf.ScanPeriodPoint = 20000;
    conf.Save(path);
    MemoryView view;
    CSkerrinDlg dlg(view);
    // Only the command-line way loads before OnInitDialog; Open and Import run afterwards through
    // a queued file dialog.
    if (way == Way::CommandLine) dlg.OpenCommandLineFile({"skerrin", path});
    dlg.OnInitDialog();
    if (way == Way::Open) {
      view.QueueFile(path);
      dlg.OnCommand(cmd::kOpen);
    } else if (way == Way::Import) {
      // The text file's D line carries the same 20000, so Import meets the same setting out of
      // range.
      path = folder.Path("plant.rtu");
      test_support::WriteFile(path, "C3,19200,7,e,2\nD20000\n1,3,40,2,100\n");
      view.QueueFile(path);
      dlg.OnCommand(cmd::kImport);
    }
    ASSERT_EQ(view.messages().size(), 1u);
    const std::string& text = view.messages()[0].text;
    EXPECT_NE(text.find("Scan Period Point is 20000"), std::string::npos) << text;
    // Focus goes to the field the message names, and the field carries the range as its mark.
    EXPECT_EQ(view.focus(), ctl::kScanPeriodPoint);
    EXPECT_EQ(view.control(ctl::kScanPeriodPoint).mark, "Enter an integer between 0 and 10000.");

    view.ClearMessages();
    // ADD takes its values from the row editor, and the setting out of range does not stop it: one
    // row more, no message.
    view.SetControlText(ctl::kCount, "1");
    view.SetControlText(ctl::kPoint, "5");
    view.SetControlText(ctl::kRegister, "40");
    const std::size_t rows = dlg.commands().size();
    dlg.OnCommand(ctl::kAdd);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(dlg.commands().size(), rows + 1);

    // Keeps the file's bytes to prove that the refused Save writes nothing.
    const std::string saved = test_support::ReadFile(path);
    dlg.OnCommand(cmd::kSave);
    EXPECT_EQ(view.messages().size(), 1u);
    EXPECT_EQ(test_support::ReadFile(path), saved);
    // The mark stays until the field is given a value in range.
    EXPECT_FALSE(view.control(ctl::kScanPeriodPoint).mark.empty());
    view.SetControlText(ctl::kScanPeriodPoint, "7");
    const std::string target = folder.Path("mended.rt3");
    view.QueueFile(target);  // asked for only where the window is bound to no file
    dlg.OnCommand(cmd::kSave);
    // Still one message, the earlier refusal, because messages were not cleared; the successful
    // Save adds none and clears the mark.
    EXPECT_EQ(view.messages().size(), 1u);
    EXPECT_EQ(view.control(ctl::kScanPeriodPoint).mark, "");
    // Import leaves the window unbound, so that Save wrote to the queued target; the other two
    // ways saved over plant.rt3 itself.
    EXPECT_EQ(Load(way == Way::Import ? target : path).ScanPeriodPoint, 7);
  }
}

// A setting chosen from a list, or the protocol, whose value the file holds has no entry:
// it is named on opening with the settings out of range, kept as it is by every command
// that does not store (EDIT and Export included), and refused by Save until an entry is
// chosen. The float type of a row is named with its row.
TEST_F(Files, AListedSettingWithoutAnEntryIsNamedKeptAndRefusedUntilChosen) {
  // Each case is a setting chosen from a list, or the float type of row 2, together with a value
  // that has no entry and an entry to choose in its place; one loop checks opening, keeping,
  // refusal and mending for all of them.
  const struct {
    const char* name;
    int id;                        // the list or first protocol button to mend it with
    int32_t MODBUSConf::*setting;  // nullptr: the float type of the row
    int32_t value;
    int32_t chosen;
    const char* problem;
  } cases[] = {
      {"Baud Rate", ctl::kBaudRate, &MODBUSConf::BaudIndex, 9, 4,
       "Choose an entry from the Baud Rate list."},
      {"Parity", ctl::kParity, &MODBUSConf::ParityIndex, -1, 2,
       "Choose an entry from the Parity list."},
      {"Data Bits", ctl::kDataBits, &MODBUSConf::DataBitsIndex, 2, 0,
       "Choose an entry from the Data Bits list."},
      {"Stop Bits", ctl::kStopBits, &MODBUSConf::StopBitsIndex, 5, 1,
       "Choose an entry from the Stop Bits list."},
      {"Protocol", ctl::kModbusAscii, &MODBUSConf::Protocol, 5, 2,
       "Choose Modbus TCP, Modbus RTU or Modbus ASCII."},
      {"Float Type of row 2", ctl::kFloatType, nullptr, 9, 3,
       "Choose an entry from the Float Type list."},
  };
  // Each case has its own file, named after the case, so no case reads another's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File, OpenFile, Click, Choose, Type, Protocol and Messages come from DialogTest and drive
    // the shared dlg and view.
    const std::string path = File(std::string(c.name) + ".rt3");
    std::vector<MOD_COMMAND> rows = {Command("1", 0, 2, 2, 100, "40"),
                                     Command("2", 0, 7, 2, 200, "50")};
    // In the setting cases row 2 keeps float type 1, so the listed setting is the only value
    // without an entry; in the float-type case row 2 carries the value itself.
    rows[1].FloatType = c.setting ? 1 : c.value;
    MODBUSConf conf = test_support::ConfigurationWith(1, rows);
    // Through the pointer to member, this sets just the one setting under test.
    if (c.setting) conf.*c.setting = c.value;
    conf.Save(path);
    // Reads whichever value the case concerns, so the same checks serve settings and the row's
    // float type.
    const auto value = [&](const MODBUSConf& record) {
      return c.setting ? record.*c.setting : record.Commands[1].FloatType;
    };
    view.ClearMessages();
    OpenFile(path);
    // Opening gives one message: the name, the value as the file holds it, what to do, and that
    // Save is blocked; e.g. "Baud Rate is 9 in this file. Choose an entry from the Baud Rate
    // list." followed by the blocking line.
    EXPECT_EQ(Messages(),
              std::vector<std::string>{std::string(c.name) + " is " + std::to_string(c.value) +
                                       " in this file. " + c.problem +
                                       "\nThe configuration cannot be saved until "
                                       "this is mended."});
    if (c.setting) {
      // The Protocol case's id is the ASCII button, yet focus goes to the TCP button.
      EXPECT_EQ(view.focus(), c.setting == &MODBUSConf::Protocol ? ctl::kModbusTcp : c.id);
      EXPECT_EQ(view.control(c.id).mark, c.problem);
    }

    // The row's editor and EDIT leave the value alone; Export describes it as the file has it.
    Click(2);
    // Loading row 2 into the editor leaves the mark in place.
    EXPECT_EQ(view.control(c.id).mark, c.problem);
    // EDIT with row 2 loaded must not replace the value that has no entry.
    dlg.OnCommand(ctl::kEdit);
    view.ClearMessages();
    dlg.OnCommand(cmd::kExport);
    EXPECT_TRUE(view.messages().empty());
    // Export wrote the file without a message, and the document still holds the file's value.
    EXPECT_EQ(value(dlg.document()), c.value);
    EXPECT_FALSE(test_support::ReadFile(ExportFilePath(path)).empty());

    // Save names the row even while the editor shows another one.
    Click(1);
    // Row 1 is now in the editor; the saved bytes are kept to show that the refusal writes
    // nothing.
    const std::string saved = test_support::ReadFile(path);
    dlg.OnCommand(cmd::kSave);
    // A setting is refused with its problem text alone; the float type also names its row, e.g.
    // "Float Type of row 2 is 9. Choose an entry from the Float Type list.", even while row 1 is
    // shown.
    const std::string refusal =
        c.setting ? c.problem
                  : "Float Type of row 2 is " + std::to_string(c.value) + ". " + c.problem;
    EXPECT_EQ(Messages(), std::vector<std::string>{refusal});
    EXPECT_EQ(test_support::ReadFile(path), saved);

    Click(2);
    // Protocol is mended by clicking the ASCII button (value 2); the other cases pick their list
    // entry and pass the change on through OnEditChange.
    if (c.setting == &MODBUSConf::Protocol) {
      EXPECT_TRUE(view.IsControlEnabled(c.id));  // rows in the table lock no choice of it
      Protocol(c.id);
    } else {
      Choose(c.id, c.chosen);
      dlg.OnEditChange(c.id);
    }
    // Choosing an entry clears the mark.
    EXPECT_EQ(view.control(c.id).mark, "");
    // The float type belongs to a row, so EDIT must store the chosen entry into row 2 before Save.
    if (!c.setting) dlg.OnCommand(ctl::kEdit);
    view.ClearMessages();
    dlg.OnCommand(cmd::kSave);
    EXPECT_TRUE(view.messages().empty());
    // The file now holds the chosen entry, e.g. Baud Rate 4 in place of 9.
    EXPECT_EQ(value(Load(path)), c.chosen);
  }
}

// The message and the list's mark for a row whose function kind the list has no entry for.
constexpr char kKindWithoutEntry[] =
    "The Function list has no entry for this kind: the row keeps it, and Save stores it, unless "
    "an entry is chosen.";

// A row's function kind outside the list (kinds the driver skips, which files carry) is
// named on opening and marked in the list while its row is loaded; EDIT, the protocol
// buttons, Export and Save keep it, and only a chosen entry replaces it.
TEST_F(Files, AFunctionKindWithoutAnEntryIsNamedAndKeptUntilOneIsChosen) {
  // Each kind is paired with a file protocol so TCP, RTU and ASCII files are all covered; button
  // is the file's own protocol, clicked later to show that the protocol buttons keep the kind.
  const struct {
    int32_t kind;
    int32_t protocol;
    int button;  // the button of the file's protocol
  } cases[] = {
      {20, 1, ctl::kModbusRtu},
      {21, 0, ctl::kModbusTcp},
      {kFunctionKindCount, 2, ctl::kModbusAscii},
      {-2, 1, ctl::kModbusRtu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // TCP rows need IP addresses and slave ids 1 and 2; serial rows use addresses "1" and "2" with
    // 0.
    const bool tcp = c.protocol == 0;
    const std::string path = File("kind" + std::to_string(c.kind) + ".rt3");
    // kept is row 2 with the kind that has no entry; it is the expected row after editing.
    MOD_COMMAND kept = Command(tcp ? "10.0.0.2" : "2", tcp ? 2 : 0, c.kind, 2, 200, "50");
    WriteConfiguration(path, c.protocol,
                       {Command(tcp ? "10.0.0.1" : "1", tcp ? 1 : 0, 2, 2, 100, "40"), kept});
    view.ClearMessages();
    OpenFile(path);
    // A kind without an entry does not block Save, so this message has no "cannot be saved"
    // clause.
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"Function of row 2 is " + std::to_string(c.kind) +
                                       " in this file. " + kKindWithoutEntry});
    Click(2);
    // With row 2 loaded the Function list has no selection (-1) and carries the mark; loading row
    // 1 takes the mark away, so the mark follows the loaded row.
    EXPECT_EQ(view.ListSelection(ctl::kFunction), -1);
    EXPECT_EQ(view.control(ctl::kFunction).mark, kKindWithoutEntry);
    Click(1);
    EXPECT_EQ(view.control(ctl::kFunction).mark, "");

    Click(2);
    // Editing the count and clicking the file's own protocol button must leave the kind untouched:
    // the row differs from the file only in Count, now 5.
    Type(ctl::kCount, "5");
    dlg.OnCommand(ctl::kEdit);
    Protocol(c.button);
    kept.Count = 5;
    EXPECT_EQ(dlg.commands().at(1), kept);
    EXPECT_EQ(dlg.fields().Function, c.kind);
    EXPECT_EQ(view.control(ctl::kFunction).mark, kKindWithoutEntry);
    view.ClearMessages();
    // Save goes through without a message and stores the kind as it was.
    dlg.OnCommand(cmd::kSave);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(Load(path).Commands[1], kept);
    // The only change line for the file is the count; rows are numbered from zero, so row 2 is
    // [1].
    EXPECT_EQ(ChangeLinesInDatabase(path + " "),
              std::vector<std::string>{path + " [1] Count changed from 2 to 5"});
    dlg.OnCommand(cmd::kExport);
    EXPECT_TRUE(view.messages().empty());
    // The row's tail in the export: register 50, count 5, point 200, float type 0, fail point 0.
    EXPECT_NE(test_support::ReadFile(ExportFilePath(path)).find(",50,5,200,0,0"),
              std::string::npos);

    // An entry chosen replaces the kind, and the mark goes with it.
    Click(2);
    // Choosing entry 3 and passing the selection on through OnFunctionSelChange clears the mark;
    // EDIT then stores kind 3 into row 2.
    Choose(ctl::kFunction, 3);
    dlg.OnFunctionSelChange();
    EXPECT_EQ(view.control(ctl::kFunction).mark, "");
    dlg.OnCommand(ctl::kEdit);
    dlg.OnCommand(cmd::kSave);
    EXPECT_TRUE(view.messages().empty());
    EXPECT_EQ(Load(path).Commands[1].Function, 3);
    // Reopening gives no message, since every row's kind now has an entry.
    OpenFile(path);
    EXPECT_TRUE(view.messages().empty());
  }
}

// Kinds without an entry are named after the settings that stop Save, which goes on naming
// only those; once they are mended the file is saved with the kinds as they were.
TEST_F(Files, FunctionKindsWithoutAnEntryFollowTheSettingsThatStopSave) {
  const std::string path = File("mixed.rt3");
  // Row 1 has kind 20, row 2 float type 9 and row 3 kind 21, and the file's Baud Rate 9 has no
  // entry.
  MODBUSConf conf = test_support::ConfigurationWith(
      1, {Command("1", 0, 20, 2, 100, "40"), Command("2", 0, 7, 2, 200, "50", 9),
          Command("3", 0, 21, 1, 300, "60")});
  conf.BaudIndex = 9;
  conf.Save(path);
  OpenFile(path);
  // Problems that block Save come first (the setting, then the row's float type), then the
  // blocking line, then each kind without an entry in row order.
  EXPECT_EQ(Messages(),
            std::vector<std::string>{
                "Baud Rate is 9 in this file. Choose an entry from the Baud Rate list.\n"
                "Float Type of row 2 is 9 in this file. Choose an entry from the Float Type "
                "list.\n"
                "The configuration cannot be saved until this is mended.\n"
                "Function of row 1 is 20 in this file. " +
                std::string(kKindWithoutEntry) + "\nFunction of row 3 is 21 in this file. " +
                kKindWithoutEntry});
  view.ClearMessages();
  dlg.OnCommand(cmd::kSave);
  // Save names only the first blocking problem, and never the kinds.
  EXPECT_EQ(Messages(), std::vector<std::string>{"Choose an entry from the Baud Rate list."});
  Choose(ctl::kBaudRate, 3);
  view.ClearMessages();
  // With Baud Rate chosen, Save moves on to the float type of row 2.
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Float Type of row 2 is 9. Choose an entry from "
                                                 "the Float Type list."});
  Click(2);
  Choose(ctl::kFloatType, 1);
  // EDIT stores the chosen float type into row 2, after which nothing blocks Save.
  dlg.OnCommand(ctl::kEdit);
  view.ClearMessages();
  dlg.OnCommand(cmd::kSave);
  EXPECT_TRUE(view.messages().empty());
  const MODBUSConf saved = Load(path);
  EXPECT_EQ(saved.BaudIndex, 3);
  EXPECT_EQ(saved.Commands[1].FloatType, 1);
  // The kinds without an entry are saved as they were: 20 in the first row and 21 in the third.
  EXPECT_EQ(saved.Commands[0].Function, 20);
  EXPECT_EQ(saved.Commands[2].Function, 21);
}

// A typed setting out of its range is what the window shows: Export finds it differs from
// the saved file, as any typed change does, and writes nothing.
TEST_F(Files, ExportOfATypedValueOutOfRangeIsRefusedAsAChange) {
  const std::string path = File("typed.rt3");
  MODBUSConf conf = test_support::ConfigurationWith(1, FivePlantCommands());
  conf.ScanPeriodPoint = 5;
  conf.Save(path);
  OpenFile(path);
  // Export compares what the window shows with the saved file, so the typed 30000 counts as a
  // change even though it could not be saved.
  Type(ctl::kScanPeriodPoint, "30000");
  dlg.OnCommand(cmd::kExport);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "Configuration has changed and must be saved before being exported"});
  // The refusal writes no export file.
  EXPECT_FALSE(std::filesystem::exists(ExportFilePath(path)));
  // Typing the saved 5 back makes the window match the file again, so Export goes ahead.
  Type(ctl::kScanPeriodPoint, "5");
  view.ClearMessages();
  dlg.OnCommand(cmd::kExport);
  EXPECT_TRUE(view.messages().empty());
  // The global line ends with Scan Period Pt 5, Signal EOS 0 and protocol RTU.
  EXPECT_NE(test_support::ReadFile(ExportFilePath(path)).find(",5,0,RTU\r\n"), std::string::npos);
}

TEST_F(Files, SaveOfAnUnboundConfigurationAsksForAName) {
  // No file is queued for this request, and the window stays unbound.
  dlg.OnCommand(cmd::kSave);
  const FileDialogRequest expected{FileDialogKind::Save,
                                   "Save Configuration File",
                                   "ModBus Configuration Files (*.RT3)",
                                   "*.RT3",
                                   "RT3",
                                   "*.RT3"};
  ASSERT_EQ(view.file_requests().size(), 1u);
  EXPECT_EQ(view.file_requests()[0], expected);
  EXPECT_EQ(dlg.current_path(), "");
  // Save and restart with a cancelled dialog touches no driver and starts none.
  dlg.OnCommand(cmd::kSaveAndRestart);
  // SaveAndRestart asked for a name as well, the second request.
  EXPECT_EQ(view.file_requests().size(), 2u);
  const std::string path = File("Plant A.RT3");
  // The arguments are address "1", function 2, register "40", count 2 and point 100, the same row
  // as Command("1", 0, 2, 2, 100, "40") below.
  Add("1", 2, "40", 2, 100);
  view.QueueFile(path);
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(dlg.current_path(), path);
  EXPECT_EQ(view.title(), "Modbus Configuration Program - " + path);
  EXPECT_EQ(view.ControlText(ctl::kInformation), ExpectedDateLine(path));
  const MODBUSConf saved = Load(path);
  EXPECT_EQ(saved.Commands[0], Command("1", 0, 2, 2, 100, "40"));
  // The file also carries filler records after the rows in use.
  EXPECT_EQ(saved.Commands[1], MOD_COMMAND::FillerRecord());
  // Protocol 1 is the protocol New selects (RTU is checked then), and a first save starts at
  // version 0.
  EXPECT_EQ(saved.Protocol, 1);
  EXPECT_EQ(saved.ConfigVersion, 0);
  // Saving a file that did not exist before records no change lines.
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(Files, ChangeLogExampleFromTheDatabase) {
  const std::string path = File("Plant.RT3");
  WriteConfiguration(path, 0, FivePlantCommands());
  OpenFile(path);
  // Saving without changes gives no lines and does not raise the version.
  dlg.OnCommand(cmd::kSave);  // identical: nothing recorded, version kept
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Load(path).ConfigVersion, 0);
  // The fourth row in the grid is index [3] in the change lines.
  Click(4);
  Type(ctl::kCount, "4");
  dlg.OnCommand(ctl::kEdit);
  Type(ctl::kScanInterval, "500");  // a setting of the whole configuration
  dlg.OnCommand(cmd::kSave);
  // A setting of the whole configuration is listed before the rows' changes; 1000 is the scan
  // interval the written file holds.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{path + " ScanInterval changed from 1000 to 500",
                                                  path + " [3] Count changed from 2 to 4"}));
  // A save that records changes raises the version by one, here 0 to 1, both in the Version field
  // and in the file.
  EXPECT_EQ(view.ControlText(ctl::kVersion), "1");
  EXPECT_EQ(Load(path).ConfigVersion, 1);
  EXPECT_EQ(Load(path).Commands[3].Count, 4);
  EXPECT_TRUE(view.messages().empty());
}

TEST_F(Files, DeletingTheOnlyTcpCommandRecordsItsLines) {
  const std::string path = File("one.rt3");
  WriteConfiguration(path, 0, {Command("10.0.0.1", 1, 2, 2, 100, "40")});
  OpenFile(path);
  Click(1);
  // Deleting the only row turns it into an unused record in the file, so every field of row [0]
  // changes.
  dlg.OnCommand(ctl::kDeleteSelected);
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{
                            path + " [0] IP Address changed from 10.0.0.1 to -1",
                            path + " [0] Function changed from Read Holding Register to [Unused]",
                            path + " [0] Register changed from 40 to [Unused]",
                            path + " [0] Count changed from 2 to -1",
                            path + " [0] Point changed from 100 to 0"}));
}

TEST_F(Files, SaveAsResetsTheVersionAndLaterSavesCountChanges) {
  const std::string path = File("v.rt3");
  WriteConfiguration(path, 1, {Command("1", 0, 2, 2, 100, "40")});
  OpenFile(path);
  Type(ctl::kCount, "3");
  Click(1);
  Type(ctl::kFailPoint, "9");
  dlg.OnCommand(cmd::kSave);
  // After this Save the file's version is still 1.
  EXPECT_EQ(Load(path).ConfigVersion, 1);
  const std::string copy = File("Copy.RT2");
  // Save As to an .RT2 name offers both extensions and writes the RT2 variant.
  SaveAs(copy);
  EXPECT_EQ(view.file_requests().back(),
            (FileDialogRequest{FileDialogKind::Save, "Save Configuration File",
                               "ModBus Configuration Files (*.RT2, *.RT3)", "*.RT2;*.RT3", "RT3",
                               "*.RT3"}));
  EXPECT_EQ(dlg.current_path(), copy);
  // Save As starts the new file at version 0.
  EXPECT_EQ(view.ControlText(ctl::kVersion), "0");
  // 1000 * 23 + 40 = 23040 bytes.
  EXPECT_EQ(std::filesystem::file_size(copy), 1000u * 23u + 40u);  // the RT2 variant
  const std::size_t lines = Recorded().size();
  // A Save with nothing changed leaves the version at 0 and records no lines.
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(view.ControlText(ctl::kVersion), "0");
  EXPECT_EQ(Recorded().size(), lines);
  SaveAs(File("cancelled.rt3"));
  // A cancelled Save As dialog keeps the binding from the last Save As.
  view.QueueFile(std::nullopt);
  dlg.OnCommand(cmd::kSaveAs);
  EXPECT_EQ(dlg.current_path(), File("cancelled.rt3"));
}

TEST_F(Files, OpeningAnRt2FileLocksOutAscii) {
  const std::string path = File("Old.RT2");
  WriteConfiguration(path, 1, {});
  OpenFile(path);
  EXPECT_EQ(
      view.file_requests().back(),
      (FileDialogRequest{FileDialogKind::Open, "Open Configuration File",
                         "ModBus Configuration Files (*.RT2, *.RT3)", "*.RT2;*.RT3", "RT3", ""}));
  EXPECT_TRUE(dlg.rt2());
  // The file was written with protocol 1, and the network port reads as 502.
  EXPECT_EQ(dlg.fields().Protocol, 1);
  EXPECT_EQ(dlg.fields().NetworkPort, 502);
  // An RT2 file shows 7 grid columns and enables only the RTU button; an RT3 file shows 8.
  EXPECT_EQ(view.cols(), 7);
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusAscii));
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusTcp));
  EXPECT_TRUE(view.IsControlEnabled(ctl::kModbusRtu));
  EXPECT_EQ(view.title(), "Modbus Configuration Program - " + path);
  // An .RT3 file of unused rows leaves every protocol open.
  const std::string rt3 = File("empty.rt3");
  // The same settings with no rows, as .rt3, leave all three protocol buttons enabled.
  WriteConfiguration(rt3, 1, {});
  OpenFile(rt3);
  EXPECT_FALSE(dlg.rt2());
  EXPECT_EQ(view.cols(), 8);
  for (int id : {ctl::kModbusTcp, ctl::kModbusRtu, ctl::kModbusAscii}) {
    EXPECT_TRUE(view.IsControlEnabled(id)) << id;
  }
  // A cancelled dialog still refreshes the grid and keeps the binding.
  view.QueueFile(std::nullopt);
  dlg.OnCommand(cmd::kOpen);
  EXPECT_EQ(dlg.current_path(), rt3);
}

TEST_F(Files, FailedOpenKeepsTheWindowAndNamesTheFile) {
  const std::string good = File("good.rt3");
  WriteConfiguration(good, 0, FivePlantCommands());
  OpenFile(good);
  const std::string bad = File("short.rt3");
  // A short file that fails to load.
  test_support::WriteFile(bad, std::string("\x02\x00\x00\x00\x05\x31", 6));
  OpenFile(bad);
  // One message, naming the file that failed.
  ASSERT_EQ(view.messages().size(), 1u);
  EXPECT_NE(view.messages()[0].text.find(bad), std::string::npos) << view.messages()[0].text;
  // The window keeps the good file's path, title and its 5 commands.
  EXPECT_EQ(dlg.current_path(), good);
  EXPECT_EQ(view.title(), "Modbus Configuration Program - " + good);
  EXPECT_EQ(dlg.commands().size(), 5u);
  // A save after it goes to the file the window shows, not over the damaged one.
  dlg.OnCommand(cmd::kSave);
  // The damaged file keeps its six bytes.
  EXPECT_EQ(test_support::ReadFile(bad), std::string("\x02\x00\x00\x00\x05\x31", 6));
}

TEST_F(Files, NewClearsEverything) {
  const std::string path = File("n.rt3");
  WriteConfiguration(path, 0, FivePlantCommands());
  OpenFile(path);
  Click(2);
  dlg.OnCommand(cmd::kNew);
  // New restores the default fields and forgets the remembered slave (-1) and IP address (empty).
  EXPECT_EQ(dlg.fields(), SkerrinFields());
  EXPECT_TRUE(dlg.commands().empty());
  EXPECT_EQ(dlg.current_path(), "");
  EXPECT_EQ(dlg.remembered_slave(), -1);
  EXPECT_EQ(dlg.remembered_ip(), "");
  // The IP address control returns to 0 and RTU is checked again.
  EXPECT_EQ(view.IpAddress(), 0u);
  EXPECT_EQ(view.title(), "Modbus Configuration Program");
  EXPECT_TRUE(view.IsChecked(ctl::kModbusRtu));
  EXPECT_EQ(view.rows(), 1);
  // With no rows left EDIT is disabled, though a row was selected before New.
  EXPECT_FALSE(view.IsControlEnabled(ctl::kEdit));
}

TEST_F(Files, ImportOfATextFileLeavesTheWindowUnbound) {
  const std::string path = File("plant.rtu");
  // The ';' line is a comment; the C line gives com port 3, 19200 baud, 7 data bits, parity e and
  // 2 stop bits; I250 gives the scan interval; the rest are command lines.
  test_support::WriteFile(path, "; plant\nC3,19200,7,e,2\nI250\n1,3,40,2,100\n2,17,1AH,4,200\n");
  view.QueueFile(path);
  dlg.OnCommand(cmd::kImport);
  EXPECT_EQ(view.file_requests().back(),
            (FileDialogRequest{FileDialogKind::Open, "Open Configuration File",
                               "ModBus ASCII Configuration Files (*.RTU;*RT2)", "*.RTU;*.RT2",
                               "RTU", ""}));
  // Import leaves the window unbound: path empty and title without a file name.
  EXPECT_TRUE(view.messages().empty());
  EXPECT_EQ(dlg.current_path(), "");
  EXPECT_EQ(view.title(), "Modbus Configuration Program");
  EXPECT_EQ(view.ControlText(ctl::kComPort), "3");
  // 19200 is entry 4 of the Baud Rate list and parity e is entry 2 of the Parity list.
  EXPECT_EQ(view.ListSelection(ctl::kBaudRate), 4);
  EXPECT_EQ(view.ListSelection(ctl::kParity), 2);
  EXPECT_EQ(view.ControlText(ctl::kScanInterval), "250");
  EXPECT_TRUE(view.IsChecked(ctl::kSignalEos));
  // Two commands plus the extra grid row make 3.
  EXPECT_EQ(view.rows(), 3);
  // The register is shown as written, 1AH, followed by its decimal value, 26.
  EXPECT_EQ(view.cell(2, 3), "1AH(26)");
  // The file's function 17 becomes kind 7.
  EXPECT_EQ(dlg.commands()[1], Command("2", 1, 7, 4, 200, "1AH", 0, 1));
  // Imported serial rows lock out the TCP button.
  EXPECT_FALSE(view.IsControlEnabled(ctl::kModbusTcp));
  // The next Save asks for a name.
  view.QueueFile(File("imported.rt3"));
  dlg.OnCommand(cmd::kSave);
  EXPECT_EQ(Load(File("imported.rt3")).Commands[1].Count, 4);
}

TEST_F(Files, ImportStopsKeepingWhatCameBefore) {
  const std::string bad_block = File("bad.rtu");
  // The third line is not a valid block, so import stops there.
  test_support::WriteFile(bad_block, "C3,19200,7,e,2\n1,3,40,2,100\n?bad\n");
  view.QueueFile(bad_block);
  dlg.OnCommand(cmd::kImport);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Import Error: Bad block at line 3"});
  // What came before the bad line stays in the model: com port 3 and one command.
  EXPECT_EQ(dlg.fields().ComPort, 3);
  EXPECT_EQ(dlg.commands().size(), 1u);
  // The window still shows the New state.
  EXPECT_EQ(view.ControlText(ctl::kComPort), "1");
  EXPECT_EQ(view.rows(), 1);

  const std::string unsupported = File("unsupported.rtu");
  // Function 23 on the second line is not supported, so import stops after one command.
  test_support::WriteFile(unsupported, "1,3,40,2,100\n1,23,40,2,100\n");
  view.ClearMessages();
  view.QueueFile(unsupported);
  dlg.OnCommand(cmd::kImport);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Import Error: Unsupported function 23 at line 2"});
  // This time the grid shows the kept row: 1 command + 1 = 2 rows.
  EXPECT_EQ(view.rows(), 2);  // only this stop refills the grid

  view.ClearMessages();
  view.QueueFile(File("missing.rtu"));
  dlg.OnCommand(cmd::kImport);
  // A name that cannot be opened gives its own message.
  EXPECT_EQ(Messages(), std::vector<std::string>{"Import Error: File could not be opened"});

  const struct {
    std::string line, message;
  } comms[] = {
      {"C3,19200,7,e", "Import Error: Bad Communications parameters in file"},
      {"C3,57600,7,e,1", "Import Error: Bad Baud Rate specification"},
      {"C3,9600,5,e,1", "Import Error: Bad Data Bits specification"},
      {"C3,9600,8,z,1", "Import Error: Bad Parity specification"},
      {"C3,9600,8,n,4", "Import Error: Bad Stop Bits specification"},
  };
  for (const auto& c : comms) {
    view.ClearMessages();
    // Each case overwrites the same file with its single line.
    test_support::WriteFile(File("comms.rtu"), c.line + "\n");
    view.QueueFile(File("comms.rtu"));
    dlg.OnCommand(cmd::kImport);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
  }
}

TEST_F(Files, ImportOfAnRt2FileAndOfMoreThanAThousandCommands) {
  const std::string rt2 = File("legacy.RT2");
  // Import also reads binary RT2 files, but leaves the window unbound with no date line.
  WriteConfiguration(rt2, 1, {Command("5", 1, 2, 2, 100, "40")});
  view.QueueFile(rt2);
  dlg.OnCommand(cmd::kImport);
  EXPECT_EQ(dlg.current_path(), "");
  EXPECT_EQ(dlg.commands().at(0).Address, "5");
  EXPECT_EQ(view.ControlText(ctl::kInformation), "");

  std::string text;
  // 1001 command lines; line i has point i, so the import goes past 1000 rows.
  for (int i = 1; i <= 1001; ++i) text += "1,3,40,1," + std::to_string(i) + "\n";
  test_support::WriteFile(File("big.rtu"), text);
  view.QueueFile(File("big.rtu"));
  dlg.OnCommand(cmd::kImport);
  // Import takes every line, and ADD then refuses further rows with the maximum in its message.
  EXPECT_EQ(dlg.commands().size(), 1001u);
  Type(ctl::kCount, "0");
  dlg.OnCommand(ctl::kAdd);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Unable to add function MAX=1000"});
  view.QueueFile(File("big.rt3"));
  dlg.OnCommand(cmd::kSave);
  const MODBUSConf saved = Load(File("big.rt3"));
  // Index 999 holds the 1000th line, point 1000.
  EXPECT_EQ(saved.Commands[999].DatabasePoint, 1000);
}

TEST_F(Files, ExportExampleByteForByte) {
  const std::string path = File("Example.RT3");
  // Scan interval 1000 and one row, saved under a queued name so the export follows a saved,
  // unchanged file.
  Type(ctl::kScanInterval, "1000");
  Add("1", 2, "40", 2, 100);
  view.QueueFile(path);
  dlg.OnCommand(cmd::kSave);
  dlg.OnCommand(cmd::kExport);
  // Export writes path + ".txt" with CRLF endings: the file name, version 0, the date line, format
  // version 2, the global header and line, then one line per row.
  const std::string expected =
      "Configuration file name,[" + path + "]\r\n" + "Configuration file version,[0]\r\n" +
      "Configuration file information,[" + ExpectedDateLine(path) + "]\r\n" +
      "Configuration file format version,[2]\r\n" + "Global Settings \r\n" +
      "Com Port, Baud, DataBits, StopBits, Parity, Scan Interval, FailPoint, Scan Period Pt, "
      "Signal EOS, Protocol\r\n" +
      "1,9600,8,1,None,1000,0,0,0,RTU\r\n" +
      "Address,Function,Register, Count, Database Point, Float Type, Fail Point\r\n" +
      "1,Read Holding Register,40,2,100,0,0\r\n";
  EXPECT_EQ(test_support::ReadFile(path + ".txt"), expected);
  // A second export rewrites the same bytes and gives no message.
  dlg.OnCommand(cmd::kExport);
  EXPECT_EQ(test_support::ReadFile(path + ".txt"), expected);
  EXPECT_TRUE(view.messages().empty());
}

TEST_F(Files, TcpExportAndItsRefusals) {
  // An unbound window cannot export.
  dlg.OnCommand(cmd::kExport);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Configuration must be saved before being exported"});
  const std::string path = File("tcp.rt3");
  std::vector<MOD_COMMAND> rows = FivePlantCommands();
  // Row 2 becomes kind 7 with float type 1, exported as "Read Holding Registers as float" at point
  // 110.
  rows[1].Function = 7;
  rows[1].FloatType = 1;
  WriteConfiguration(path, 0, rows);
  OpenFile(path);
  view.SetIpAddress(0x0A0A0A0A);  // the IP address field alone is no change
  view.ClearMessages();
  dlg.OnCommand(cmd::kExport);
  EXPECT_TRUE(view.messages().empty());
  const std::string text = test_support::ReadFile(path + ".txt");
  // TCP exports leave out the serial columns, add Network Port to the global line and Slave ID to
  // each row.
  EXPECT_NE(text.find("\r\nScan Interval, FailPoint, Scan Period Pt, Signal EOS, Protocol, "
                      "Network Port\r\n1000,0,0,0,TCP,502\r\nIP Address,Function,Register, Count, "
                      "Database Point, Float Type, Fail Point, Slave ID\r\n"
                      "10.0.0.1,Read Holding Register,40,2,100,0,0,1\r\n"
                      "10.0.0.2,Read Holding Registers as float,40,2,110,1,0,1\r\n"),
            std::string::npos)
      << text;
  Click(1);
  Type(ctl::kCount, "9");
  dlg.OnCommand(ctl::kEdit);
  // An edited row makes the window differ from the file, so Export refuses and the earlier export
  // stays as it was.
  dlg.OnCommand(cmd::kExport);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "Configuration has changed and must be saved before being exported"});
  EXPECT_EQ(test_support::ReadFile(path + ".txt"), text);
  // The comparison behind the refusal records no change lines.
  EXPECT_TRUE(Recorded().empty());  // a check records nothing
}

// Save and restart against real driver hosts running the driver on the saved file.
class Restart : public DialogTest {
 protected:
  // The slots whose configuration is `path`.
  static std::vector<int> SlotsOn(const std::string& path) {
    // Scans every slot and keeps those named "Modbus" whose configuration equals path exactly, so
    // a path split or altered on the way would not match.
    std::vector<int> slots;
    for (int slot = 0; slot < kDriverSlotCount; ++slot) {
      char name[kDriverSlotBufferSize] = {};
      char configuration[kDriverSlotBufferSize] = {};
      GetDriverSlot(slot, name, configuration);
      if (std::string(name) == "Modbus" && configuration == path) slots.push_back(slot);
    }
    return slots;
  }
  static bool WaitFor(const std::function<bool()>& condition) {
    // Polls every 20 ms for at most 15 seconds and returns false on time-out, so callers fail
    // through ASSERT_TRUE instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void Run(const std::string& path) {
    // Scan interval 50, one row, saved under path: the file the hosts run on.
    Type(ctl::kScanInterval, "50");
    Add("1", 2, "40", 2, 100);
    view.QueueFile(path);
    dlg.OnCommand(cmd::kSave);
    const std::string brumet = test_support::BinFolder() + "/brumet";
    // The first host runs the driver on the saved file; waiting for its slot makes sure the driver
    // is up before the restart.
    test_support::ChildProcess first({brumet, "Modbus", path});
    ASSERT_TRUE(WaitFor([&] { return SlotsOn(path).size() == 1; })) << first.Errors();
    // A second driver on the file, as one that a host of an earlier version started beside
    // the first: a slot held for a process of the test's, which ends once asked to.
    test_support::ChildProcess second({"/bin/sleep", "60"});
    const auto store = vomrel::OpenStore(std::getenv("VOMREL_DB"));
    // The slot is claimed with the sleep process's pid, giving two slots on the path.
    const std::optional<int> second_slot = store->ClaimSlot("Modbus", path, second.pid());
    ASSERT_TRUE(second_slot.has_value());
    ASSERT_EQ(SlotsOn(path).size(), 2u);
    int waits = 0;
    // Each wait call must count up from 1 out of at most 10; once the second slot's terminate flag
    // is set, the callback releases the slot for the sleep process, as a stopping driver would.
    dlg.SetRestartWait([&](int waited, int most) {
      EXPECT_EQ(waited, ++waits);
      EXPECT_EQ(most, 10);
      if (store->ListSlots()[static_cast<std::size_t>(*second_slot)].terminate) {
        store->ReleaseSlot(*second_slot, second.pid());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // The restart must stop both: the first host exits within 5 seconds.
    dlg.OnCommand(cmd::kSaveAndRestart);
    EXPECT_TRUE(first.WaitExit(std::chrono::seconds(5)).has_value());
    EXPECT_LE(waits, 20);
    // No unit runs a file outside /etc/trevalo: the window started the host and says so, and
    // where its output goes (without a journal, beside the database file).
    ASSERT_EQ(view.messages().size(), 1u);
    const std::string started_line = "The driver host was started: brumet Modbus " + path + "\n";
    const std::string log =
        (std::filesystem::path(std::getenv("VOMREL_DB")).parent_path() / "brumet.log").string();
    // Either output form is accepted, depending on whether a journal is there.
    EXPECT_THAT(
        view.messages()[0].text,
        testing::AnyOf(started_line + "Its output goes to " + log + ".",
                       started_line + "Its output goes to the journal: journalctl -t brumet"));
    // The new host runs on the saved file; stop it the same way.
    std::vector<int> started;
    // Exactly one new host runs on the saved file; setting its terminate flag stops it, and the
    // slot list on the path empties.
    ASSERT_TRUE(WaitFor([&] { return (started = SlotsOn(path)).size() == 1; }));
    SetTerminateFlag(started[0]);
    EXPECT_TRUE(WaitFor([&] { return SlotsOn(path).empty(); }));
  }
};

TEST_F(Restart, StopsBothHostsAndStartsOneOnTheSavedFile) {
  Run(File("plant.rt3"));
}

TEST_F(Restart, PathWithBlanksAndQuotesStaysOneArgument) {
  // Blanks and both kinds of quote stay in one argument: SlotsOn finds the new host only if its
  // configuration equals the whole path.
  Run(File("my \"plant\" 'a b'.rt3"));
}

TEST_F(Restart, AFieldThatFailsItsCheckStopsNoDriverAndWritesNothing) {
  const std::string path = File("plant.rt3");
  Add("1", 2, "40", 2, 100);
  view.QueueFile(path);
  dlg.OnCommand(cmd::kSave);
  const std::string saved = test_support::ReadFile(path);
  const std::string brumet = test_support::BinFolder() + "/brumet";
  // A running host on the saved file, which the refused restart must leave alone.
  test_support::ChildProcess host({brumet, "Modbus", path});
  ASSERT_TRUE(WaitFor([&] { return SlotsOn(path).size() == 1; })) << host.Errors();
  int waits = 0;
  // Counts waits: a refusal before any driver is stopped leaves the count at 0.
  dlg.SetRestartWait([&waits](int, int) {
    ++waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });

  // 20000 fails the field's 0 to 10000 check.
  Type(ctl::kScanPeriodPoint, "20000");
  dlg.OnCommand(cmd::kSaveAndRestart);
  // The refusal is the range message, no restart wait happened, the file and version stayed the
  // same, and half a second later the first host still runs.
  EXPECT_EQ(Messages(), std::vector<std::string>{"Enter an integer between 0 and 10000."});
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(test_support::ReadFile(path), saved);
  EXPECT_EQ(dlg.fields().ConfigVersion, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(SlotsOn(path).size(), 1u);  // still the first host
  EXPECT_FALSE(host.WaitExit(std::chrono::milliseconds(0)).has_value());

  // With the field mended the same command saves and restarts.
  Type(ctl::kScanPeriodPoint, "7");
  // Typing a value in range lets the same command save 7, stop the host and start a new one, which
  // is then stopped through its terminate flag.
  dlg.OnCommand(cmd::kSaveAndRestart);
  EXPECT_TRUE(host.WaitExit(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(Load(path).ScanPeriodPoint, 7);
  std::vector<int> started;
  ASSERT_TRUE(WaitFor([&] { return (started = SlotsOn(path)).size() == 1; }));
  SetTerminateFlag(started[0]);
  EXPECT_TRUE(WaitFor([&] { return SlotsOn(path).empty(); }));
}

// A driver that does not stop keeps its slot: the window waits its ten seconds with the
// progress shown, says so and starts no second host beside it.
TEST_F(Restart, DriverThatWillNotStopIsNotJoinedByASecond) {
  const std::string path = File("plant.rt3");
  Type(ctl::kScanInterval, "50");
  Add("1", 2, "40", 2, 100);
  view.QueueFile(path);
  dlg.OnCommand(cmd::kSave);
  // A living process holding a Modbus slot on the path, deaf to its terminate flag.
  test_support::ChildProcess deaf({"/bin/sleep", "60"});
  const auto store = vomrel::OpenStore(std::getenv("VOMREL_DB"));
  const std::optional<int> slot = store->ClaimSlot("Modbus", path, deaf.pid());
  ASSERT_TRUE(slot.has_value());
  std::vector<int> progress;
  // Records each wait; the window calls it once a second up to its most of 10.
  dlg.SetRestartWait([&progress](int waited, int most) {
    progress.push_back(waited);
    EXPECT_EQ(most, 10);
  });
  dlg.OnCommand(cmd::kSaveAndRestart);
  // All ten waits happen, then the message says the driver did not stop and was not started again.
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"The driver running on " + path +
                                                 " did not stop within 10 seconds; it has not been "
                                                 "started again."});
  // The terminate flag stays set on the deaf slot.
  EXPECT_TRUE(store->ListSlots()[static_cast<std::size_t>(*slot)].terminate);
  // Nothing else claims a slot on the path.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // A second later the deaf slot is still the only one on the path.
  EXPECT_EQ(SlotsOn(path), std::vector<int>{*slot});
  // Releases the claim made for the sleep process.
  store->ReleaseSlot(*slot, deaf.pid());
}

}  // namespace
}  // namespace confprog_test
