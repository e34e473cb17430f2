// The configuration record: 1000 command rows and the global settings of one driver
// instance, shared by the driver and the configuration program.
#ifndef CONFIG_MODBUS_CONF_H_
#define CONFIG_MODBUS_CONF_H_

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/protocol_kind.h"

// One configured command. A row is in use exactly when DatabasePoint > 0.
struct MOD_COMMAND {
  std::string Address;        // TCP: dotted IPv4 address; serial: slave address as decimal text
  int32_t SlaveID = 0;        // Modbus TCP unit identifier
  int32_t Function = 0;       // FunctionKind 0..13; -1 in a filler record
  int32_t Count = 0;          // values moved (scaled by the kind's count factor in the driver)
  int32_t DatabasePoint = 0;  // first point of the block
  int32_t FailPoint = 0;      // point that signals a failure of this command
  int32_t FloatType = 0;      // byte order code 0..7 (kind 7 only)
  int32_t RegisterIsHex = 0;  // 1 when Register is hexadecimal text
  std::string Register;       // first register or coil as typed, e.g. "40" or "1AH"

  bool InUse() const { return DatabasePoint > 0; }
  bool operator==(const MOD_COMMAND&) const = default;

  static MOD_COMMAND ResetRecord();   // "0", 1, 0, 0, 0, 0, 0, 0, "0"
  static MOD_COMMAND FillerRecord();  // "-1", 1, -1, -1, 0, 0, 0, 0, "-1"
};

// A configuration file that cannot be opened, read or written. what() names the file
// and the cause.
class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TCP port of Modbus TCP devices unless a configuration names another; every reader of
// an older (RT2) configuration and of a legacy text file uses it.
inline constexpr int32_t kDefaultNetworkPort = 502;

// The settings of a new configuration: what File -> New in the configuration program shows
// in its fields, and what the JSON form takes for a setting it leaves out.
struct NewConfigurationSettings {
  int32_t Protocol = kProtocolRtu;
  int32_t ComPort = 1;
  int32_t BaudIndex = 3;      // 9600
  int32_t DataBitsIndex = 1;  // 8
  int32_t StopBitsIndex = 0;  // 1
  int32_t ParityIndex = 0;    // None
  int32_t ScanInterval = 0;   // ms
  int32_t FailPoint = 0;
  int32_t ScanPeriodPoint = 0;
  int32_t SignalEOS = 0;
  int32_t ConfigVersion = 0;
  int32_t NetworkPort = kDefaultNetworkPort;
};
constexpr NewConfigurationSettings NewSettings() {
  return {};
}

class MODBUSConf {
 public:
  static constexpr int kCommandRows = 1000;
  static constexpr int32_t kCurrentFormat = 2;

  MODBUSConf();  // the Reset state

  void Reset();
  // The New settings over the current ones; the commands and IPAddress stay.
  void TakeSettings(const NewConfigurationSettings& settings);
  // Writes the RT3 variant (format 2), or RT2 when the upper-cased path contains ".RT2".
  // Nothing is written for an empty path. The old file stays intact when writing fails.
  void Save(const std::string& path);
  // Fills the record from the file; an empty path does nothing. A file that ends early
  // throws, leaving what was read before the cut in the record.
  void Load(const std::string& path);
  // True for an RT2 path, or when the first int32 of an RT3 file is negative or above 2.
  bool IsUnversioned(const std::string& path) const;

  // Load and Save without the file: the path only picks the variant and names errors.
  // LoadFromBytes does what Load does with the file's bytes (Unversioned included).
  void LoadFromBytes(std::span<const uint8_t> bytes, const std::string& path);
  std::vector<uint8_t> SaveToBytes(bool rt2) const;

  std::array<MOD_COMMAND, kCommandRows> Commands;
  int32_t ComPort = 0;
  int32_t ScanInterval = 0;  // ms
  int32_t BaudIndex = 0;
  int32_t FailPoint = 0;
  int32_t ConfigVersion = 0;
  int32_t DataBitsIndex = 0;
  int32_t StopBitsIndex = 0;
  int32_t ParityIndex = 0;
  int32_t ScanPeriodPoint = 0;
  int32_t SignalEOS = 0;
  std::string IPAddress;
  int32_t Protocol = kProtocolTcp;  // a ProtocolKind
  int32_t NetworkPort = kDefaultNetworkPort;
  int32_t FormatVersion = 0;
  bool Unversioned = false;
};

// Where a path names an older (RT2) configuration: the position of ".RT2" in it, letters
// compared without case, or npos. The rules below and the driver's choice of format read it.
std::size_t Rt2MarkPosition(std::string_view path);
// The file variant: RT2 when ".RT2" stands anywhere in the path, a folder name included.
bool PathSelectsRt2(std::string_view path);
// The window's RT2 flag: ".RT2" after the path's first character.
bool PathShowsRt2Flag(std::string_view path);

#endif  // CONFIG_MODBUS_CONF_H_
