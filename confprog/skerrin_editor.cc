// The command editor: the editor row's fields into and out of the command table, and the
// table's rows moved, deleted and updated in bulk.
#include <utility>

#include "config/conf_check.h"
#include "config/function_kind.h"
#include "config/legacy_text.h"
#include "confprog/control_ids.h"
#include "confprog/skerrin_dlg.h"

namespace {

// OnAdd refuses a new row once the table holds this many commands.
constexpr int kMaxCommands = 1000;

}  // namespace

// Grid rows count commands from 1, so row r is commands_[r - 1]. For example, row 3 gives index 2.
// A row below 1 or past the last command gives -1.
int CSkerrinDlg::SelectedCommand() const {
  const int row = view_.GridRow();
  if (row < 1 || row > static_cast<int>(commands_.size())) return -1;
  return row - 1;
}

// For Modbus TCP (Protocol 0) the row's Address is the IP control's text and SlaveID the Address
// field. Serial protocols store the slave address as decimal text, for example 17 becomes "17",
// with SlaveID 0. RegisterIsHex is left for the caller.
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
  if (!UpdateData(true, FieldUse::Edit)) return;
  // Count, then point, then register text are checked in that order. The first problem found is
  // shown and nothing is added.
  if (const auto problem = CountProblem(fields_.Count)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  if (!UpdateData(true, FieldUse::Edit)) return;
  if (const auto problem = DatabasePointProblem(fields_.Point)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  if (const auto problem = RegisterTextProblem(fields_.Register)) {
    view_.ShowMessage(*problem, MessageButtons::Ok);
    return;
  }
  MOD_COMMAND c = CommandFromFields();
  // RegisterIsHex is derived from the register text exactly as typed.
  c.RegisterIsHex = LegacyRegisterIsHex(fields_.Register) ? 1 : 0;
  commands_.push_back(std::move(c));
  FillGrid();
  // The new command is last, so its grid row equals the table size. For example, the fifth command
  // is row 5.
  view_.GridSetRow(static_cast<int>(commands_.size()));
  // The table is no longer empty.
  UpdateProtocolLock(false);
}

// Overwrites the highlighted row in place. For serial protocols SlaveID keeps its old value, and
// RegisterIsHex is never touched here.
void CSkerrinDlg::OnEdit() {
  const int sel = SelectedCommand();
  if (sel < 0) return;
  if (!UpdateData(true, FieldUse::Edit)) return;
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
  // The row's slave and, for TCP, its IP are remembered so that OnUpdateSlaves and OnUpdateIps can
  // later replace them in every row. A serial address that is not decimal text loads as 0.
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
  // Test is offered for function kinds below 4 and for ReadHoldingFloat.
  view_.EnableControl(ctl::kTest, c.Function < 4 || c.Function == ReadHoldingFloat);
  EnableFloatType(HasFloatType(c.Function));
  // Only the row's own fields: a setting of the whole configuration keeps what was typed.
  ExchangeFields(false, FieldUse::Store, true);
}

// The "i" button explains the float type names, so it is offered exactly while a float
// type can be chosen.
void CSkerrinDlg::EnableFloatType(bool enabled) {
  view_.EnableControl(ctl::kFloatType, enabled);
  view_.ShowControl(ctl::kFloatInfo, enabled);
}

void CSkerrinDlg::OnFunctionSelChange() {
  if (!UpdateData(true, FieldUse::Edit)) return;
  const int32_t kind = fields_.Function;
  view_.EnableControl(ctl::kTest,
                      kind < 4 || kind == ReadHoldingFloat || kind == ReadHoldingString);
  EnableFloatType(HasFloatType(kind));
}

// Row r swaps indices r-1 and r-2, and the highlight follows. For example, row 3 swaps indices 2
// and 1 and row 2 becomes current. Row 1, or no command row, only refills the grid.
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
  // The last row, or no command row, moves nothing.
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
  if (commands_.empty()) {
    // With no commands left, the protocol lock is released.
    UpdateProtocolLock(true);
  } else if (sel >= 0) {
    // The row left highlighted holds the next command now; the editor shows it, so that
    // EDIT does not put the deleted command's values over it.
    LoadRowIntoEditor();
  }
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
  if (!UpdateData(true, FieldUse::Edit)) return;
  const std::string address = IpControlText();
  for (MOD_COMMAND& c : commands_) {
    if (c.Address == remembered_ip_) c.Address = address;
  }
  FillGrid();
}

// Under TCP, rows are matched on SlaveID. Under serial protocols, rows are matched on the address
// text, for example remembered 7 matches "7". remembered_slave_ is not updated afterwards.
void CSkerrinDlg::OnUpdateSlaves() {
  if (remembered_slave_ == -1) return;
  if (view_.ShowMessage("Are you sure ?", MessageButtons::YesNo) != MessageAnswer::Yes) return;
  if (SelectedCommand() < 0) return;
  if (!UpdateData(true, FieldUse::Edit)) return;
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
