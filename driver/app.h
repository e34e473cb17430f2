// The plug-in's application object: what the driver reads when the library is loaded.
#ifndef DRIVER_APP_H_
#define DRIVER_APP_H_

#include "driver/options.h"
#include "protocol/modbus_main_protocol.h"

namespace driver {

class CModbusApp {
 public:
  CModbusApp() : options_(ReadDriverOptions()) {}
  const DriverOptions& Options() const { return options_; }

 private:
  DriverOptions options_;
};

// What the driver hands its engine: virtual COM map failures go to the system messages, and
// the pause between attempts is the database's wait.
EngineServices DriverEngineServices();

}  // namespace driver

#endif  // DRIVER_APP_H_
