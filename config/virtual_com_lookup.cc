/*
 * Finds the TCP address and port that a virtual COM port maps to. The registry gives a
 * configuration path, and the map file is derived from it. Every FindVirtualCom call re-reads the
 * registry value and the map file, so changes apply on the next serial open. ReportMapResult posts
 * each new failure once, and posts one message when reading works again. VirtualComLookupFor wraps
 * one shared lookup in a callable, so that failure state lasts as long as any copy of it.
 */
#include "config/virtual_com_lookup.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/registry.h"
#include "platform/serial_port.h"

namespace {

constexpr const char* kOmbriskKey = CCom2TcpConf::kRegistryKey;

}  // namespace

VirtualComLookup::VirtualComLookup(std::function<void(const std::string&)> post)
    : post_(std::move(post)) {}

bool VirtualComLookup::ReadVirtualComRegistry() {
  // Zeroed first so that the copied path ends in a zero for strnlen, and a failed read leaves the
  // path empty.
  RegistryConfigPath.fill(0);
  const auto config_path = CCom2TcpConf::ReadConfigPath();
  if (!config_path) return false;
  std::copy(config_path->begin(), config_path->end(), RegistryConfigPath.begin());
  return true;
}

void VirtualComLookup::ReportMapResult(const std::string& failure) {
  // The lookup runs on every serial open; an operator needs each failure once.
  if (failure.empty()) {
    if (map_failures_ > 0) {
      post_("Virtual COM to TCP: map file " + MapFilePath + " read again after " +
            std::to_string(map_failures_) + " failures");
    }
    map_failures_ = 0;
    map_failure_.clear();
    return;
  }
  ++map_failures_;
  // A repeated failure is counted but not posted again. A different failure is posted and becomes
  // the one remembered.
  if (failure == map_failure_) return;
  map_failure_ = failure;
  post_(failure);
}

bool VirtualComLookup::LoadVirtualComMap() {
  std::string failure;
  if (!ReadVirtualComRegistry()) {
    failure = std::string("Virtual COM to TCP: Registry key missing (value ConfigPath of ") +
              kOmbriskKey + " in " + platform::RegistryFilePath() + ")";
  } else {
    const std::string config_path(RegistryConfigPath.data(),
                                  strnlen(RegistryConfigPath.data(), RegistryConfigPath.size()));
    MapFilePath = CCom2TcpConf::MapFilePathFor(config_path);
    std::error_code error;
    // The error_code form does not throw. When the file is simply absent, the cause is spelled as
    // no-such-file.
    if (!std::filesystem::exists(MapFilePath, error)) {
      const std::string cause =
          error ? error.message()
                : std::make_error_code(std::errc::no_such_file_or_directory).message();
      failure = "Virtual COM to TCP: Err opening config file (" + MapFilePath + ": " + cause + ")";
    } else if (!VirtualComMap.ReadMap(MapFilePath)) {
      failure = "Virtual COM to TCP: Error reading file (" + MapFilePath + ")";
    }
  }
  ReportMapResult(failure);
  return failure.empty();
}

bool VirtualComLookup::FindVirtualCom(const std::string& port_name, char (&address)[20],
                                      int& tcp_port) {
  if (!LoadVirtualComMap()) return false;
  const int com_number = platform::ComPortNumber(port_name);
  bool found = false;
  // Entries count from the first up to the first one without a COM number; when several
  // name the port, the last of them wins.
  for (int i = 0; i < CCom2TcpConf::kEntries && VirtualComMap.ComNumber[i] >= 1; ++i) {
    if (VirtualComMap.ComNumber[i] != com_number) continue;
    const std::string& text = VirtualComMap.TcpAddress[i];
    // The output holds 19 characters; a longer text is no dotted IPv4 address and is
    // refused rather than cut or overrun.
    if (text.size() >= sizeof(address)) continue;
    // Copies the terminating zero too.
    std::memcpy(address, text.c_str(), text.size() + 1);
    tcp_port = VirtualComMap.TcpPort[i];
    found = true;
  }
  return found;
}

VirtualComLookupFunction VirtualComLookupFor(std::function<void(const std::string&)> post) {
  // A shared_ptr, so every copy of the returned function uses the same lookup and its failure
  // count.
  auto lookup = std::make_shared<VirtualComLookup>(std::move(post));
  return [lookup](const std::string& port_name, char(&address)[20], int& tcp_port) {
    return lookup->FindVirtualCom(port_name, address, tcp_port);
  };
}
