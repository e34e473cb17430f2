// The plug-in's exports and its process-wide objects, constructed when the host loads
// the library and destroyed when it unloads it.
#include "driver/app.h"
#include "driver/driver.h"
#include "mbmaster/mbus_trace.h"

namespace {

driver::CModbusApp theApp;
ModbusMainProtocol theProtocol(driver::DriverEngineServices());
driver::ModbusDriver theDriver(theProtocol, theApp.Options());

}  // namespace

extern "C" __attribute__((visibility("default"))) int PPMain(int /*host_value*/,
                                                             const char* config_name) {
  return theDriver.Main(config_name != nullptr ? config_name : "");
}

extern "C" __attribute__((visibility("default"))) int AbortProc(void) {
  return theDriver.Abort();
}

extern "C" __attribute__((visibility("default"))) void StopProc(void) {
  theDriver.Stop();
}

// The host's start and stop lines: 0 once the configuration is read, -1 before.
extern "C" __attribute__((visibility("default"))) int FactsProc(int* commands, int* devices,
                                                                unsigned long long* scans) {
  const driver::ModbusDriver::RunFacts facts = theDriver.Facts();
  if (commands != nullptr) *commands = facts.commands;
  if (devices != nullptr) *devices = facts.devices;
  if (scans != nullptr) *scans = facts.scans;
  return facts.commands < 0 ? -1 : 0;
}

// Switches the frame trace on or off: 1 on, 0 off, -1 when there is none (no BRUMET_TRACE).
extern "C" __attribute__((visibility("default"))) int TraceProc(void) {
  return mbus::FrameTrace::Switch();
}
