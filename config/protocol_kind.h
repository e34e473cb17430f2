// The protocols a configuration names by number in its Protocol field; the files, the
// window and the driver all hold these numbers.
#ifndef CONFIG_PROTOCOL_KIND_H_
#define CONFIG_PROTOCOL_KIND_H_

#include <cstdint>

enum ProtocolKind : int32_t { kProtocolTcp = 0, kProtocolRtu = 1, kProtocolAscii = 2 };

// Modbus RTU and ASCII run over a serial line; any other number is not serial.
constexpr bool IsSerialProtocol(int32_t protocol) {
  return protocol == kProtocolRtu || protocol == kProtocolAscii;
}

#endif  // CONFIG_PROTOCOL_KIND_H_
