// The abort entry: closes the driver's channels; the scan cycle re-opens them after the
// reads that fail on them.
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"

namespace driver {

int ModbusDriver::Abort() {
  // The engine closes a channel under a transfer in progress by ending its connection;
  // that transfer fails and the channel is freed once it lets go of it.
  switch (abort_protocol_.load()) {
    case kProtocolTcp:
      engine_.CloseAllTcp();
      break;
    case kProtocolAscii:
      engine_.CloseSerial(serial_handle_);
      break;
    default:
      engine_.CloseRtu(serial_handle_);
      break;
  }
  return AcknowledgeAbort();
}

}  // namespace driver
