// The abort entry: ends the driver's connections; the scan cycle re-opens them after the
// reads and writes that fail on them. The stop entry: ends the scan loop soon.
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"

namespace driver {

int ModbusDriver::Abort() {
  // The channels stay in their slots, only their connections or ports end: the scan thread
  // holds them and closes and re-opens them itself. The engine holds only this driver's
  // channels, so ending every one of them ends the serial channel, wherever a virtual
  // port put it.
  if (abort_protocol_.load() == kProtocolTcp) {
    engine_.DisconnectAllTcp();
  } else {
    engine_.DisconnectAll();
  }
  return AcknowledgeAbort();
}

void ModbusDriver::Stop() {
  engine_.Stop();
}

}  // namespace driver
