// Serial ports by their Windows names: "COMn" and "\\.\COMn" name a comN link in the
// dosdevices folder (as Wine keeps them), or /dev/ttyS{n-1} when there is no link.
#ifndef PLATFORM_SERIAL_PORT_H_
#define PLATFORM_SERIAL_PORT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Parity code as the configuration stores it: 0 none, 1 odd, 2 even.
struct SerialLineSettings {
  long baud_rate = 9600;
  int data_bits = 8;
  int stop_bits = 1;
  int parity = 0;
};

// Line control words in the kernel's termios2 form (BOTHER speed), raw mode, no flow
// control, receiver on, modem lines ignored.
struct LineControl {
  uint32_t iflag = 0;
  uint32_t oflag = 0;
  uint32_t cflag = 0;
  uint32_t lflag = 0;
  uint32_t speed = 0;  // bits per second, input and output alike
};

// The line control for the settings; nothing when a setting is not supported: baud rates
// 1200 to 38400 of the standard series and 62500, 7 or 8 data bits, 1 or 2 stop bits,
// parity code 0 to 2.
std::optional<LineControl> LineControlFor(const SerialLineSettings& settings);

// Bits on the wire per character: start, data, parity and stop bits.
int BitsPerCharacter(const SerialLineSettings& settings);

// The name of serial port n: "COMn" up to 9, "\\.\COMn" from 10 on (ports above 9 are
// reachable only through the device namespace name).
std::string ComPortName(int number);

// The port number a port name carries: the decimal number after its first "COM" (COM3,
// \\.\COM12), read as the C library's atoi reads it (blanks, a sign, digits up to another
// character; 0 without digits); a name without "COM" is read from its third character on.
int ComPortNumber(std::string_view port_name);

// The device path that a Windows port name stands for, or nothing for a name that is not
// "COMn" or "\\.\COMn" with n from 1 up (letters of "COM" in any case).
std::optional<std::string> SerialDevicePath(const std::string& port_name);

// The folder of the comN links: TREVALO_DOSDEVICES, or /etc/trevalo/dosdevices when it is
// unset or empty.
std::string DosDevicesFolder();

// A link of the dosdevices folder: COM port `number` leads to `target`, the path as it was
// given (a /dev/serial/by-id/ name stays that name, so an adapter that comes back under
// another /dev/ttyUSB number after a replug is still found).
struct ComPortLink {
  int number = 0;
  std::string target;
};

// The links comN (any letter case) of the dosdevices folder, by number; none when the folder
// is missing.
std::vector<ComPortLink> ComPortLinks();

// Links COM port `number` (1 up) to `target`, replacing the port's link in one step (a new
// link renamed over the old one), and removes other spellings of its name. Throws
// std::invalid_argument for a number below 1 or an empty target, FileError (atomic_file.h)
// when the folder cannot take the link.
void LinkComPort(int number, const std::string& target);

// Removes COM port `number`'s link (every spelling); false when there was none. Throws
// FileError when it cannot be removed.
bool UnlinkComPort(int number);

enum class SerialOpenResult {
  kOpened,
  kBadSettings,  // a setting out of range, or one that the port refuses
  kOpenFailed,   // no such port, or not a terminal
  kInUse,        // another program holds the port, or access is denied
};

// One open serial port: exclusive (TIOCEXCL, and an advisory lock that binds root as
// well), non-blocking, raw. The descriptor is closed only by the destructor, so another
// thread may still be polling it when Release() is called.
class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  SerialOpenResult Open(const std::string& device_path, const SerialLineSettings& settings);
  int fd() const { return fd_.get(); }
  // Drops the exclusive hold, so another program can open the port while this descriptor
  // still waits to be closed. Safe from another thread.
  void Release();

 private:
  // Takes the hold and applies the line settings to a freshly opened descriptor.
  static SerialOpenResult Configure(int fd, const LineControl& control);

  UniqueFd fd_;
};

}  // namespace platform

#endif  // PLATFORM_SERIAL_PORT_H_
