/*
 * Decides which command entries claim database points and fills each entry's slave address for the
 * configured protocol.
 */
#include "driver/runtime.h"

#include <cstdlib>

#include "config/function_kind.h"

namespace driver {

bool ClaimsPoints(uint16_t code) {
  if (const FunctionKindInfo* kind = FindDriverCode(code)) return kind->claims_points;
  // Code 0 stays unused, so a code with no kind claims points only from 1 to 16; code 20 claims
  // none.
  return code > kCodeUnused && code < 17;
}

void TakeSlaveAddresses(int protocol, RuntimeCommandTable& commands) {
  const bool serial = IsSerialProtocol(protocol);
  for (RuntimeCommand& entry : commands) {
    entry.SlaveAddress = serial ? std::atoi(entry.Address.c_str()) : entry.SlaveID;
  }
}

}  // namespace driver
