// Reads registry export text (.reg, UTF-8 or UTF-16LE) and queries the driver's keys.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/registry.h"

// For each of the two keys, a read error ends the run with 0, and a missing key moves on to the
// next key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  for (const char* key : {"SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS",
                          "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk"}) {
    std::optional<platform::RegistryKey> found;
    try {
      found = platform::FindLocalMachineKey(std::span(data, size), key);
    } catch (const platform::RegistryFileError&) {
      return 0;
    }
    if (!found) continue;
    // The results are dropped. The reads only exercise value lookup for a DWORD, a string and an
    // empty name.
    found->ReadDword("NoSysMessage");
    found->ReadString("ConfigPath");
    found->ReadValue("");
  }
  return 0;
}
