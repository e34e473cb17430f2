// The plug-in's application object: what the driver reads when the library is loaded.
#ifndef DRIVER_APP_H_
#define DRIVER_APP_H_

#include <cstdint>

#include "driver/dead_device_backoff.h"
#include "protocol/modbus_main_protocol.h"

namespace driver {

class CModbusApp {
 public:
  CModbusApp();
  // Suppresses only the communication-failure message of the scan cycle.
  bool NoSysMessage() const { return no_sys_message_; }
  // Modbus TCP reads every device at once.
  bool ConcurrentDevices() const { return concurrent_devices_; }
  BackoffSettings Backoff() const { return backoff_; }

 private:
  bool no_sys_message_ = false;
  bool concurrent_devices_ = false;
  BackoffSettings backoff_;
};

// A value of the driver's registry key read as a 4-byte number; 0 when the key, the value
// or the registry file is missing, or the value is longer than 4 bytes.
uint32_t ReadDriverDword(const char* name);
// NoSysMessage is not 0.
bool ReadNoSysMessageFlag();
// BackoffAfterFailures and BackoffEvery; a missing value reads as 0.
BackoffSettings ReadBackoffSettings();

// What the driver hands its engine: virtual COM map failures go to the system messages, and
// the pause between attempts is the database's wait.
EngineServices DriverEngineServices();

}  // namespace driver

#endif  // DRIVER_APP_H_
