// The abort entry: ends the driver's connections; the scan cycle re-opens them after the
// reads and writes that fail on them. The stop entry: ends the scan loop soon.
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"

namespace driver {

int ModbusDriver::Abort() {
  // The channels stay in their slots, only their connections or ports end: the scan thread
  // holds their handles, and a slot freed under it could be given to another device by the
  // next open, so that a handle named the wrong device. The scan thread closes and re-opens
  // them itself.
  if (abort_protocol_.load() == kProtocolTcp) {
    engine_.DisconnectAllTcp();
  } else {
    engine_.Disconnect(serial_handle_);
  }
  return AcknowledgeAbort();
}

void ModbusDriver::Stop() {
  engine_.Stop();
}

}  // namespace driver
