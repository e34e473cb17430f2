#include "confprog/skerrin_dlg.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "config/change_log.h"
#include "config/conf_check.h"
#include "config/export_text.h"
#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "confprog/control_ids.h"
#include "confprog/driver_unit.h"
#include "dbclient/vomrel_client.h"
#include "platform/process.h"

namespace {

constexpr char kTitle[] = "Modbus Configuration Program";
constexpr char kAboutMenuText[] = "&About Skerrin...";
constexpr int kMaxCommands = 1000;
constexpr int kVirtualKeyReturn = 0x0D;
constexpr int kVirtualKeyEscape = 0x1B;
// The protocol group's buttons in their order in the group.
constexpr int kProtocolButtons[] = {ctl::kModbusTcp, ctl::kModbusRtu, ctl::kModbusAscii};
// Reads of a stopping driver's slot, one second apart.
constexpr int kDriverStopChecks = 10;

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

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

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends to a string of its own: GCC 12 at -O3 misreports the literal-plus-string form.
std::string TwoDigits(int v) {
  std::string text = v < 10 ? "0" : "";
  text += std::to_string(v);
  return text;
}

bool NameBeginsWithModbus(const char* name) {
  return strncasecmp(name, "Modbus", 6) == 0;
}

// The driver slot's name and configuration, always zero-terminated.
std::pair<std::string, std::string> ReadDriverSlot(int slot) {
  char name[kDriverSlotBufferSize] = {};
  char configuration[kDriverSlotBufferSize] = {};
  GetDriverSlot(slot, name, configuration);
  name[kDriverSlotBufferSize - 1] = '\0';
  configuration[kDriverSlotBufferSize - 1] = '\0';
  return {name, configuration};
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

std::optional<uint32_t> ParseDottedAddress(const std::string& text) {
  TextScanner s(text);
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !s.Literal('.')) return std::nullopt;
    const auto n = s.Decimal();
    if (!n) return std::nullopt;
    address = (address << 8) | (static_cast<uint32_t>(*n) & 0xFFu);
  }
  return address;
}

std::string FormatDottedAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
         std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}

