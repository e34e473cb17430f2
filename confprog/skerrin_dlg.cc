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

// A list's rule: its setting is the index of one of its entries.
std::optional<std::string> ListedProblem(int32_t index, std::size_t entries, const char* list) {
  if (index >= 0 && static_cast<std::size_t>(index) < entries) return std::nullopt;
  return std::string("Choose an entry from the ") + list + " list.";
}

// The settings the window checks: the name their label gives them, their rule, and
// whether they are chosen from a list (or the protocol group) rather than typed. A list
// shows no entry for a value outside it, so such a value is left as it is until an entry
// is chosen. In the template's order, which the message naming them follows.
struct CheckedSetting {
  int id;
  const char* name;
  int32_t SkerrinFields::*field;
  bool listed;
  std::optional<std::string> (*problem)(int32_t value);
};

constexpr CheckedSetting kCheckedSettings[] = {
    {ctl::kBaudRate, "Baud Rate", &SkerrinFields::BaudIndex, true,
     [](int32_t v) { return ListedProblem(v, kBaudRates.size(), "Baud Rate"); }},
    {ctl::kParity, "Parity", &SkerrinFields::ParityIndex, true,
     [](int32_t v) { return ListedProblem(v, kParityNames.size(), "Parity"); }},
    {ctl::kDataBits, "Data Bits", &SkerrinFields::DataBitsIndex, true,
     [](int32_t v) { return ListedProblem(v, 2, "Data Bits"); }},
    {ctl::kStopBits, "Stop Bits", &SkerrinFields::StopBitsIndex, true,
     [](int32_t v) { return ListedProblem(v, 2, "Stop Bits"); }},
    {ctl::kScanPeriodPoint, "Scan Period Point", &SkerrinFields::ScanPeriodPoint, false,
     ScanPeriodPointProblem},
    {ctl::kModbusTcp, "Protocol", &SkerrinFields::Protocol, true,
     [](int32_t v) -> std::optional<std::string> {
       if (v >= 0 && v < 3) return std::nullopt;
       return "Choose Modbus TCP, Modbus RTU or Modbus ASCII.";
     }},
    {ctl::kFloatType, "Float Type", &SkerrinFields::FloatType, true,
     [](int32_t v) { return ListedProblem(v, kFloatTypeNames.size(), "Float Type"); }},
};

const CheckedSetting* FindCheckedSetting(int id) {
  for (const CheckedSetting& setting : kCheckedSettings) {
    if (setting.id == id) return &setting;
  }
  return nullptr;
}

// A float type matters only to the function kinds that read floats, the serial settings
// only to a protocol other than Modbus TCP, which hides them; otherwise the setting keeps
// whatever the file holds, unused.
std::optional<std::string> SettingProblem(const CheckedSetting& setting, int32_t value,
                                          int32_t function, int32_t protocol) {
  if (setting.id == ctl::kFloatType && !HasFloatType(function)) return std::nullopt;
  const bool serial_setting = setting.id == ctl::kBaudRate || setting.id == ctl::kParity ||
                              setting.id == ctl::kDataBits || setting.id == ctl::kStopBits;
  if (serial_setting && protocol == 0) return std::nullopt;
  return setting.problem(value);
}

// The protocol is marked on each of its buttons.
void MarkSetting(SkerrinView& view, int id, const std::optional<std::string>& problem) {
  if (id != ctl::kModbusTcp) return view.MarkControl(id, problem.value_or(""));
  for (int button : kProtocolButtons) view.MarkControl(button, problem.value_or(""));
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
  for (const CheckedSetting& setting : kCheckedSettings) {
    const int32_t value = fields_.*setting.field;
    const auto problem = SettingProblem(setting, value, fields_.Function, fields_.Protocol);
    if (!problem) continue;
    if (first == 0) first = setting.id;
    lines += std::string(setting.name) + " is " + std::to_string(value) + " in this file. " +
             *problem + "\n";
  }
  const CheckedSetting& float_type = *FindCheckedSetting(ctl::kFloatType);
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const MOD_COMMAND& c = commands_[i];
    const auto problem = SettingProblem(float_type, c.FloatType, c.Function, fields_.Protocol);
    if (!problem) continue;
    lines += "Float Type of row " + std::to_string(i + 1) + " is " + std::to_string(c.FloatType) +
             " in this file. " + *problem + "\n";
  }
  if (lines.empty()) return;
  view_.ShowMessage(lines + "The configuration cannot be saved until this is mended.",
                    MessageButtons::Ok);
  if (first != 0) view_.SetFocus(first);
}

