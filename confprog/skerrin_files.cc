// The file commands: the command-line file, New, Open, Save, Save As and Import, the
// comparison with the file on disk that Save logs changes by, and the window's title
// and date line from the path.
#include <sys/stat.h>

#include <algorithm>

#include "config/change_log.h"
#include "config/export_text.h"
#include "config/legacy_text.h"
#include "confprog/skerrin_dlg.h"
#include "dbclient/vomrel_client.h"

namespace {

constexpr char kTitle[] = "Modbus Configuration Program";

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends to a string of its own: GCC 12 at -O3 misreports the literal-plus-string form.
std::string TwoDigits(int v) {
  std::string text = v < 10 ? "0" : "";
  text += std::to_string(v);
  return text;
}

}  // namespace

std::string FormatModificationTime(std::time_t when) {
  std::tm t{};
  if (localtime_r(&when, &t) == nullptr) return {};
  return std::string(kDayNames[t.tm_wday]) + " " + kMonthNames[t.tm_mon] + " " +
         TwoDigits(t.tm_mday) + " " + TwoDigits(t.tm_hour) + ":" + TwoDigits(t.tm_min) + ":" +
         TwoDigits(t.tm_sec) + " " + std::to_string(t.tm_year + 1900);
}

std::string DateLine(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return "Date: <File does not exist>";
  return "Date: " + FormatModificationTime(st.st_mtime);
}

std::optional<std::string> CommandLineFileName(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only '-' marks a switch here: '/' begins every absolute path on this platform.
    if (!args[i].empty() && args[i][0] != '-') return args[i];
  }
  return std::nullopt;
}

void CSkerrinDlg::OpenCommandLineFile(const std::vector<std::string>& args) {
  const auto name = CommandLineFileName(args);
  if (!name) return;
  if (!FileExists(*name)) {
    current_path_ = *name;
    return;
  }
  startup_load_ = true;
  try {
    LoadConfiguration(*name);
  } catch (const std::exception& e) {
    // The window opens unbound with its defaults, so that a Save cannot put an empty
    // configuration over the file that failed to load; the message waits for the window.
    startup_error_ = e.what();
    document_.Reset();
    fields_ = SkerrinFields();
    commands_.clear();
    current_path_.clear();
    rt2_ = false;
  }
}

void CSkerrinDlg::SetTitleFromPath() {
  view_.SetTitle(std::string(kTitle) + " - " + current_path_);
}

void CSkerrinDlg::TakeRt2FlagFromPath() {
  // The path keeps its case: file names are case-sensitive here, so a lower-cased path
  // would name another file. Only the RT2 test ignores case.
  rt2_ = PathShowsRt2Flag(current_path_);
}

void CSkerrinDlg::LoadConfiguration(const std::string& path) {
  document_.Load(path);
  fields_.Address = 0;
  fields_.Count = 0;
  fields_.Point = 0;
  fields_.CommandFailPoint = 0;
  fields_.Function = 0;
  fields_.Register = "0";
  fields_.ComPort = document_.ComPort;
  fields_.ScanInterval = document_.ScanInterval;
  fields_.BaudIndex = document_.BaudIndex;
  fields_.FailPoint = document_.FailPoint;
  fields_.ConfigVersion = document_.ConfigVersion;
  fields_.DataBitsIndex = document_.DataBitsIndex;
  fields_.StopBitsIndex = document_.StopBitsIndex;
  fields_.ParityIndex = document_.ParityIndex;
  fields_.ScanPeriodPoint = document_.ScanPeriodPoint;
  fields_.SignalEOS = document_.SignalEOS;
  const bool rt2_path = PathSelectsRt2(path);
  if (rt2_path) {
    // An RT2 file holds no protocol or port: it is always Modbus RTU.
    fields_.Protocol = 1;
    fields_.NetworkPort = kDefaultNetworkPort;
  } else {
    fields_.Protocol = document_.Protocol;
    fields_.NetworkPort = document_.NetworkPort;
  }
  rt2_ = rt2_path;
  if (!startup_load_) {
    ApplyProtocolLayout(fields_.Protocol != 0);
    UpdateData(false);
  }
  commands_.clear();
  for (const MOD_COMMAND& c : document_.Commands) {
    if (c.InUse()) commands_.push_back(c);
  }
  if (!startup_load_) UpdateProtocolLock(commands_.empty() && !rt2_path);
  if (!FileExists(path)) {
    fields_.Information = "Date: <File does not exist>";
  } else {
    current_path_ = path;
    fields_.Information = DateLine(path);
  }
}

