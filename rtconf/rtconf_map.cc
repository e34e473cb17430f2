// rtconf map: the virtual COM map (RTU over TCP) that the registry points to.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "config/com2tcp_conf.h"
#include "config/com2tcp_json.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "rtconf/rtconf.h"

namespace rtconf {
namespace {

std::string RegistryKeyMissing() {
  return std::string("Virtual COM to TCP: Registry key missing (value ") +
         CCom2TcpConf::kConfigPathValue + " of " + CCom2TcpConf::kRegistryKey + " in " +
         platform::RegistryFilePath() + ")";
}

// The map the lookup of a serial open reads, with its failures in the lookup's words.
int MapShow() {
  const auto config_path = CCom2TcpConf::ReadConfigPath();
  if (!config_path) throw Failure(RegistryKeyMissing());
  const std::string map_path = CCom2TcpConf::MapFilePathFor(*config_path);
  std::error_code error;
  if (!std::filesystem::exists(map_path, error)) {
    throw Failure("Virtual COM to TCP: Err opening config file (" + map_path + ": " +
                  (error ? error.message() : "No such file or directory") + ")");
  }
  CCom2TcpConf map;
  if (!map.ReadMap(map_path)) {
    throw Failure("Virtual COM to TCP: Error reading file (" + map_path + ")");
  }
  std::cout << MapEntriesToJsonText(map);
  return 0;
}

// Writes the entries read from standard input into the map file derived from
// `config_path`, or from the registry's value when it is empty, and then points the
// registry at it. The header and the further columns of an existing map are kept, so a map
// that cannot be read is not overwritten.
int MapWrite(const std::string& config_path_argument) {
  std::string config_path = config_path_argument;
  if (config_path.empty()) {
    const auto registered = CCom2TcpConf::ReadConfigPath();
    if (!registered || registered->empty()) {
      throw Failure(RegistryKeyMissing() +
                    ": name the Ombrisk configuration path: rtconf map write CONFIG_PATH");
    }
    config_path = *registered;
  } else {
    // The driver runs in a folder of its own: a relative path would name another file there.
    config_path = std::filesystem::absolute(config_path).lexically_normal().string();
  }
  const bool set_registry = CCom2TcpConf::ReadConfigPath() != config_path;
  const std::string registry_path = platform::RegistryFilePath();
  std::error_code error;
  if (set_registry && std::filesystem::exists(registry_path, error)) {
    // A registry file that cannot take the value is found before the map is written.
    try {
      platform::FindLocalMachineKey(platform::ReadWholeFile(registry_path),
                                    CCom2TcpConf::kRegistryKey);
    } catch (const std::runtime_error& e) {
      throw Failure(registry_path + ": " + e.what() + ": nothing written");
    }
  }
  const std::string map_path = CCom2TcpConf::MapFilePathFor(config_path);
  if (config_path.find('.') < config_path.rfind('/')) {
    std::cerr << "rtconf: the map file is " << map_path
              << ": the path is cut at its first dot, which is in a folder name\n";
  }
  CCom2TcpConf map;
  if (std::filesystem::exists(map_path, error) && !map.ReadMap(map_path)) {
    throw Failure("Virtual COM to TCP: Error reading file (" + map_path +
                  "): not overwritten, as its other columns would be lost; move it away to "
                  "write a new map");
  }
  try {
    MapEntriesFromJsonText(ReadText("-"), map);
  } catch (const MapJsonError& e) {
    throw Failure("standard input: " + std::string(e.what()));
  }
  // The map and the registry value change together: the map's old bytes are kept, so that a
  // registry file that refuses the value gets the map put back as it was.
  std::optional<std::vector<uint8_t>> old_map;
  try {
    if (std::filesystem::exists(map_path, error)) old_map = platform::ReadWholeFile(map_path);
    map.WriteMap(map_path);
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  if (!set_registry) return 0;
  try {
    CCom2TcpConf::WriteConfigPath(config_path);
  } catch (const std::runtime_error& e) {
    const std::string refused = registry_path + ": " + e.what();
    try {
      if (old_map) {
        platform::ReplaceFile(map_path, *old_map);
      } else if (::unlink(map_path.c_str()) != 0) {
        throw platform::FileError(map_path + ": cannot remove: " + std::strerror(errno));
      }
    } catch (const platform::FileError& undo) {
      throw Failure(refused + "; the map could not be put back: " + undo.what());
    }
    throw Failure(refused + ": nothing written");
  }
  return 0;
}

}  // namespace

void AddMapCommand(CLI::App& app, Arguments& args) {
  auto* map = app.add_subcommand("map", "Show or write the virtual COM map (RTU over TCP)");
  map->require_subcommand(1);
  auto* map_show = map->add_subcommand(
      "show", "Print the map the registry points to as JSON: entries of com, port, address");
  map_show->callback([&args] { args.action = [] { return MapShow(); }; });
  auto* map_write = map->add_subcommand(
      "write",
      "Write the map from the JSON entries read from standard input and point the registry at "
      "it");
  map_write->add_option("CONFIG_PATH", args.path,
                        "Ombrisk configuration path to set in the registry; the map is this "
                        "path up to its first dot plus .vct (default: the registry's value)");
  map_write->callback([&args] { args.action = [&args] { return MapWrite(args.path); }; });
}

}  // namespace rtconf
