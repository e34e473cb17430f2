// skerrin [FILE]: the configuration program. One modal main window; the program ends
// when it closes.
#include <QApplication>
#include <string>
#include <vector>

#include "confprog/qt_skerrin_window.h"
#include "protocol/modbus_main_protocol.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Skerrin");
  // The process's one engine, which the test read opens its channels on.
  ModbusMainProtocol protocol;
  QtSkerrinWindow window(protocol);
  // The arguments as given, before Qt took its own options out of them.
  const std::vector<std::string> args(argv, argv + argc);
  window.Start(args);
  window.show();
  app.exec();
  return window.result();
}