CSkerrinDlg::CSkerrinDlg(SkerrinView& view)
    : view_(view),
      restart_wait_([](int, int) { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

// ---------------------------------------------------------------------------------------
// Start-up and field exchange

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
}

bool CSkerrinDlg::UpdateData(bool from_window) {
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
        const auto out_of_range =
            x.id == ctl::kScanPeriodPoint ? ScanPeriodPointProblem(*value) : std::nullopt;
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

// ---------------------------------------------------------------------------------------
// Commands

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
  if (!UpdateData(true)) {
    // The click is refused with the field: the buttons show the protocol still in force.
    for (int i = 0; i < 3; ++i) view_.SetChecked(kProtocolButtons[i], fields_.Protocol == i);
    return;
  }
  ApplyProtocolLayout(serial);
}

// ---------------------------------------------------------------------------------------
// Grid and layout

std::vector<GridColumn> GridColumnLayout(bool serial, bool rt2, int function_right) {
  const int r = function_right;
  if (!serial) {
    return {
        {0, nullptr, 100, -1},
        {1, "IP Address", 1500, -1},
        {2, "Slave ID", 700, kAlignRightCenter},
        {3, "Function", 32 * r, kAlignLeftTop},
        {4, "Register", 900, kAlignRightCenter},
        {5, "Count", 900, kAlignRightCenter},
        {6, "Database Point", 1300, -1},
        {7, "Fail Point", 900, kAlignLeftTop},
        {8, "Float Type", 900, -1},
    };
  }
  std::vector<GridColumn> columns = {
      {0, nullptr, 100, -1},
      {1, "Address", 1500, -1},
      {2, "Function", 33 * r, kAlignLeftTop},
      {3, "Register", 900, kAlignRightCenter},
      {4, "Count", -1, kAlignRightCenter},
      {5, "Database Point", 1300, kAlignRightCenter},
      {6, "Fail Point", 900, kAlignLeftTop},
  };
  if (!rt2) columns.push_back({7, "Float Type", 900, -1});
  return columns;
}

void CSkerrinDlg::FillGrid() {
  const bool serial = fields_.Protocol != 0;
  view_.GridClear();
  view_.GridSetRows(static_cast<int>(commands_.size()) + 1);
  view_.GridSetCols(serial ? (rt2_ ? 7 : 8) : 9);
  // The function column is sized from the right edge of the IP address control.
  for (const GridColumn& c :
       GridColumnLayout(serial, rt2_, view_.ControlRect(ctl::kIpAddress).right)) {
    if (c.heading) view_.GridSetHeading(c.col, c.heading);
    if (c.twips >= 0) view_.GridSetColWidth(c.col, c.twips);
    if (c.alignment >= 0) view_.GridSetColAlignment(c.col, c.alignment);
  }

  const int last_data_col = serial ? (rt2_ ? 6 : 7) : 8;
  const int offset = serial ? 0 : 1;  // the TCP grid has the slave ID in column 2
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const MOD_COMMAND& c = commands_[i];
    const int row = static_cast<int>(i) + 1;
    // One text is reused from cell to cell: a function kind without a name leaves the
    // text of the cell before it in the function cell.
    std::string text;
    for (int col = 1; col <= last_data_col; ++col) {
      const int field = col - offset;
      if (col == 1) {
        text = c.Address;
      } else if (!serial && col == 2) {
        text = std::to_string(c.SlaveID);
      } else if (field == 2) {
        if (const FunctionKindInfo* kind = FindFunctionKind(c.Function)) {
          text = std::string(kind->editor_name);
        }
      } else if (field == 3) {
        text = c.RegisterIsHex != 0
                   ? c.Register + "(" + std::to_string(RegisterNumber(c.Register, 1)) + ")"
                   : c.Register;
      } else if (field == 4) {
        text = std::to_string(c.Count);
      } else if (field == 5) {
        text = std::to_string(c.DatabasePoint);
      } else if (field == 6) {
        text = std::to_string(c.FailPoint);
      } else if (field == 7) {
        if (!HasFloatType(c.Function)) {
          text = "N/A";
        } else if (c.FloatType >= 0 && c.FloatType < kFloatTypeCount) {
          text = std::string(kFloatTypeNames[static_cast<std::size_t>(c.FloatType)]);
        } else {
          text = std::to_string(c.FloatType);
        }
      }
      view_.GridSetCell(row, col, text);
    }
    view_.GridSetCell(row, 0, std::to_string(row));
  }

  EnableFloatType(HasFloatType(fields_.Function) && !rt2_);
  view_.ShowControl(ctl::kUpdateIps, !serial);
  view_.SetFocus(ctl::kGrid);
}

void CSkerrinDlg::ApplyProtocolLayout(bool serial) {
  FillGrid();
  for (int id : {ctl::kComPortLabel, ctl::kBaudRateLabel, ctl::kDataBitsLabel, ctl::kParityLabel,
                 ctl::kStopBitsLabel, ctl::kComPort, ctl::kBaudRate, ctl::kDataBits, ctl::kParity,
                 ctl::kStopBits}) {
    view_.ShowControl(id, serial);
  }
  const ViewRect ip = view_.ControlRect(ctl::kIpAddress);
  const ViewRect function = view_.ControlRect(ctl::kFunction);
  const ViewRect address = view_.ControlRect(ctl::kAddress);
  view_.MoveControl(ctl::kAddress,
                    serial
                        ? ViewRect{ip.left, address.top, ip.left + 55, address.bottom}
                        : ViewRect{ip.right + 5, address.top, function.left - 5, address.bottom});
  const ViewRect label = view_.ControlRect(ctl::kAddressLabel);
  const int label_left = serial ? ip.left : ip.right + 1;
  view_.SetControlText(ctl::kAddressLabel, serial ? "Address:" : "Slave ID:");
  view_.MoveControl(ctl::kAddressLabel, {label_left, label.top, label_left + 54, label.bottom});
  view_.ShowControl(ctl::kIpAddressLabel, !serial);
  view_.EnableControl(ctl::kCommandFailPoint, true);
  view_.SetControlText(ctl::kCommandFailPoint, "0");
  for (int id : {ctl::kTcpPort, ctl::kTcpPortLabel, ctl::kIpAddress}) {
    view_.ShowControl(id, !serial);
  }
  const ViewRect ips = view_.ControlRect(ctl::kUpdateIps);
  const ViewRect slaves = view_.ControlRect(ctl::kUpdateSlaves);
  const int slaves_left = serial ? ips.left : ips.right + 5;
  view_.SetControlText(ctl::kUpdateSlaves, serial ? "ADDR" : "SLAVE");
  view_.MoveControl(ctl::kUpdateSlaves, {slaves_left, slaves.top, slaves_left + 54, slaves.bottom});
}

