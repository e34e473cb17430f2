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

// The settings the window checks: the name their label gives them, the row's own member
// for a setting of the row editor, their rule, whether they are chosen from a list (or the
// protocol group) rather than typed, and whether Save refuses them while the rule fails. A
// list shows no entry for a value outside it, so such a value is left as it is until an
// entry is chosen. In the template's order, which the message naming them follows.
struct CheckedSetting {
  int id;
  const char* name;
  int32_t SkerrinFields::*field;
  int32_t MOD_COMMAND::*row_field;  // nullptr: a setting of the whole configuration
  bool listed;
  bool stops_save;
  std::optional<std::string> (*problem)(int32_t value);
};

constexpr CheckedSetting kCheckedSettings[] = {
    // A function kind outside the list does not stop Save: the file format carries any
    // kind, and the driver decides which it runs (it names the others at start and skips
    // their rows), so the row is stored with the kind the file gave it.
    {ctl::kFunction, "Function", &SkerrinFields::Function, &MOD_COMMAND::Function, true, false,
     [](int32_t v) -> std::optional<std::string> {
       if (FindFunctionKind(v) != nullptr) return std::nullopt;
       return "The Function list has no entry for this kind: the row keeps it, and Save stores "
              "it, unless an entry is chosen.";
     }},
    {ctl::kBaudRate, "Baud Rate", &SkerrinFields::BaudIndex, nullptr, true, true,
     [](int32_t v) { return ListedProblem(v, kBaudRates.size(), "Baud Rate"); }},
    {ctl::kParity, "Parity", &SkerrinFields::ParityIndex, nullptr, true, true,
     [](int32_t v) { return ListedProblem(v, kParityNames.size(), "Parity"); }},
    {ctl::kDataBits, "Data Bits", &SkerrinFields::DataBitsIndex, nullptr, true, true,
     [](int32_t v) { return ListedProblem(v, 2, "Data Bits"); }},
    {ctl::kStopBits, "Stop Bits", &SkerrinFields::StopBitsIndex, nullptr, true, true,
     [](int32_t v) { return ListedProblem(v, 2, "Stop Bits"); }},
    {ctl::kScanPeriodPoint, "Scan Period Point", &SkerrinFields::ScanPeriodPoint, nullptr, false,
     true, ScanPeriodPointProblem},
    {ctl::kModbusTcp, "Protocol", &SkerrinFields::Protocol, nullptr, true, true,
     [](int32_t v) -> std::optional<std::string> {
       if (v >= 0 && v < 3) return std::nullopt;
       return "Choose Modbus TCP, Modbus RTU or Modbus ASCII.";
     }},
    {ctl::kFloatType, "Float Type", &SkerrinFields::FloatType, &MOD_COMMAND::FloatType, true, true,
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

// A setting of one command row that fails its rule.
struct RowProblem {
  std::size_t row;  // index in the command table
  const CheckedSetting* setting;
  int32_t value;
  std::string problem;
};

// Every row's own settings that fail their rule, row by row.
std::vector<RowProblem> RowProblems(const std::vector<MOD_COMMAND>& commands, int32_t protocol) {
  std::vector<RowProblem> problems;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const MOD_COMMAND& c = commands[i];
    for (const CheckedSetting& setting : kCheckedSettings) {
      if (setting.row_field == nullptr) continue;
      const int32_t value = c.*setting.row_field;
      if (auto problem = SettingProblem(setting, value, c.Function, protocol)) {
        problems.push_back({i, &setting, value, std::move(*problem)});
      }
    }
  }
  return problems;
}

std::string RowSettingName(const RowProblem& p) {
  return std::string(p.setting->name) + " of row " + std::to_string(p.row + 1);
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
  // What stops Save is named first, closed by the sentence that says so; what is only
  // kept follows it.
  std::vector<std::string> stopping;
  std::vector<std::string> kept;
  const auto name = [&](const CheckedSetting& setting, const std::string& subject, int32_t value,
                        const std::string& problem) {
    (setting.stops_save ? stopping : kept)
        .push_back(subject + " is " + std::to_string(value) + " in this file. " + problem);
  };
  int first = 0;
  for (const CheckedSetting& setting : kCheckedSettings) {
    if (setting.row_field != nullptr) continue;
    const int32_t value = fields_.*setting.field;
    const auto problem = SettingProblem(setting, value, fields_.Function, fields_.Protocol);
    if (!problem) continue;
    if (first == 0) first = setting.id;
    name(setting, setting.name, value, *problem);
  }
  for (const RowProblem& p : RowProblems(commands_, fields_.Protocol)) {
    name(*p.setting, RowSettingName(p), p.value, p.problem);
  }
  if (stopping.empty() && kept.empty()) return;
  if (!stopping.empty()) {
    stopping.emplace_back("The configuration cannot be saved until this is mended.");
  }
  std::string text;
  for (const std::string& line : stopping) text += line + "\n";
  for (const std::string& line : kept) text += line + "\n";
  text.pop_back();
  view_.ShowMessage(text, MessageButtons::Ok);
  if (first != 0) view_.SetFocus(first);
}

bool CSkerrinDlg::CommandsReadyToStore() {
  for (const RowProblem& p : RowProblems(commands_, fields_.Protocol)) {
    if (!p.setting->stops_save) continue;
    // The row is named, not made current: loading it would put back what the editor holds.
    view_.ShowMessage(RowSettingName(p) + " is " + std::to_string(p.value) + ". " + p.problem,
                      MessageButtons::Ok);
    return false;
  }
  return true;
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
        if (out_of_range && use == FieldUse::Store && checked->stops_save) {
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
        if (problem && use == FieldUse::Store && checked->stops_save) {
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
