#include "config/com2tcp_conf.h"

#include <vector>

#include "config/archive.h"
#include "platform/atomic_file.h"

std::array<std::string, CCom2TcpConf::kEntries> CCom2TcpConf::DefaultAddresses() {
  std::array<std::string, kEntries> addresses;
  addresses.fill("0.0.0.0");
  return addresses;
}

bool CCom2TcpConf::ReadMap(const std::string& path) {
  if (path.empty()) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes = platform::ReadWholeFile(path);
  } catch (const platform::FileError&) {
    return false;
  }
  ArchiveReader archive(bytes);
  try {
    FirstHeaderValue = archive.ReadInt32();
    SecondHeaderValue = archive.ReadInt32();
    for (int i = 0; i < kEntries; ++i) {
      ComNumber[i] = archive.ReadInt32();
      TcpPort[i] = archive.ReadInt32();
      TcpAddress[i] = archive.ReadText();
      for (auto& column : FurtherIntegers) column[i] = archive.ReadInt32();
      for (auto& column : FurtherTexts) column[i] = archive.ReadText();
    }
  } catch (const ArchiveEof&) {
    return false;
  }
  return true;
}
