// The main window's command grid, and its controls laid out for the protocol.
#include "config/function_kind.h"
#include "confprog/control_ids.h"
#include "confprog/skerrin_dlg.h"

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
  // A file's protocol that no button stands for locks nothing: one must be chosen before
  // the configuration can be saved.
  const bool open = table_empty || (!tcp && !serial);
  view_.EnableControl(ctl::kEdit, !table_empty);
  view_.EnableControl(ctl::kModbusTcp, tcp || open);
  view_.EnableControl(ctl::kModbusRtu, serial || open);
  view_.EnableControl(ctl::kModbusAscii, (serial || open) && !PathShowsRt2Flag(current_path_));
}

void CSkerrinDlg::ShowIpText(const std::string& text) {
  view_.SetIpAddress(ParseDottedAddress(text).value_or(0));
}

std::string CSkerrinDlg::IpControlText() const {
  return FormatDottedAddress(view_.IpAddress());
}
