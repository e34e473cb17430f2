// skerrin_screenshots FOLDER [PORT]: draws the main window in the Modbus TCP and in the
// serial layout with a few commands, the Float Type Information and About dialogs, and, given the
// port of a Modbus/TCP device on 127.0.0.1, the "Read Result" dialog of a test read from it, as PNG
// files in FOLDER.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>
#include <string>

#include "confprog/control_ids.h"
#include "confprog/qt_ip_address.h"
#include "confprog/qt_skerrin_window.h"
#include "confprog/test_read_window.h"
#include "protocol/modbus_main_protocol.h"

namespace {

// One command row as the editor takes it. The address is a dotted IP address in the TCP layout and
// a slave number in the serial one; function and float_type are list indexes.
struct Row {
  const char* address;
  int function;
  const char* reg;
  int count;
  int point;
  int float_type;
};

// Sets a field's text as typing would leave it; no edit-change handler runs.
void Type(QtSkerrinWindow& w, int id, const std::string& text) {
  w.SetControlText(id, text);
}

// Fills the row editor and presses Add. In the TCP layout the slave address is always 1, and an
// unparsable IP address becomes 0.
void Add(QtSkerrinWindow& w, const Row& row, bool tcp) {
  if (tcp) {
    w.SetIpAddress(ParseDottedAddress(row.address).value_or(0));
    Type(w, ctl::kAddress, "1");
  } else {
    Type(w, ctl::kAddress, row.address);
  }
  w.SetListSelection(ctl::kFunction, row.function);
  w.SetListSelection(ctl::kFloatType, row.float_type);
  Type(w, ctl::kRegister, row.reg);
  Type(w, ctl::kCount, std::to_string(row.count));
  Type(w, ctl::kPoint, std::to_string(row.point));
  w.dialog().OnCommand(ctl::kAdd);
}

// Pending events run first, so the layout and painting from the last commands are in place before
// the grab. A failed write is reported on stderr and gives false.
bool Save(QWidget& widget, const std::string& path) {
  QApplication::processEvents();
  const bool saved = widget.grab().save(QString::fromStdString(path));
  if (!saved) std::fprintf(stderr, "skerrin_screenshots: cannot write %s\n", path.c_str());
  return saved;
}

}  // namespace

// Exits with 2 without a folder, 1 if any picture failed, 0 otherwise. Each `Save(...) && ok`
// calls Save before testing ok, so one failure does not stop the later pictures.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: skerrin_screenshots FOLDER [PORT]\n");
    return 2;
  }
  const std::string folder = argv[1];
  ModbusMainProtocol protocol(WindowEngineServices());
  bool ok = true;

  QtSkerrinWindow tcp(protocol);
  tcp.Start({"skerrin"});
  tcp.show();
  // The buttons are set first, then the click's command runs, which reads the fields and lays out
  // the TCP controls.
  tcp.SetChecked(ctl::kModbusRtu, false);
  tcp.SetChecked(ctl::kModbusTcp, true);
  tcp.dialog().OnCommand(ctl::kModbusTcp);
  Add(tcp, {"192.168.10.21", 2, "40001", 10, 100, 0}, true);
  Add(tcp, {"192.168.10.21", 7, "1AH", 4, 110, 1}, true);
  Add(tcp, {"192.168.10.22", 0, "1", 16, 200, 0}, true);
  Add(tcp, {"192.168.10.22", 3, "30001", 8, 300, 0}, true);
  ok = Save(tcp, folder + "/skerrin-tcp.png") && ok;

  QtSkerrinWindow serial(protocol);
  serial.Start({"skerrin"});
  serial.show();
  Add(serial, {"3", 2, "100", 10, 100, 0}, false);
  Add(serial, {"3", 7, "200", 2, 120, 3}, false);
  Add(serial, {"7", 1, "10H", 8, 140, 0}, false);
  Add(serial, {"7", 5, "12", 1, 150, 0}, false);
  // After the rows, the Function list is left at entry 7 and its change handler runs, so the
  // picture shows the editor after that choice.
  serial.SetListSelection(ctl::kFunction, 7);
  serial.dialog().OnFunctionSelChange();
  ok = Save(serial, folder + "/skerrin-serial.png") && ok;

  CFloatInfoDlg info(nullptr);
  info.show();
  ok = Save(info, folder + "/skerrin-float-info.png") && ok;
  CAboutDlg about(nullptr);
  about.show();
  ok = Save(about, folder + "/skerrin-about.png") && ok;

  if (argc > 2) {
    Type(tcp, ctl::kTcpPort, argv[2]);
    tcp.SetIpAddress(0x7F000001);
    tcp.SetListSelection(ctl::kFunction, 2);
    Type(tcp, ctl::kRegister, "1");
    Type(tcp, ctl::kCount, "14");
    bool shown = false;
    // Every modal dialog the test read raises, a message box included, is shown, saved under the
    // Read Result name and accepted instead of run, so nothing waits for input. `shown` records
    // whether any came.
    tcp.SetModalRunner([&](QDialog& dialog) {
      dialog.show();
      shown = true;
      ok = Save(dialog, folder + "/skerrin-read-result.png") && ok;
      return static_cast<int>(QDialog::Accepted);
    });
    tcp.dialog().OnCommand(ctl::kTest);
    if (!shown) {
      std::fprintf(stderr, "skerrin_screenshots: the test read showed no dialog\n");
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
