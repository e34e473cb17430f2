// The main window's command grid, and its controls laid out for the protocol.
#include "config/command_columns.h"
#include "config/function_kind.h"
#include "confprog/control_ids.h"
#include "confprog/skerrin_dlg.h"

// Column 0 is the row-number column: width 100, no heading, alignment -1, and no column to read.
// The others are numbered on from 1 in the order GridColumns returns them. A negative width stays
// -1, and FillGrid then leaves that width alone. Otherwise the width grows with function_right:
// 500 twips plus 2 per pixel at 300 gives 1100.
std::vector<GridColumn> GridColumnLayout(bool serial, bool rt2, int function_right) {
  std::vector<GridColumn> layout = {{0, nullptr, 100, -1, nullptr}};
  for (const CommandColumn* c : GridColumns(serial, rt2)) {
    const GridPlacement& p = c->Grid(serial);
    const int twips = p.twips < 0 ? -1 : p.twips + p.twips_per_function_right * function_right;
    layout.push_back({static_cast<int>(layout.size()), c->Heading(serial), twips, p.alignment, c});
  }
  return layout;
}

void CSkerrinDlg::FillGrid() {
  // The layout follows the stored protocol, not the argument of ApplyProtocolLayout.
  const bool serial = fields_.Protocol != 0;
  // The function column is sized from the right edge of the IP address control.
  const std::vector<GridColumn> layout =
      GridColumnLayout(serial, rt2_, view_.ControlRect(ctl::kIpAddress).right);
  view_.GridClear();
  // Row 0 holds the headings, so command i goes in row i + 1.
  view_.GridSetRows(static_cast<int>(commands_.size()) + 1);
  view_.GridSetCols(static_cast<int>(layout.size()));
  for (const GridColumn& c : layout) {
    if (c.heading) view_.GridSetHeading(c.col, c.heading);
    if (c.twips >= 0) view_.GridSetColWidth(c.col, c.twips);
    if (c.alignment >= 0) view_.GridSetColAlignment(c.col, c.alignment);
  }

  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    // One text is reused from cell to cell: a column that has no text for the row leaves
    // the text of the cell before it.
    std::string text;
    for (const GridColumn& c : layout) {
      if (c.column == nullptr) continue;
      if (auto cell = c.column->text(commands_[i], ColumnReader::kGrid)) text = std::move(*cell);
      view_.GridSetCell(row, c.col, text);
    }
    // Column 0 has no column to read and is skipped in the loop above, so it gets the 1-based row
    // number here.
    view_.GridSetCell(row, 0, std::to_string(row));
  }

  // An RT2 file never enables the float type, whatever the function.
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
  // The IP control's rectangle is read before that control is hidden below. In serial layout the
  // address box, 55 wide, takes the IP control's left edge; for TCP it fills the gap between the
  // IP and function controls.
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
  // For TCP, FillGrid shows the update-IPs button, and this one goes 5 to its right. In serial
  // that button is hidden, so this one takes its place.
  const int slaves_left = serial ? ips.left : ips.right + 5;
  view_.SetControlText(ctl::kUpdateSlaves, serial ? "ADDR" : "SLAVE");
  view_.MoveControl(ctl::kUpdateSlaves, {slaves_left, slaves.top, slaves_left + 54, slaves.bottom});
}

// Protocol 0 counts as TCP and protocols 1 and 2 as serial. With rows in the table, only the
// buttons of the stored family stay enabled: Protocol 2 keeps RTU and ASCII and disables TCP.
// ASCII is also off whenever the path shows the RT2 flag. Edit needs at least one row.
void CSkerrinDlg::UpdateProtocolLock(bool table_empty) {
  const bool tcp = fields_.Protocol == 0;
  const bool serial = fields_.Protocol == 1 || fields_.Protocol == 2;
  // A file's protocol that no button stands for locks nothing: one must be chosen before
  // the configuration can be saved.
  const bool open = table_empty || (!tcp && !serial);
  view_.EnableControl(ctl::kEdit, !table_empty);
  view_.EnableControl(ctl::kModbusTcp, tcp || open);
  view_.EnableControl(ctl::kModbusRtu, serial || open);
  view_.EnableControl(ctl::kModbusAscii, (serial || open) && !PathShowsRt2Flag(current_path_));
}

void CSkerrinDlg::ShowIpText(const std::string& text) {
  // Text that does not parse as a dotted address shows as 0.
  view_.SetIpAddress(ParseDottedAddress(text).value_or(0));
}

std::string CSkerrinDlg::IpControlText() const {
  return FormatDottedAddress(view_.IpAddress());
}
