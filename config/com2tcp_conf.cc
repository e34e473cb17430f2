/*
 * Reads and writes the virtual COM map file and the registry value its path comes from.
 * ReadConfigPath and WriteConfigPath keep ConfigPath within the readers' buffer, and
 * MapFilePathFor derives the map file name from it. ReadMap and WriteMap walk the same field order
 * through ArchiveReader and ArchiveWriter: two header integers, then for each entry its COM
 * number, TCP port, address, three further integers and three further texts.
 */
#include "config/com2tcp_conf.h"

#include <vector>

#include "config/archive.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"

std::array<std::string, CCom2TcpConf::kEntries> CCom2TcpConf::DefaultAddresses() {
  std::array<std::string, kEntries> addresses;
  addresses.fill("0.0.0.0");
  return addresses;
}

std::optional<std::string> CCom2TcpConf::ReadConfigPath() {
  const auto key = platform::OpenLocalMachineKey(kRegistryKey);
  if (!key) return std::nullopt;
  const auto value = key->ReadValue(kConfigPathValue);
  // Data longer than the buffer is refused; shorter data is cut at its first zero, which also
  // drops a terminating zero stored with the value.
  if (!value || value->data.size() > kConfigPathBytes) return std::nullopt;
  const std::string text(value->data.begin(), value->data.end());
  return text.substr(0, text.find('\0'));
}

void CCom2TcpConf::WriteConfigPath(std::string_view config_path) {
  // One byte stays reserved for the zero, so the longest path accepted is 254 bytes.
  if (config_path.size() + 1 > kConfigPathBytes) {
    throw platform::RegistryFileError(
        std::string(kConfigPathValue) + " of " + std::to_string(config_path.size()) +
        " bytes: the readers take at most " + std::to_string(kConfigPathBytes - 1));
  }
  platform::SetLocalMachineString(kRegistryKey, kConfigPathValue, config_path);
}

std::string CCom2TcpConf::MapFilePathFor(std::string_view config_path) {
  // find returns npos when there is no dot, and substr then keeps the whole path; "conf/a.b/x.cfg"
  // gives "conf/a.vct".
  return std::string(config_path.substr(0, config_path.find('.'))) + ".vct";
}

bool CCom2TcpConf::ReadMap(const std::string& path) {
  if (path.empty()) return false;
  std::vector<uint8_t> bytes;
  try {
    // A file that cannot be read returns false just like a short one, so callers see one failure
    // case.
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
      // The further columns are read inside each entry, in the order WriteMap writes them.
      for (auto& column : FurtherIntegers) column[i] = archive.ReadInt32();
      for (auto& column : FurtherTexts) column[i] = archive.ReadText();
    }
  } catch (const ArchiveEof&) {
    return false;
  }
  return true;
}

void CCom2TcpConf::WriteMap(const std::string& path) const {
  ArchiveWriter archive;
  archive.WriteInt32(FirstHeaderValue);
  archive.WriteInt32(SecondHeaderValue);
  for (int i = 0; i < kEntries; ++i) {
    archive.WriteInt32(ComNumber[i]);
    archive.WriteInt32(TcpPort[i]);
    archive.WriteText(TcpAddress[i]);
    for (const auto& column : FurtherIntegers) archive.WriteInt32(column[i]);
    for (const auto& column : FurtherTexts) archive.WriteText(column[i]);
  }
  platform::ReplaceFile(path, archive.Bytes());
}
