// The Ombrisk driver's virtual COM map (.vct): which COM port numbers stand for a device
// at a TCP address and port, and the registry value from which its path is derived. The
// driver and the window read them; `rtconf map` shows and writes them with the same code.
#ifndef CONFIG_COM2TCP_CONF_H_
#define CONFIG_COM2TCP_CONF_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CCom2TcpConf {
 public:
  static constexpr int kEntries = 255;
  // The Ombrisk driver's key of the local machine and its value naming its configuration.
  static constexpr const char* kRegistryKey = "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk";
  static constexpr const char* kConfigPathValue = "ConfigPath";
  // The readers' buffer for ConfigPath: the text and its terminating zero.
  static constexpr std::size_t kConfigPathBytes = 255;

  // The value ConfigPath as the readers take it, whatever its registry type: its text up to
  // the first zero; nullopt when the key or the value is missing or it does not fit the
  // readers' buffer.
  static std::optional<std::string> ReadConfigPath();
  // Sets ConfigPath in the registry file, keeping every other line of it. Throws
  // std::runtime_error (platform::RegistryFileError, platform::FileError) with the cause,
  // also for a path longer than the readers' buffer holds.
  static void WriteConfigPath(std::string_view config_path);
  // The map file of an Ombrisk configuration path: the path up to its first dot (also a
  // dot in a folder name; all of it when it holds none) followed by ".vct".
  static std::string MapFilePathFor(std::string_view config_path);

  // Reads the header and all 255 entries from the file. False when the path is empty, the
  // file cannot be opened, or it ends before the last field of entry 255; the fields read
  // before the failure keep their new values.
  bool ReadMap(const std::string& path);
  // Writes the header and all 255 entries in the layout ReadMap reads, replacing the file
  // atomically. Throws platform::FileError.
  void WriteMap(const std::string& path) const;

  // Header and the three further columns are read past and not used by this system.
  int32_t FirstHeaderValue = 0;
  int32_t SecondHeaderValue = 0;
  std::array<int32_t, kEntries> ComNumber{};
  std::array<int32_t, kEntries> TcpPort{};
  std::array<std::string, kEntries> TcpAddress = DefaultAddresses();
  std::array<std::array<int32_t, kEntries>, 3> FurtherIntegers{};
  std::array<std::array<std::string, kEntries>, 3> FurtherTexts;

 private:
  static std::array<std::string, kEntries> DefaultAddresses();
};

#endif  // CONFIG_COM2TCP_CONF_H_