void CSkerrinDlg::UpdateProtocolLock(bool table_empty) {
  const bool tcp = fields_.Protocol == 0;
  const bool serial = fields_.Protocol == 1 || fields_.Protocol == 2;
  view_.EnableControl(ctl::kEdit, !table_empty);
  view_.EnableControl(ctl::kModbusTcp, tcp || table_empty);
  view_.EnableControl(ctl::kModbusRtu, serial || table_empty);
  view_.EnableControl(ctl::kModbusAscii,
                      (serial || table_empty) && !PathShowsRt2Flag(current_path_));
}

void CSkerrinDlg::SetTitleFromPath() {
  view_.SetTitle(std::string(kTitle) + " - " + current_path_);
}

void CSkerrinDlg::TakeRt2FlagFromPath() {
  // The path keeps its case: file names are case-sensitive here, so a lower-cased path
  // would name another file. Only the RT2 test ignores case.
  rt2_ = PathShowsRt2Flag(current_path_);
}

void CSkerrinDlg::ShowIpText(const std::string& text) {
  view_.SetIpAddress(ParseDottedAddress(text).value_or(0));
}

std::string CSkerrinDlg::IpControlText() const {
  return FormatDottedAddress(view_.IpAddress());
}

// ---------------------------------------------------------------------------------------
// Command editor

int CSkerrinDlg::SelectedCommand() const {
  const int row = view_.GridRow();
  if (row < 1 || row > static_cast<int>(commands_.size())) return -1;
  return row - 1;
}

MOD_COMMAND CSkerrinDlg::CommandFromFields() const {
  MOD_COMMAND c;
  if (fields_.Protocol == 0) {
    c.Address = IpControlText();
    c.SlaveID = fields_.Address;
  } else {
    c.Address = std::to_string(fields_.Address);
    c.SlaveID = 0;
  }
  c.Function = fields_.Function;
  c.Count = fields_.Count;
  c.DatabasePoint = fields_.Point;
  c.FailPoint = fields_.CommandFailPoint;
  c.FloatType = fields_.FloatType;
  c.Register = fields_.Register;
  return c;
}

