// The lookup of a serial port name in the Ombrisk driver's virtual COM map: the registry
// value ConfigPath names the map file, which is read afresh for every lookup.
#ifndef CONFIG_VIRTUAL_COM_LOOKUP_H_
#define CONFIG_VIRTUAL_COM_LOOKUP_H_

#include <array>
#include <functional>
#include <string>

#include "config/com2tcp_conf.h"

class VirtualComLookup {
 public:
  // `post` hands an operator's message on (the database's system messages).
  explicit VirtualComLookup(std::function<void(const std::string&)> post);

  // Reads the registry value into RegistryConfigPath; false when the key or the value is
  // missing or does not fit.
  bool ReadVirtualComRegistry();
  // Reads the registry value and the map it names; posts a failure when it differs from
  // the last one posted, and a line when the map is read again after failures.
  bool LoadVirtualComMap();
  // The device behind a port name (COM5, \\.\COM5): address receives at most 19
  // characters and a zero. False, leaving both untouched, when the map names no such port.
  bool FindVirtualCom(const std::string& port_name, char (&address)[20], int& tcp_port);

  CCom2TcpConf VirtualComMap;
  std::array<char, 255> RegistryConfigPath{};
  std::string MapFilePath;

 private:
  // An empty failure is a map read well.
  void ReportMapResult(const std::string& failure);

  std::function<void(const std::string&)> post_;
  // The present failure and how many lookups in a row have failed.
  std::string map_failure_;
  int map_failures_ = 0;
};

using VirtualComLookupFunction =
    std::function<bool(const std::string& port_name, char (&address)[20], int& tcp_port)>;
// FindVirtualCom of a lookup of its own, which lives as long as the function: what a
// program hands its engine.
VirtualComLookupFunction VirtualComLookupFor(std::function<void(const std::string&)> post);

#endif  // CONFIG_VIRTUAL_COM_LOOKUP_H_
