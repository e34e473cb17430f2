// The plug-in's exports and its process-wide objects, constructed when the host loads
// the library and destroyed when it unloads it.
#include "driver/app.h"
#include "driver/driver.h"

namespace {

driver::CModbusApp theApp;
ModbusMainProtocol theProtocol(driver::DriverEngineServices());
driver::ModbusDriver theDriver(theProtocol, theApp.NoSysMessage());

}  // namespace

extern "C" __attribute__((visibility("default"))) int PPMain(int /*host_value*/,
                                                             const char* config_name) {
  theDriver.SetConcurrentDevices(theApp.ConcurrentDevices());
  theDriver.SetDeadDeviceBackoff(theApp.Backoff());
  return theDriver.Main(config_name != nullptr ? config_name : "");
}

extern "C" __attribute__((visibility("default"))) int AbortProc(void) {
  return theDriver.Abort();
}

extern "C" __attribute__((visibility("default"))) void StopProc(void) {
  theDriver.Stop();
}
