// skerrin [FILE]: the configuration program. One modal main window; the program ends
// when it closes.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "confprog/qt_skerrin_window.h"
#include "confprog/test_read_window.h"
#include "protocol/modbus_main_protocol.h"
#include "trevalo_version.h"

namespace {

constexpr char kHelp[] =
    "Usage: skerrin [FILE]\n"
    "The Modbus configuration program: a window in which an engineer edits one driver\n"
    "configuration, saves it, imports and exports it, tries a read command against a\n"
    "device and restarts the driver on the saved file.\n"
    "\n"
    "  FILE       configuration to open (.RT3 or .RT2)\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Qt's own options (such as -platform) are accepted as well.\n";

// --help and --version alone on the command line answer without opening a window, so
// they work without a display.
bool AnswerWithoutWindow(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs("skerrin " TREVALO_VERSION "\n", stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerWithoutWindow(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Skerrin");
  QApplication::setApplicationVersion(TREVALO_VERSION);
  // The process's one engine, which the test read opens its channels on.
  ModbusMainProtocol protocol(WindowEngineServices());
  QtSkerrinWindow window(protocol);
  // The arguments as given, before Qt took its own options out of them.
  const std::vector<std::string> args(argv, argv + argc);
  window.Start(args);
  window.show();
  app.exec();
  return window.result();
}
