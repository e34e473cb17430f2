// The Ombrisk driver's virtual COM map (.vct): which COM port numbers stand for a device
// at a TCP address and port. Written by the Ombrisk configuration; this system only reads.
#ifndef CONFIG_COM2TCP_CONF_H_
#define CONFIG_COM2TCP_CONF_H_

#include <array>
#include <cstdint>
#include <string>

class CCom2TcpConf {
 public:
  static constexpr int kEntries = 255;

  // Reads the header and all 255 entries from the file. False when the path is empty, the
  // file cannot be opened, or it ends before the last field of entry 255; the fields read
  // before the failure keep their new values.
  bool ReadMap(const std::string& path);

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
