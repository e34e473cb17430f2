// The driver's runtime data: settings, the positional command table and the text-write
// slots. One instance of each lives in the driver.
#ifndef DRIVER_RUNTIME_H_
#define DRIVER_RUNTIME_H_

#include <array>
#include <cstdint>
#include <string>

#include "config/protocol_kind.h"

namespace driver {

inline constexpr int kRuntimeEntries = 1000;

// Point statuses set when a point is claimed; both carry the owned bit 0x08.
inline constexpr int kClaimedForRead = 25;
inline constexpr int kClaimedForWrite = 13;

struct DriverSettings {
  int ComPort = 0;
  int BaudIndex = 0;  // 0..6: 1200 ... 38400, 62500 baud
  int DataBits = 0;
  int ParityIndex = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int StopBits = 0;
  int Protocol = kProtocolTcp;
  int NetworkPort = 0;
  unsigned ScanInterval = 0;  // ms
  int ScanPeriodPoint = 0;    // 0 or less: no cycle time is written
  int FailPoint = 0;          // global fail point; 0 = none
  bool SignalEOS = false;
};

// Runtime code 0 marks an unused entry; the others are the driver codes of the command
// kinds (config/function_kind.h), or any code a legacy text line names.
inline constexpr uint16_t kCodeUnused = 0;

struct RuntimeCommand {
  std::string Address;  // serial: slave address in decimal; TCP: dotted IPv4 address
  uint16_t Code = kCodeUnused;
  uint16_t StartRegister = 0;  // 1-based reference
  uint16_t Count = 0;          // bits or registers; two registers per float for code 17
  uint16_t FailPoint = 0;
  uint16_t FloatType = 0;
  uint16_t SlaveID = 0;
  uint16_t DatabasePoint = 0;
  // The unit every transfer of the entry addresses, taken at load: the serial slave address
  // read from Address, or SlaveID for Modbus TCP.
  int SlaveAddress = 0;
};

using RuntimeCommandTable = std::array<RuntimeCommand, kRuntimeEntries>;

// Sets SlaveAddress of every entry for the protocol: serial protocols read the Address text
// as the C library's atoi does (0 when it holds no number), Modbus TCP takes SlaveID.
void TakeSlaveAddresses(int protocol, RuntimeCommandTable& commands);

// Whether the entry's points are claimed at start-up: by its kind, and for codes that name
// no kind, those below 17 (a legacy file may name 7 to 15).
bool ClaimsPoints(uint16_t code);

inline constexpr std::size_t kPointTextSize = 44;  // 43 characters and a zero

struct TextWriteSlot {
  int Code = 0;
  int DatabasePoint = 0;
  std::array<char, kPointTextSize> LastText{};  // the text most recently sent
};

using TextWriteSlots = std::array<TextWriteSlot, kRuntimeEntries>;

}  // namespace driver

#endif  // DRIVER_RUNTIME_H_
