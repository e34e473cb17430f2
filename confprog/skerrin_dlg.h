// The configuration program's main window logic, apart from any window toolkit: the
// fields and their exchange with the controls, the command grid, the protocol layout,
// the command editor, the file commands, the change log, the export and the restart.
// One class, its members defined in a file per job: skerrin_dlg.cc (start-up, field
// exchange, command dispatch), skerrin_grid.cc, skerrin_editor.cc, skerrin_files.cc,
// skerrin_export.cc and skerrin_restart.cc.
#ifndef CONFPROG_SKERRIN_DLG_H_
#define CONFPROG_SKERRIN_DLG_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/modbus_conf.h"
#include "confprog/dotted_address.h"
#include "confprog/view.h"

// The window fields, exchanged with the controls named beside them.
struct SkerrinFields {
  int32_t Address = 0;                          // 1004: slave address, or slave ID for Modbus TCP
  int32_t Count = 0;                            // 1008
  int32_t Point = 0;                            // 1009
  int32_t Function = 0;                         // 1003: function kind 0..13
  int32_t ComPort = NewSettings().ComPort;      // 1010
  int32_t BaudIndex = NewSettings().BaudIndex;  // 1012: "9600"
  int32_t ParityIndex = NewSettings().ParityIndex;          // 1014: "None"
  int32_t DataBitsIndex = NewSettings().DataBitsIndex;      // 1013: "8"
  int32_t StopBitsIndex = NewSettings().StopBitsIndex;      // 1015: "1"
  int32_t ScanInterval = NewSettings().ScanInterval;        // 1020, ms
  std::string Register = "0";                               // 1006, as typed
  int32_t FailPoint = NewSettings().FailPoint;              // 1022: global fail point
  std::string Information;                                  // 1024: the date line
  int32_t ConfigVersion = NewSettings().ConfigVersion;      // 1023
  int32_t ScanPeriodPoint = NewSettings().ScanPeriodPoint;  // 1025, 0..10000
  int32_t SignalEOS = NewSettings().SignalEOS;              // 1026
  int32_t Protocol = NewSettings().Protocol;        // 1027 group: 0 Modbus TCP, 1 RTU, 2 ASCII
  int32_t CommandFailPoint = 0;                     // 1011
  int32_t NetworkPort = NewSettings().NetworkPort;  // 1038
  int32_t FloatType = 0;                            // 1044
  bool operator==(const SkerrinFields&) const = default;
};

enum class CompareMode {
  Check,   // report whether anything differs
  Record,  // and hand every change line to the database
  Export,  // append the export items to the open export file
};

class ExportTextFile;

// "Date: " and the file's modification time as "%a %b %d %H:%M:%S %Y" in local time with
// English names, or "Date: <File does not exist>".
std::string DateLine(const std::string& path);
std::string FormatModificationTime(std::time_t when);

// The file name on a command line: the first argument that is not a switch (a switch
// begins with '/' or '-'). args[0] is the program.
std::optional<std::string> CommandLineFileName(const std::vector<std::string>& args);

// One column of the command grid as FillGrid sets it up.
struct GridColumn {
  int col;
  const char* heading;          // nullptr for the row numbers
  int twips;                    // -1: the column keeps the width it had
  int alignment;                // -1: the alignment stays
  const CommandColumn* column;  // the row's column it shows; nullptr for the row numbers
};
// The grid's columns for a serial protocol or TCP. `function_right`, the right edge of the
// IP address control in window client pixels, sizes the function column.
std::vector<GridColumn> GridColumnLayout(bool serial, bool rt2, int function_right);

class CSkerrinDlg {
 public:
  explicit CSkerrinDlg(SkerrinView& view);

  // Start-up, before the window is shown: loads the command-line file when it exists,
  // otherwise only takes its name as the current path.
  void OpenCommandLineFile(const std::vector<std::string>& args);
  // Window initialisation; the window calls it once before it is first shown.
  void OnInitDialog();

  // What a command takes from the window. Every command needs each field readable; only
  // the commands that store the configuration need every setting within its range and a
  // chosen entry in every list but the Function list, whose setting a row keeps until an
  // entry is chosen. An export describes the window as it is, so that it can tell the
  // window from the saved file.
  enum class FieldUse { Store, Edit, Describe };
  // Field exchange in the template's order. Returns false when a field from the window
  // failed; the fields before it hold their new values, the later ones their old values.
  // A setting outside its range, and a list or the protocol group showing no entry for
  // its setting, is marked. Such a setting fails a Store (a function kind excepted); an
  // Edit passes over it and leaves the setting its old value; a Describe takes a typed
  // value as it is and leaves a list without an entry its setting's value.
  bool UpdateData(bool from_window, FieldUse use = FieldUse::Store);

