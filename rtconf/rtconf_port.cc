// rtconf port: which serial device each COM port number opens, as links in the dosdevices
// folder.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/serial_port.h"
#include "rtconf/rtconf.h"

namespace rtconf {
namespace {

// What a COM port's path leads to, in words: "character device", "missing" or the kind of
// file that no serial port is.
std::string PortTargetKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "missing" : "cannot be read: " + std::string(std::strerror(errno));
  }
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISDIR(st.st_mode)) return "a folder, not a character device";
  if (S_ISREG(st.st_mode)) return "a regular file, not a character device";
  return "not a character device";
}

// Each linked COM port with its path and what is there now.
int PortShow(bool json) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const platform::ComPortLink& link : platform::ComPortLinks()) {
    if (json) {
      struct stat st {};
      const bool exists = ::stat(link.target.c_str(), &st) == 0;
      ports.push_back({{"com", link.number},
                       {"path", link.target},
                       {"exists", exists},
                       {"character_device", exists && S_ISCHR(st.st_mode)}});
    } else {
      std::cout << "COM" << link.number << " -> " << link.target << " ("
                << PortTargetKind(link.target) << ")\n";
    }
  }
  if (json) std::cout << ports.dump() << "\n";
  return 0;
}

// Links COM port `number` to `path` as given: a /dev/serial/by-id/ name is kept, not
// resolved, so the link follows the adapter across replugs. A path that is no character
// device now is linked with a warning, as an adapter may be unplugged while it is mapped.
int PortLink(int number, const std::string& path) {
  if (path.empty()) throw UsageFailure("an empty path names no port");
  // The driver runs in a folder of its own: a relative path would name another file there.
  const std::string target =
      path.front() == '/' ? path : std::filesystem::absolute(path).lexically_normal().string();
  try {
    platform::LinkComPort(number, target);
  } catch (const std::invalid_argument& e) {
    throw UsageFailure(e.what());
  } catch (const platform::FileError& e) {
    throw Failure(std::string(e.what()) + ": nothing changed");
  }
  const std::string kind = PortTargetKind(target);
  if (kind != "character device") {
    std::cerr << "rtconf: warning: COM" << number << " -> " << target << ": " << kind
              << "; the driver opens serial ports only\n";
  }
  return 0;
}

int PortUnlink(int number) {
  try {
    if (!platform::UnlinkComPort(number)) {
      throw Failure("COM" + std::to_string(number) + ": no link in " +
                    platform::DosDevicesFolder() + ": nothing removed");
    }
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  return 0;
}

}  // namespace

void AddPortCommand(CLI::App& app, Arguments& args) {
  auto* port = app.add_subcommand(
      "port", "Show or set which serial device each COM port number opens (dosdevices links)");
  port->require_subcommand(1);
  auto* port_show = port->add_subcommand(
      "show",
      "Print each linked COM port, its device path and whether a character device is there");
  port_show->add_flag("--json", args.json_output,
                      "Print a JSON array of {\"com\", \"path\", \"exists\", "
                      "\"character_device\"}");
  port_show->callback([&args] { args.action = [&args] { return PortShow(args.json_output); }; });
  auto* port_link = port->add_subcommand(
      "link", "Link COM port NUMBER to the device PATH, kept as given (not resolved)");
  port_link->add_option("NUMBER", args.com_number, "COM port number, 1 up")->required();
  port_link
      ->add_option("PATH", args.other_path,
                   "Serial device, best a /dev/serial/by-id/ name, which stays the same "
                   "when the adapter is plugged in again")
      ->required();
  port_link->callback(
      [&args] { args.action = [&args] { return PortLink(args.com_number, args.other_path); }; });
  auto* port_unlink = port->add_subcommand("unlink", "Remove COM port NUMBER's link");
  port_unlink->add_option("NUMBER", args.com_number, "COM port number")->required();
  port_unlink->callback([&args] { args.action = [&args] { return PortUnlink(args.com_number); }; });
}

}  // namespace rtconf
