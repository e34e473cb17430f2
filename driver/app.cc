#include "driver/app.h"

#include <cstdint>
#include <optional>
#include <string>

#include "config/virtual_com_lookup.h"
#include "dbclient/vomrel_client.h"
#include "platform/registry.h"

namespace driver {

uint32_t ReadDriverDword(const char* name) {
  const std::optional<platform::RegistryKey> key =
      platform::OpenLocalMachineKey("SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS");
  if (!key) return 0;
  const std::optional<platform::RegistryValue> value = key->ReadValue(name);
  // Read into a zeroed 4-byte number whatever the value's type: a shorter value fills its
  // low bytes, a longer one does not fit and counts as absent.
  if (!value || value->data.size() > 4) return 0;
  uint32_t number = 0;
  for (std::size_t i = 0; i < value->data.size(); ++i) {
    number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
  }
  return number;
}

bool ReadNoSysMessageFlag() {
  return ReadDriverDword("NoSysMessage") != 0;
}

BackoffSettings ReadBackoffSettings() {
  return {.after_failures = ReadDriverDword("BackoffAfterFailures"),
          .every = ReadDriverDword("BackoffEvery")};
}

CModbusApp::CModbusApp()
    : no_sys_message_(ReadNoSysMessageFlag()),
      concurrent_devices_(ReadDriverDword("ConcurrentDevices") != 0),
      backoff_(ReadBackoffSettings()) {}

EngineServices DriverEngineServices() {
  return {.FindVirtualCom =
              VirtualComLookupFor([](const std::string& text) { PostSystemMessage(text.c_str()); }),
          .Pause = [](int ms) { WaitMilliseconds(ms); }};
}

}  // namespace driver