void CSkerrinDlg::OnAdd() {
  if (commands_.size() >= kMaxCommands) {
    view_.ShowMessage("Unable to add function MAX=1000", MessageButtons::Ok);
    return;
  }
  if (!UpdateData(true)) return;
  if (const auto problem = CountProblem(fields_.Count)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  if (!UpdateData(true)) return;
  if (const auto problem = DatabasePointProblem(fields_.Point)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  if (const auto problem = RegisterTextProblem(fields_.Register)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  MOD_COMMAND c = CommandFromFields();
  c.RegisterIsHex = LegacyRegisterIsHex(fields_.Register) ? 1 : 0;
  commands_.push_back(std::move(c));
  FillGrid();
  view_.GridSetRow(static_cast<int>(commands_.size()));
  UpdateProtocolLock(false);
}

void CSkerrinDlg::OnEdit() {
  const int sel = SelectedCommand();
  if (sel < 0) return;
  if (!UpdateData(true)) return;
  MOD_COMMAND& c = commands_[static_cast<std::size_t>(sel)];
  if (fields_.Protocol == 0) {
    c.Address = IpControlText();
    c.SlaveID = fields_.Address;
  } else {
    c.Address = std::to_string(fields_.Address);
  }
  c.Register = fields_.Register;
  c.Count = fields_.Count;
  c.DatabasePoint = fields_.Point;
  c.FailPoint = fields_.CommandFailPoint;
  c.FloatType = fields_.FloatType;
  c.Function = fields_.Function;
  FillGrid();
  view_.GridSetRow(sel + 1);
}

void CSkerrinDlg::LoadRowIntoEditor() {
  const int sel = SelectedCommand();
  if (sel < 0) return;
  const MOD_COMMAND& c = commands_[static_cast<std::size_t>(sel)];
  if (fields_.Protocol != 0) {
    fields_.Address = TextScanner(c.Address).Decimal().value_or(0);
    remembered_slave_ = fields_.Address;
  } else {
    ShowIpText(c.Address);
    fields_.Address = c.SlaveID;
    remembered_slave_ = c.SlaveID;
    remembered_ip_ = c.Address;
  }
  fields_.Register = c.Register;
  fields_.Count = c.Count;
  fields_.Point = c.DatabasePoint;
  fields_.CommandFailPoint = c.FailPoint;
  fields_.Function = c.Function;
  fields_.FloatType = c.FloatType;
  view_.EnableControl(ctl::kTest, c.Function < 4 || c.Function == ReadHoldingFloat);
  EnableFloatType(HasFloatType(c.Function));
  UpdateData(false);
}

// The "i" button explains the float type names, so it is offered exactly while a float
// type can be chosen.
void CSkerrinDlg::EnableFloatType(bool enabled) {
  view_.EnableControl(ctl::kFloatType, enabled);
  view_.ShowControl(ctl::kFloatInfo, enabled);
}

void CSkerrinDlg::OnFunctionSelChange() {
  if (!UpdateData(true)) return;
  const int32_t kind = fields_.Function;
  view_.EnableControl(ctl::kTest,
                      kind < 4 || kind == ReadHoldingFloat || kind == ReadHoldingString);
  EnableFloatType(HasFloatType(kind));
}

void CSkerrinDlg::OnMoveUp() {
  const int r = view_.GridRow();
  const bool moves = r > 1 && r <= static_cast<int>(commands_.size());
  if (moves)
    std::swap(commands_[static_cast<std::size_t>(r - 1)],
              commands_[static_cast<std::size_t>(r - 2)]);
  FillGrid();
  if (moves) view_.GridSetRow(r - 1);
}

void CSkerrinDlg::OnMoveDown() {
  const int r = view_.GridRow();
  const bool moves = r >= 1 && r < static_cast<int>(commands_.size());
  if (moves)
    std::swap(commands_[static_cast<std::size_t>(r - 1)], commands_[static_cast<std::size_t>(r)]);
  FillGrid();
  if (moves) view_.GridSetRow(r + 1);
}

void CSkerrinDlg::OnDeleteSelected() {
  const int sel = SelectedCommand();
  if (sel >= 0) commands_.erase(commands_.begin() + sel);
  FillGrid();
  if (commands_.empty()) UpdateProtocolLock(true);
}

void CSkerrinDlg::OnDeleteAll() {
  commands_.clear();
  UpdateProtocolLock(true);
  FillGrid();
}

void CSkerrinDlg::OnUpdateIps() {
  if (remembered_ip_.empty() || remembered_slave_ == -1) return;
  if (view_.ShowMessage("Are you sure ?", MessageButtons::YesNo) != MessageAnswer::Yes) return;
  if (SelectedCommand() < 0) return;
  if (!UpdateData(true)) return;
  const std::string address = IpControlText();
  for (MOD_COMMAND& c : commands_) {
    if (c.Address == remembered_ip_) c.Address = address;
  }
  FillGrid();
}

void CSkerrinDlg::OnUpdateSlaves() {
  if (remembered_slave_ == -1) return;
  if (view_.ShowMessage("Are you sure ?", MessageButtons::YesNo) != MessageAnswer::Yes) return;
  if (SelectedCommand() < 0) return;
  if (!UpdateData(true)) return;
  const std::string remembered = std::to_string(remembered_slave_);
  for (MOD_COMMAND& c : commands_) {
    if (fields_.Protocol == 0) {
      if (c.SlaveID == remembered_slave_) c.SlaveID = fields_.Address;
    } else if (c.Address == remembered) {
      c.Address = std::to_string(fields_.Address);
    }
  }
  FillGrid();
}

// ---------------------------------------------------------------------------------------
// Configuration files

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
}

void CSkerrinDlg::OnFileSave() {
  // The flag tells command 32774 whether this save wrote the file. A field that fails its
  // check ends the save before anything is chosen or written, as a cancelled dialog does.
  save_cancelled_ = false;
  if (!UpdateData(true)) {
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
  if (!UpdateData(true)) return;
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
}

void CSkerrinDlg::OnFileExport() {
  if (!UpdateData(true)) return;
  // As Save would write it, except that the IP address field is not part of what an
  // export describes.
  CopyWindowToDocument(false);
  if (CompareWithFile(CompareMode::Check) == 1) {
    view_.ShowMessage("Configuration has changed and must be saved before being exported",
                      MessageButtons::Ok);
    return;
  }
  if (current_path_.empty()) {
    view_.ShowMessage("Configuration must be saved before being exported", MessageButtons::Ok);
    return;
  }
  auto file = ExportTextFile::Create(ExportFilePath(current_path_));
  if (!file) return;
  file->Append(ExportHeader(current_path_, fields_.ConfigVersion, fields_.Information));
  CompareWithFile(CompareMode::Export, &*file);
}

void CSkerrinDlg::OnSaveAndRestart() {
  OnFileSave();
  if (save_cancelled_) {
    save_cancelled_ = false;
    return;
  }
  // Asked before the drivers stop: a unit that is only running now is inactive after.
  const std::string systemctl = platform::LocateProgram("systemctl");
  const std::string unit =
      confprog::DriverUnitInCharge(current_path_, confprog::kUnitConfigFolder, systemctl);
  // A second host beside one that still runs would drive the same devices and points.
  if (!StopDriversOnCurrentPath()) {
    view_.ShowMessage("The driver running on " + current_path_ + " did not stop within " +
                          std::to_string(kDriverStopChecks) +
                          " seconds; it has not been started again.",
                      MessageButtons::Ok);
    return;
  }
  // The driver host gets an argument vector, not a command line: the path stays one
  // argument whatever blanks or quotes it holds.
  view_.ShowMessage(
      confprog::RestartDriver(unit, current_path_, systemctl, platform::LocateProgram("brumet")),
      MessageButtons::Ok);
}

bool CSkerrinDlg::StopDriversOnCurrentPath() {
  const auto runs_current_path = [this](int slot) {
    const auto [name, configuration] = ReadDriverSlot(slot);
    return NameBeginsWithModbus(name.c_str()) && configuration == current_path_;
  };
  // All are asked first, so that they stop side by side.
  std::vector<int> stopping;
  for (int slot = 0; slot < kDriverSlotCount; ++slot) {
    if (!runs_current_path(slot)) continue;
    SetTerminateFlag(slot);
    stopping.push_back(slot);
  }
  for (int waited = 0;; ++waited) {
    std::erase_if(stopping, [&](int slot) { return !runs_current_path(slot); });
    if (stopping.empty()) return true;
    if (waited == kDriverStopChecks) return false;
    restart_wait_(waited + 1, kDriverStopChecks);
  }
}