void CSkerrinDlg::CopyWindowToDocument(bool copy_ip_address) {
  document_.ComPort = fields_.ComPort;
  document_.BaudIndex = fields_.BaudIndex;
  document_.DataBitsIndex = fields_.DataBitsIndex;
  document_.StopBitsIndex = fields_.StopBitsIndex;
  document_.ParityIndex = fields_.ParityIndex;
  document_.ScanInterval = fields_.ScanInterval;
  document_.FailPoint = fields_.FailPoint;
  document_.ScanPeriodPoint = fields_.ScanPeriodPoint;
  document_.SignalEOS = fields_.SignalEOS;
  document_.Protocol = fields_.Protocol;
  document_.NetworkPort = fields_.NetworkPort;
  if (copy_ip_address) document_.IPAddress = IpControlText();
  // Commands after the 1000th (only an import makes them) have no row in the file.
  const std::size_t n = std::min<std::size_t>(commands_.size(), MODBUSConf::kCommandRows);
  for (std::size_t i = 0; i < document_.Commands.size(); ++i) {
    document_.Commands[i] = i < n ? commands_[i] : MOD_COMMAND::FillerRecord();
  }
}

void CSkerrinDlg::StoreConfiguration(const std::string& path) {
  document_.Save(path);
  fields_.Information = DateLine(path);
}

int CSkerrinDlg::CompareWithFile(CompareMode mode, ExportTextFile* export_file) {
  // The path's own length is not limited here: a long path that stat accepts is
  // compared like any other, so its changes are never passed over.
  if (!FileExists(current_path_)) return 0;
  MODBUSConf old_conf;
  old_conf.Load(current_path_);
  if (mode == CompareMode::Export) {
    ExportItems(document_, [export_file](std::string_view item) {
      // An item that cannot be written is left out; the export goes on.
      if (export_file) export_file->Append(item);
    });
    return 0;
  }
  const std::vector<std::string> lines = ChangeLines(current_path_, old_conf, document_);
  if (mode == CompareMode::Record) {
    for (const std::string& line : lines) LogChangeMessage(CutChangeLine(line).c_str());
  }
  return lines.empty() ? 0 : 1;
}

void CSkerrinDlg::OnFileNew() {
  document_.Reset();
  fields_ = SkerrinFields();
  remembered_slave_ = -1;
  remembered_ip_.clear();
  view_.SetIpAddress(0);
  rt2_ = false;
  commands_.clear();
  ApplyProtocolLayout(true);
  UpdateData(false);
  view_.SetTitle(kTitle);
  current_path_.clear();
  UpdateProtocolLock(true);
}

void CSkerrinDlg::OnFileOpen() {
  remembered_slave_ = -1;
  remembered_ip_.clear();
  const auto chosen =
      view_.ChooseFile({FileDialogKind::Open, "Open Configuration File",
                        "ModBus Configuration Files (*.RT2, *.RT3)", "*.RT2;*.RT3", "RT3", ""});
  if (chosen) {
    // A file that fails to load leaves the window bound to what it showed before.
    const std::string previous = current_path_;
    current_path_ = *chosen;
    try {
      LoadConfiguration(current_path_);
    } catch (...) {
      current_path_ = previous;
      throw;
    }
    UpdateData(false);
    if (!current_path_.empty()) {
      SetTitleFromPath();
      TakeRt2FlagFromPath();
    }
  }
  FillGrid();
  if (chosen) ReportSettingsOutOfRange();
}

