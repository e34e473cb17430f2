/*
 * Maps Windows COM port names to tty device paths through comN symbolic links in the dosdevices
 * folder, manages those links, turns line settings into termios2 control words, and opens a port
 * with an exclusive hold. SerialDevicePath resolves a name by scanning the folder and falls back
 * to /dev/ttyS{n-1}. LinkComPort and UnlinkComPort both go through RemoveLinks to clear other
 * spellings of a port's link. SerialPort::Open validates the settings with LineControlFor before
 * opening, then hands the descriptor to Configure. Release later drops the hold while the
 * descriptor stays open.
 */
#include "platform/serial_port.h"

// The kernel's termios2 (for the BOTHER speed 62500) clashes with glibc's <termios.h>,
// so this file speaks to the tty driver through ioctl only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"

namespace platform {
namespace {

// LineControlFor accepts only these rates; 62500 is not a standard termios speed, which is why the
// control words use BOTHER.
constexpr std::array<long, 8> kBaudRates = {1200, 1800, 2400, 4800, 9600, 19200, 38400, 62500};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The number of a link name comN (letters in any case, digits without a leading zero), or 0.
int LinkNumber(const std::string& name) {
  const std::string lower = Lower(name);
  if (!lower.starts_with("com") || lower.size() < 4 || lower.size() > 8 || lower[3] == '0') {
    return 0;
  }
  if (!std::all_of(lower.begin() + 3, lower.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return 0;
  }
  return std::stoi(lower.substr(3));
}

[[noreturn]] void FailLink(const std::filesystem::path& path, const std::string& what, int error) {
  // strerror is applied to the saved error, since errno may already have changed by the time the
  // message is built.
  throw FileError(path.string() + ": " + what + ": " + std::strerror(error));
}

// Removes every spelling of port `number`'s link other than `keep`; true when one was there.
bool RemoveLinks(int number, const std::string& keep) {
  bool removed = false;
  std::error_code error;
  // The error_code overload turns a missing folder into an empty loop instead of an exception, so
  // nothing is removed and the result is false.
  for (const auto& entry : std::filesystem::directory_iterator(DosDevicesFolder(), error)) {
    const std::string name = entry.path().filename().string();
    // With number 3 and keep "com3", links "COM3" and "Com3" go but "com3" stays; with keep ""
    // every spelling goes.
    if (name == keep || LinkNumber(name) != number) continue;
    if (::unlink(entry.path().c_str()) != 0) FailLink(entry.path(), "cannot remove", errno);
    removed = true;
  }
  return removed;
}

}  // namespace

std::string DosDevicesFolder() {
  const char* folder = std::getenv("TREVALO_DOSDEVICES");
  return (folder != nullptr && *folder != '\0') ? folder : "/etc/trevalo/dosdevices";
}

std::vector<ComPortLink> ComPortLinks() {
  std::vector<ComPortLink> links;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(DosDevicesFolder(), error)) {
    const int number = LinkNumber(entry.path().filename().string());
    std::error_code not_a_link;
    // Entries that are not symbolic links set not_a_link and are skipped, as are names LinkNumber
    // rejects.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), not_a_link);
    if (number > 0 && !not_a_link) links.push_back({number, target.string()});
  }
  std::sort(links.begin(), links.end(),
            [](const ComPortLink& a, const ComPortLink& b) { return a.number < b.number; });
  return links;
}

void LinkComPort(int number, const std::string& target) {
  // The bound matches the five digits LinkNumber reads back from a link name.
  if (number < 1 || number > 99999) {
    throw std::invalid_argument("COM" + std::to_string(number) +
                                ": port numbers go from 1 to 99999");
  }
  if (target.empty()) throw std::invalid_argument("an empty path names no port");
  const std::filesystem::path folder = DosDevicesFolder();
  const std::string name = "com" + std::to_string(number);
  // The leading dot keeps the temporary name from starting with "com", so no scan ever takes it
  // for a port link. The pid keeps two processes apart, and an old leftover with the same pid is
  // removed first.
  const std::filesystem::path temp = folder / ("." + name + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) FailLink(folder / name, "cannot link", errno);
  // rename replaces an existing link of the same name in one step. errno is saved before the
  // cleanup unlink can change it.
  if (::rename(temp.c_str(), (folder / name).c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    FailLink(folder / name, "cannot link", error);
  }
  // Runs only after the new link is in place, so the port never lacks a link in between.
  RemoveLinks(number, name);
}

bool UnlinkComPort(int number) {
  return RemoveLinks(number, "");
}

std::optional<LineControl> LineControlFor(const SerialLineSettings& settings) {
  if (std::find(kBaudRates.begin(), kBaudRates.end(), settings.baud_rate) == kBaudRates.end()) {
    return std::nullopt;
  }
  if (settings.stop_bits != 1 && settings.stop_bits != 2) return std::nullopt;
  if (settings.parity < 0 || settings.parity > 2) return std::nullopt;
  LineControl control;
  switch (settings.data_bits) {
    case 7:
      control.cflag = CS7;
      break;
    case 8:
      control.cflag = CS8;
      break;
    default:
      return std::nullopt;
  }
  // BOTHER makes the driver take the numeric c_ispeed and c_ospeed. CREAD turns on the receiver
  // and CLOCAL ignores the modem lines.
  control.cflag |= BOTHER | CREAD | CLOCAL;
  if (settings.stop_bits == 2) control.cflag |= CSTOPB;
  // Code 1 (odd) needs PARENB and PARODD; code 2 (even) needs PARENB alone.
  if (settings.parity == 1) control.cflag |= PARENB | PARODD;
  if (settings.parity == 2) control.cflag |= PARENB;
  // With parity on, a character that fails it is dropped rather than passed on as a zero
  // byte, so the frame comes up short and its check fails instead of reading a wrong value.
  control.iflag = settings.parity != 0 ? (INPCK | IGNPAR) : 0;
  control.speed = static_cast<uint32_t>(settings.baud_rate);
  return control;
}

int BitsPerCharacter(const SerialLineSettings& settings) {
  // 8 data bits, no parity, 1 stop bit give 1+8+0+1 = 10; 7 data bits, even parity, 2 stop bits
  // give 1+7+1+2 = 11.
  return 1 + settings.data_bits + (settings.parity != 0 ? 1 : 0) + settings.stop_bits;
}

std::string ComPortName(int number) {
  // 9 gives "COM9" and 10 gives "\\.\COM10".
  return (number <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(number);
}

int ComPortNumber(std::string_view port_name) {
  // For "\\.\COM12", "COM" is found at 4, reading starts at 7 and yields 12. Without "COM", "X"
  // starts at its end and yields 0.
  const std::size_t com = port_name.find("COM");
  std::size_t i =
      com == std::string_view::npos ? std::min<std::size_t>(2, port_name.size()) : com + 3;
  while (i < port_name.size() && std::strchr(" \t\n\v\f\r", port_name[i]) != nullptr) ++i;
  bool negative = false;
  if (i < port_name.size() && (port_name[i] == '+' || port_name[i] == '-')) {
    negative = port_name[i] == '-';
    ++i;
  }
  long long number = 0;
  for (; i < port_name.size() && port_name[i] >= '0' && port_name[i] <= '9'; ++i) {
    // Clamping at INT_MAX keeps long digit runs from overflowing, so negating the result stays
    // within int.
    number = std::min<long long>(number * 10 + (port_name[i] - '0'), INT_MAX);
  }
  return static_cast<int>(negative ? -number : number);
}

std::optional<std::string> SerialDevicePath(const std::string& port_name) {
  std::string name = Lower(port_name);
  if (name.starts_with("\\\\.\\")) name.erase(0, 4);
  // "COM" alone and names with more than five digits are rejected. A leading zero is allowed here,
  // so "COM03" looks for the link "com3".
  if (!name.starts_with("com") || name.size() == 3 || name.size() > 8) return std::nullopt;
  if (!std::all_of(name.begin() + 3, name.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  // ComPortNumber searches for upper-case "COM", hence Upper. "COM0" gives 0 and is refused.
  const int number = ComPortNumber(Upper(name));
  if (number < 1) return std::nullopt;
  const std::string link = "com" + std::to_string(number);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(DosDevicesFolder(), error)) {
    // Returns the path of the link itself, matched in any case, not the link's target.
    if (Lower(entry.path().filename().string()) == link) return entry.path().string();
  }
  // COM1 falls back to /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(number - 1);
}

SerialOpenResult SerialPort::Open(const std::string& device_path,
                                  const SerialLineSettings& settings) {
  // Drops any earlier descriptor first, so a failed Open leaves no descriptor held.
  fd_ = UniqueFd();
  const std::optional<LineControl> control = LineControlFor(settings);
  if (!control) return SerialOpenResult::kBadSettings;
  // O_NONBLOCK keeps open from waiting on modem lines, and O_NOCTTY keeps the tty from becoming
  // the controlling terminal.
  const int fd = ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return (errno == EBUSY || errno == EACCES || errno == EPERM) ? SerialOpenResult::kInUse
                                                                 : SerialOpenResult::kOpenFailed;
  }
  // The descriptor passes to fd_ only on success; on every other result it is closed here.
  const SerialOpenResult result = Configure(fd, *control);
  if (result == SerialOpenResult::kOpened) {
    fd_ = UniqueFd(fd);
  } else {
    ::close(fd);
  }
  return result;
}

SerialOpenResult SerialPort::Configure(int fd, const LineControl& control) {
  if (::isatty(fd) == 0) return SerialOpenResult::kOpenFailed;
  // A nonblocking exclusive flock fails with EWOULDBLOCK while another process holds the lock,
  // which is reported as kInUse.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? SerialOpenResult::kInUse : SerialOpenResult::kOpenFailed;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return SerialOpenResult::kOpenFailed;
  termios2 tio{};
  // Reading the current state first keeps the line discipline and the unset c_cc entries as they
  // were.
  if (::ioctl(fd, TCGETS2, &tio) != 0) return SerialOpenResult::kOpenFailed;
  tio.c_iflag = control.iflag;
  tio.c_oflag = control.oflag;
  tio.c_cflag = control.cflag;
  tio.c_lflag = control.lflag;
  tio.c_ispeed = control.speed;
  tio.c_ospeed = control.speed;
  // Reads never block in the driver: readiness comes from poll().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    return errno == EINVAL ? SerialOpenResult::kBadSettings : SerialOpenResult::kOpenFailed;
  }
  // The driver may quietly keep what it cannot do; read back so a refused setting is seen.
  termios2 applied{};
  if (::ioctl(fd, TCGETS2, &applied) != 0) return SerialOpenResult::kOpenFailed;
  // Only size, stop and parity bits are compared; the speed is not checked.
  if ((applied.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD)) !=
      (control.cflag & (CSIZE | CSTOPB | PARENB | PARODD))) {
    return SerialOpenResult::kBadSettings;
  }
  ::ioctl(fd, TCFLSH, TCIFLUSH);
  return SerialOpenResult::kOpened;
}

// The descriptor stays open here, so another thread's poll on it keeps a valid fd.
void SerialPort::Release() {
  const int fd = fd_.get();
  if (fd < 0) return;
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
}

}  // namespace platform
