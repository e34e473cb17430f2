// The main window: its start-up, the exchange of its fields with the controls, and the
// dispatch of its commands to the editor, the grid, the file commands, export and restart.
#include "confprog/skerrin_dlg.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <thread>

#include "config/conf_check.h"
#include "config/function_kind.h"
#include "confprog/control_ids.h"

namespace {

constexpr char kAboutMenuText[] = "&About Skerrin...";
constexpr int kVirtualKeyReturn = 0x0D;
constexpr int kVirtualKeyEscape = 0x1B;

// The protocol group's buttons in their order in the group.
constexpr int kProtocolButtons[] = {ctl::kModbusTcp, ctl::kModbusRtu, ctl::kModbusAscii};

// An integer field as the dialog framework reads one: blanks, an optional sign, digits,
// blanks, and nothing else; the value must fit an int.
std::optional<int32_t> ParseFieldInteger(const std::string& text) {
  std::size_t p = 0;
  auto blank = [&] {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  };
  blank();
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const std::size_t first = p;
  int64_t value = 0;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
    value = value * 10 + (text[p++] - '0');
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (p == first) return std::nullopt;
  blank();
  if (p != text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The settings with a range: the name their label gives them, and their rule.
struct RangedSetting {
  int id;
  const char* name;
  int32_t SkerrinFields::*field;
  std::optional<std::string> (*problem)(int32_t value);
};

constexpr RangedSetting kRangedSettings[] = {
    {ctl::kScanPeriodPoint, "Scan Period Point", &SkerrinFields::ScanPeriodPoint,
     ScanPeriodPointProblem},
};

const RangedSetting* FindRangedSetting(int id) {
  for (const RangedSetting& setting : kRangedSettings) {
    if (setting.id == id) return &setting;
  }
  return nullptr;
}

}  // namespace

CSkerrinDlg::CSkerrinDlg(SkerrinView& view)
    : view_(view),
      restart_wait_([](int, int) { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

void CSkerrinDlg::FillListItems() {
  std::vector<std::string> functions;
  for (int k = 0; k < kFunctionKindCount; ++k) {
    functions.emplace_back(FindFunctionKind(k)->editor_name);
  }
  view_.SetListItems(ctl::kFunction, functions);
  std::vector<std::string> bauds;
  for (int rate : kBaudRates) bauds.push_back(std::to_string(rate));
  view_.SetListItems(ctl::kBaudRate, bauds);
  view_.SetListItems(ctl::kDataBits, {"7", "8"});
  view_.SetListItems(ctl::kStopBits, {"1", "2"});
  view_.SetListItems(ctl::kParity, {kParityNames.begin(), kParityNames.end()});
  view_.SetListItems(ctl::kFloatType, {kFloatTypeNames.begin(), kFloatTypeNames.end()});
}

void CSkerrinDlg::OnInitDialog() {
  FillListItems();
  UpdateData(false);
  startup_load_ = false;
  remembered_slave_ = -1;
  remembered_ip_.clear();
  view_.AppendSystemMenuItem(cmd::kSysAbout, kAboutMenuText);
  if (!current_path_.empty()) {
    SetTitleFromPath();
    TakeRt2FlagFromPath();
  }
  FillGrid();
  if (!commands_.empty()) UpdateProtocolLock(false);
  ApplyProtocolLayout(fields_.Protocol != 0);
  ShowIpText(document_.IPAddress);
  EnableFloatType(false);
  if (startup_error_) {
    view_.ShowMessage(*startup_error_, MessageButtons::Ok);
    startup_error_.reset();
  }
  ReportSettingsOutOfRange();
}

void CSkerrinDlg::ReportSettingsOutOfRange() {
  std::string lines;
  int first = 0;
  for (const RangedSetting& setting : kRangedSettings) {
    const int32_t value = fields_.*setting.field;
    const auto problem = setting.problem(value);
    if (!problem) continue;
    if (first == 0) first = setting.id;
    lines += std::string(setting.name) + " is " + std::to_string(value) + " in this file. " +
             *problem + "\n";
  }
  if (first == 0) return;
  view_.ShowMessage(lines + "The configuration cannot be saved until this is mended.",
                    MessageButtons::Ok);
  view_.SetFocus(first);
}

bool CSkerrinDlg::UpdateData(bool from_window, FieldUse use) {
  enum class Kind { Integer, Index, Text, Check, Radio };
  struct Exchange {
    int id;
    Kind kind;
    int32_t* number;
    std::string* text;
  };
  SkerrinFields& f = fields_;
  const Exchange table[] = {
      {ctl::kAddress, Kind::Integer, &f.Address, nullptr},
      {ctl::kCount, Kind::Integer, &f.Count, nullptr},
      {ctl::kPoint, Kind::Integer, &f.Point, nullptr},
      {ctl::kFunction, Kind::Index, &f.Function, nullptr},
      {ctl::kComPort, Kind::Integer, &f.ComPort, nullptr},
      {ctl::kBaudRate, Kind::Index, &f.BaudIndex, nullptr},
      {ctl::kParity, Kind::Index, &f.ParityIndex, nullptr},
      {ctl::kDataBits, Kind::Index, &f.DataBitsIndex, nullptr},
      {ctl::kStopBits, Kind::Index, &f.StopBitsIndex, nullptr},
      {ctl::kScanInterval, Kind::Integer, &f.ScanInterval, nullptr},
      {ctl::kRegister, Kind::Text, nullptr, &f.Register},
      {ctl::kFailPoint, Kind::Integer, &f.FailPoint, nullptr},
      {ctl::kInformation, Kind::Text, nullptr, &f.Information},
      {ctl::kVersion, Kind::Integer, &f.ConfigVersion, nullptr},
      {ctl::kScanPeriodPoint, Kind::Integer, &f.ScanPeriodPoint, nullptr},
      {ctl::kSignalEos, Kind::Check, &f.SignalEOS, nullptr},
      {ctl::kModbusTcp, Kind::Radio, &f.Protocol, nullptr},
      {ctl::kCommandFailPoint, Kind::Integer, &f.CommandFailPoint, nullptr},
      {ctl::kTcpPort, Kind::Integer, &f.NetworkPort, nullptr},
      {ctl::kFloatType, Kind::Index, &f.FloatType, nullptr},
  };

  for (const Exchange& x : table) {
    if (!from_window) {
      switch (x.kind) {
        case Kind::Integer:
          view_.SetControlText(x.id, std::to_string(*x.number));
          if (const RangedSetting* ranged = FindRangedSetting(x.id)) {
            view_.MarkControl(x.id, ranged->problem(*x.number).value_or(""));
          }
          break;
        case Kind::Index:
          view_.SetListSelection(x.id, *x.number);
          break;
        case Kind::Text:
          view_.SetControlText(x.id, *x.text);
          break;
        case Kind::Check:
          view_.SetChecked(x.id, *x.number != 0);
          break;
        case Kind::Radio:
          for (int i = 0; i < 3; ++i) view_.SetChecked(kProtocolButtons[i], *x.number == i);
          break;
      }
      continue;
    }
    switch (x.kind) {
      case Kind::Integer: {
        const auto value = ParseFieldInteger(view_.ControlText(x.id));
        if (!value) {
          view_.ShowMessage("Enter an integer.", MessageButtons::Ok);
          view_.SetFocus(x.id);
          return false;
        }
        // A value out of its range is refused as a whole: the field keeps its old value.
        const RangedSetting* ranged = FindRangedSetting(x.id);
        const auto out_of_range = ranged ? ranged->problem(*value) : std::nullopt;
        if (ranged) view_.MarkControl(x.id, out_of_range.value_or(""));
        if (out_of_range && use == FieldUse::Edit) break;
        if (out_of_range) {
          view_.ShowMessage(*out_of_range, MessageButtons::Ok);
          view_.SetFocus(x.id);
          return false;
        }
        *x.number = *value;
        break;
      }
      case Kind::Index:
        *x.number = view_.ListSelection(x.id);
        break;
      case Kind::Text:
        *x.text = view_.ControlText(x.id);
        break;
      case Kind::Check:
        *x.number = view_.IsChecked(x.id) ? 1 : 0;
        break;
      case Kind::Radio:
        *x.number = -1;
        for (int i = 0; i < 3; ++i) {
          if (view_.IsChecked(kProtocolButtons[i])) {
            *x.number = i;
            break;
          }
        }
        break;
    }
  }
  return true;
}

void CSkerrinDlg::OnCommand(int id) {
  try {
    switch (id) {
      case ctl::kAdd:
        return OnAdd();
      case ctl::kEdit:
        return OnEdit();
      case ctl::kTest:
        return view_.RunTestRead(*this);
      case ctl::kMoveUp:
        return OnMoveUp();
      case ctl::kMoveDown:
        return OnMoveDown();
      case ctl::kDeleteSelected:
        return OnDeleteSelected();
      case ctl::kDeleteAll:
        return OnDeleteAll();
      case ctl::kUpdateIps:
        return OnUpdateIps();
      case ctl::kUpdateSlaves:
        return OnUpdateSlaves();
      case ctl::kFloatInfo:
        return view_.ShowFloatInfoDialog();
      case ctl::kModbusTcp:
        return OnProtocolButton(false);
      case ctl::kModbusRtu:
      case ctl::kModbusAscii:
        return OnProtocolButton(true);
      case cmd::kNew:
        return OnFileNew();
      case cmd::kOpen:
        return OnFileOpen();
      case cmd::kImport:
        return OnFileImport();
      case cmd::kSave:
        return OnFileSave();
      case cmd::kSaveAs:
        return OnFileSaveAs();
      case cmd::kExport:
        return OnFileExport();
      case cmd::kSaveAndRestart:
        return OnSaveAndRestart();
      case cmd::kExit:
        return view_.EndDialog(0);
      case cmd::kAbout:
        return view_.ShowAboutDialog();
      default:
        return;
    }
  } catch (const std::exception& e) {
    view_.ShowMessage(e.what(), MessageButtons::Ok);
  }
}

bool CSkerrinDlg::OnSysCommand(int id) {
  if ((id & 0xFFF0) != cmd::kSysAbout) return false;
  view_.ShowAboutDialog();
  return true;
}

void CSkerrinDlg::OnEditChange(int id) {
  const RangedSetting* ranged = FindRangedSetting(id);
  if (!ranged) return;
  // Unreadable text carries no mark: every command names it when it reads the field.
  const auto value = ParseFieldInteger(view_.ControlText(id));
  view_.MarkControl(id, value ? ranged->problem(*value).value_or("") : "");
}

void CSkerrinDlg::OnGridClick() {
  LoadRowIntoEditor();
}

void CSkerrinDlg::OnGridDoubleClick() {
  view_.RunTestRead(*this);
}

bool CSkerrinDlg::DiscardsKeyDown(int virtual_key) {
  return virtual_key == kVirtualKeyReturn || virtual_key == kVirtualKeyEscape;
}

void CSkerrinDlg::OnProtocolButton(bool serial) {
  if (!UpdateData(true, FieldUse::Edit)) {
    // The click is refused with the field: the buttons show the protocol still in force.
    for (int i = 0; i < 3; ++i) view_.SetChecked(kProtocolButtons[i], fields_.Protocol == i);
    return;
  }
  ApplyProtocolLayout(serial);
}