int CSkerrinDlg::CommandWithoutFloatType() const {
  const CheckedSetting& float_type = *FindCheckedSetting(ctl::kFloatType);
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (SettingProblem(float_type, commands_[i].FloatType, commands_[i].Function,
                       fields_.Protocol)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CSkerrinDlg::CommandsReadyToStore() {
  const int index = CommandWithoutFloatType();
  if (index < 0) return true;
  // The row is named, not made current: loading it would put back what the editor holds.
  const MOD_COMMAND& c = commands_[static_cast<std::size_t>(index)];
  view_.ShowMessage("Float Type of row " + std::to_string(index + 1) + " is " +
                        std::to_string(c.FloatType) + ". " +
                        *FindCheckedSetting(ctl::kFloatType)->problem(c.FloatType),
                    MessageButtons::Ok);
  return false;
}

bool CSkerrinDlg::UpdateData(bool from_window, FieldUse use) {
  return ExchangeFields(from_window, use, false);
}

bool CSkerrinDlg::ExchangeFields(bool from_window, FieldUse use, bool row_only) {
  enum class Kind { Integer, Index, Text, Check, Radio };
  struct Exchange {
    int id;
    Kind kind;
    int32_t* number;
    std::string* text;
    bool row;  // one of the row editor's fields
  };
  SkerrinFields& f = fields_;
  const Exchange table[] = {
      {ctl::kAddress, Kind::Integer, &f.Address, nullptr, true},
      {ctl::kCount, Kind::Integer, &f.Count, nullptr, true},
      {ctl::kPoint, Kind::Integer, &f.Point, nullptr, true},
      {ctl::kFunction, Kind::Index, &f.Function, nullptr, true},
      {ctl::kComPort, Kind::Integer, &f.ComPort, nullptr, false},
      {ctl::kBaudRate, Kind::Index, &f.BaudIndex, nullptr, false},
      {ctl::kParity, Kind::Index, &f.ParityIndex, nullptr, false},
      {ctl::kDataBits, Kind::Index, &f.DataBitsIndex, nullptr, false},
      {ctl::kStopBits, Kind::Index, &f.StopBitsIndex, nullptr, false},
      {ctl::kScanInterval, Kind::Integer, &f.ScanInterval, nullptr, false},
      {ctl::kRegister, Kind::Text, nullptr, &f.Register, true},
      {ctl::kFailPoint, Kind::Integer, &f.FailPoint, nullptr, false},
      {ctl::kInformation, Kind::Text, nullptr, &f.Information, false},
      {ctl::kVersion, Kind::Integer, &f.ConfigVersion, nullptr, false},
      {ctl::kScanPeriodPoint, Kind::Integer, &f.ScanPeriodPoint, nullptr, false},
      {ctl::kSignalEos, Kind::Check, &f.SignalEOS, nullptr, false},
      {ctl::kModbusTcp, Kind::Radio, &f.Protocol, nullptr, false},
      {ctl::kCommandFailPoint, Kind::Integer, &f.CommandFailPoint, nullptr, true},
      {ctl::kTcpPort, Kind::Integer, &f.NetworkPort, nullptr, false},
      {ctl::kFloatType, Kind::Index, &f.FloatType, nullptr, true},
  };

  for (const Exchange& x : table) {
    if (row_only && !x.row) continue;
    const CheckedSetting* checked = FindCheckedSetting(x.id);
    if (!from_window) {
      switch (x.kind) {
        case Kind::Integer:
          view_.SetControlText(x.id, std::to_string(*x.number));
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
      if (checked) {
        MarkSetting(view_, x.id, SettingProblem(*checked, *x.number, f.Function, f.Protocol));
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
        // A value out of its range is refused as a whole, the field keeping its old value,
        // except by a Describe, which must see what the window shows.
        const auto out_of_range = checked ? checked->problem(*value) : std::nullopt;
        if (checked) view_.MarkControl(x.id, out_of_range.value_or(""));
        if (out_of_range && use == FieldUse::Edit) break;
        if (out_of_range && use == FieldUse::Store) {
          view_.ShowMessage(*out_of_range, MessageButtons::Ok);
          view_.SetFocus(x.id);
          return false;
        }
        *x.number = *value;
        break;
      }
      case Kind::Index:
      case Kind::Radio: {
        int chosen = -1;
        if (x.kind == Kind::Index) {
          chosen = view_.ListSelection(x.id);
        } else {
          for (int i = 0; i < 3 && chosen < 0; ++i) {
            if (view_.IsChecked(kProtocolButtons[i])) chosen = i;
          }
        }
        if (chosen >= 0 || !checked) {
          *x.number = chosen;
          if (checked) MarkSetting(view_, x.id, std::nullopt);
          break;
        }
        // Nothing chosen: the setting keeps the value no entry stands for.
        const auto problem = SettingProblem(*checked, *x.number, f.Function, f.Protocol);
        MarkSetting(view_, x.id, problem);
        if (problem && use == FieldUse::Store) {
          view_.ShowMessage(*problem, MessageButtons::Ok);
          view_.SetFocus(x.id);
          return false;
        }
        break;
      }
      case Kind::Text:
        *x.text = view_.ControlText(x.id);
        break;
      case Kind::Check:
        *x.number = view_.IsChecked(x.id) ? 1 : 0;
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
  const CheckedSetting* checked = FindCheckedSetting(id);
  if (!checked) return;
  if (checked->listed) {
    if (view_.ListSelection(id) >= 0) view_.MarkControl(id, "");
    return;
  }
  // Unreadable text carries no mark: every command names it when it reads the field.
  const auto value = ParseFieldInteger(view_.ControlText(id));
  view_.MarkControl(id, value ? checked->problem(*value).value_or("") : "");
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
  // A protocol chosen over one the file had no button for locks as any other does.
  UpdateProtocolLock(commands_.empty());
}