  // Every menu command and button click by identifier. A failing file operation ends the
  // command with a message box naming the file and the cause.
  void OnCommand(int id);
  // True when the system command was handled here (the About item); others take the
  // window's default action.
  bool OnSysCommand(int id);
  void OnGridClick();
  void OnGridDoubleClick();
  void OnFunctionSelChange();
  // The engineer changed the text of the edit `id`, or chose an entry in the list `id`:
  // its mark follows its new value.
  void OnEditChange(int id);
  // True for the keys the window discards: Enter and Escape (virtual key codes 13, 27).
  static bool DiscardsKeyDown(int virtual_key);

  void FillGrid();
  void ApplyProtocolLayout(bool serial);
  void UpdateProtocolLock(bool table_empty);

  void LoadConfiguration(const std::string& path);
  void CopyWindowToDocument(bool copy_ip_address = true);
  void StoreConfiguration(const std::string& path);
  // 1 when the document differs from the file at the current path, else 0. Export mode
  // appends the export items to `export_file` and returns 0.
  int CompareWithFile(CompareMode mode, ExportTextFile* export_file = nullptr);

  // How command 32774 waits one second between reads of the stopping drivers' slots; it is
  // told how many waits have passed of the most it will make, so the window can show the
  // progress while it keeps painting. By default the thread sleeps.
  using RestartWait = std::function<void(int waited, int most)>;
  void SetRestartWait(RestartWait wait) { restart_wait_ = std::move(wait); }

  const SkerrinFields& fields() const { return fields_; }
  const std::vector<MOD_COMMAND>& commands() const { return commands_; }
  const MODBUSConf& document() const { return document_; }
  const std::string& current_path() const { return current_path_; }
  bool rt2() const { return rt2_; }
  int remembered_slave() const { return remembered_slave_; }
  const std::string& remembered_ip() const { return remembered_ip_; }
  SkerrinView& view() { return view_; }

 private:
  // Editor (command table).
  void OnAdd();
  void OnEdit();
  void LoadRowIntoEditor();
  void OnMoveUp();
  void OnMoveDown();
  void OnDeleteSelected();
  void OnDeleteAll();
  void OnUpdateIps();
  void OnUpdateSlaves();
  void OnProtocolButton(bool serial);
  void EnableFloatType(bool enabled);
  // File commands.
  void OnFileNew();
  void OnFileOpen();
  void OnFileSave();
  void OnFileSaveAs();
  void OnFileImport();
  void OnFileExport();
  void OnSaveAndRestart();
  // Asks every driver running Modbus on the current path to stop and waits until their
  // slots are free; false when one still runs after the last wait.
  bool StopDriversOnCurrentPath();
  void FillListItems();
  // After a file's values reached the controls: one message naming every setting outside
  // its range or its list, the rows' function kinds without an entry after those that stop
  // Save, and the first setting of the whole configuration focused.
  void ReportSettingsOutOfRange();
  // Field exchange of every field, or of the row editor's fields alone.
  bool ExchangeFields(bool from_window, FieldUse use, bool row_only);
  // Before a store: the first command with a setting that stops Save (a float type the
  // list has no entry for) is named, and the store refused.
  bool CommandsReadyToStore();
  void SetTitleFromPath();
  void TakeRt2FlagFromPath();
  int SelectedCommand() const;  // -1 when no command row is current
  MOD_COMMAND CommandFromFields() const;
  std::string IpControlText() const;
  void ShowIpText(const std::string& text);

  SkerrinView& view_;
  SkerrinFields fields_;
  MODBUSConf document_;
  std::vector<MOD_COMMAND> commands_;
  std::string current_path_;
  bool rt2_ = false;
  int remembered_slave_ = -1;
  std::string remembered_ip_;
  bool startup_load_ = false;
  bool save_cancelled_ = false;
  std::optional<std::string> startup_error_;
  RestartWait restart_wait_;
};

#endif  // CONFPROG_SKERRIN_DLG_H_