void CSkerrinDlg::OnFileSave() {
  // The flag tells command 32774 whether this save wrote the file. A field that fails its
  // check ends the save before anything is chosen or written, as a cancelled dialog does.
  save_cancelled_ = false;
  if (!UpdateData(true) || !CommandsReadyToStore()) {
    save_cancelled_ = true;
    return;
  }
  bool new_name = false;
  if (current_path_.empty()) {
    const auto chosen =
        view_.ChooseFile({FileDialogKind::Save, "Save Configuration File",
                          "ModBus Configuration Files (*.RT3)", "*.RT3", "RT3", "*.RT3"});
    if (!chosen) {
      save_cancelled_ = true;
      return;
    }
    current_path_ = *chosen;
    new_name = true;
  }
  if (!UpdateData(true)) {
    save_cancelled_ = true;
    return;
  }
  CopyWindowToDocument();
  if (!new_name && CompareWithFile(CompareMode::Record) == 1) ++fields_.ConfigVersion;
  document_.ConfigVersion = fields_.ConfigVersion;
  StoreConfiguration(current_path_);
  UpdateData(false);
  if (!current_path_.empty()) SetTitleFromPath();
}

void CSkerrinDlg::OnFileSaveAs() {
  if (!UpdateData(true) || !CommandsReadyToStore()) return;
  CopyWindowToDocument();
  const auto chosen = view_.ChooseFile({FileDialogKind::Save, "Save Configuration File",
                                        "ModBus Configuration Files (*.RT2, *.RT3)", "*.RT2;*.RT3",
                                        "RT3", "*.RT3"});
  if (!chosen) return;
  current_path_ = *chosen;
  if (!UpdateData(true)) return;
  fields_.ConfigVersion = 0;
  document_.ConfigVersion = 0;
  StoreConfiguration(current_path_);
  UpdateProtocolLock(commands_.empty());
  UpdateData(false);
  if (!current_path_.empty()) SetTitleFromPath();
}

void CSkerrinDlg::OnFileImport() {
  const auto chosen =
      view_.ChooseFile({FileDialogKind::Open, "Open Configuration File",
                        "ModBus ASCII Configuration Files (*.RTU;*RT2)", "*.RTU;*.RT2", "RTU", ""});
  if (!chosen) return;
  OnFileNew();
  fields_.SignalEOS = 1;
  if (PathSelectsRt2(*chosen)) {
    LoadConfiguration(*chosen);
  } else {
    LegacyImportSettings s{fields_.ComPort,     fields_.BaudIndex,     fields_.DataBitsIndex,
                           fields_.ParityIndex, fields_.StopBitsIndex, fields_.ScanPeriodPoint,
                           fields_.FailPoint,   fields_.ScanInterval,  fields_.SignalEOS};
    const LegacyImportResult result = ImportLegacyText(*chosen, s, commands_);
    fields_.ComPort = s.ComPort;
    fields_.BaudIndex = s.BaudIndex;
    fields_.DataBitsIndex = s.DataBitsIndex;
    fields_.ParityIndex = s.ParityIndex;
    fields_.StopBitsIndex = s.StopBitsIndex;
    fields_.ScanPeriodPoint = s.ScanPeriodPoint;
    fields_.FailPoint = s.FailPoint;
    fields_.ScanInterval = s.ScanInterval;
    fields_.SignalEOS = s.SignalEOS;
    if (result.outcome != LegacyImportResult::Outcome::Complete) {
      // The import ends here: what the earlier lines gave stays in the fields and the
      // table, while the controls still show the New state.
      view_.ShowMessage(result.message, MessageButtons::Ok);
      if (result.outcome == LegacyImportResult::Outcome::UnsupportedFunction) FillGrid();
      return;
    }
  }
  current_path_.clear();
  fields_.ConfigVersion = 0;
  fields_.Information.clear();
  UpdateData(false);
  FillGrid();
  UpdateProtocolLock(commands_.empty());
  ReportSettingsOutOfRange();
}
