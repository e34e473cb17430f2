// Read-only registry of the local machine, kept as a Windows ".reg" export text file
// (regedit's "Windows Registry Editor Version 5.00" in UTF-16LE or UTF-8, or "REGEDIT4").
// The file is named by TREVALO_REGISTRY, default /etc/trevalo/registry.reg, and is read
// afresh on every open, so an edited file takes effect at the next open.
#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Registry value types as Windows numbers them.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegString = 1,
  kRegExpandString = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiString = 7,
};

// A value as a Windows ANSI query hands it over: dwords as 4 little-endian bytes, texts
// in the system code page (UTF-8) with their terminating zero. The size of data is the
// size a caller's buffer must have.
struct RegistryValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

class RegistryKey {
 public:
  // Value names are matched case-insensitively; "" is the key's default value ("@").
  std::optional<RegistryValue> ReadValue(std::string_view name) const;
  // A dword value; nullopt for a missing value or one of another type.
  std::optional<uint32_t> ReadDword(std::string_view name) const;
  // A text value (plain or expandable) without its terminating zero.
  std::optional<std::string> ReadString(std::string_view name) const;

  void SetValue(std::string_view name, RegistryValue value);
  void DeleteValue(std::string_view name);

 private:
  std::map<std::string, RegistryValue> values_;  // by lower-case name
};

// The file is not a registry export (no header, or a broken UTF-16 text).
class RegistryFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key at key_path (below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\Qelvian") in the export
// text; nullopt when the text does not hold it. Throws RegistryFileError.
std::optional<RegistryKey> FindLocalMachineKey(std::span<const uint8_t> export_text,
                                               std::string_view key_path);

// TREVALO_REGISTRY, or the default path when it is unset or empty.
std::string RegistryFilePath();

// Sets the text value `name` of the local machine key `key_path` in the registry file and
// keeps every other line as it was: the value's line in the key (the last one, which is the
// one that counts) is replaced, or the value is added at the end of the key's last section,
// or the key is added at the end of the file. The file keeps its encoding (UTF-16LE with a
// byte-order mark, or UTF-8) and its line ends; a missing file is made as a version 5
// export. The file is replaced atomically (ReplaceFile). Throws RegistryFileError when the
// file is not a registry export or the text cannot be a registry text (a line break or a
// zero in it), FileError when it cannot be read or written.
void SetLocalMachineString(std::string_view key_path, std::string_view name, std::string_view text);

// Opens a key of the local machine for reading. A missing file is a missing key; a file
// that is not a registry export is reported on standard error and also counts as missing.
std::optional<RegistryKey> OpenLocalMachineKey(std::string_view key_path);

}  // namespace platform

#endif  // PLATFORM_REGISTRY_H_
