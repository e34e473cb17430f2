// Command kinds, float byte orders and the value lists behind the editor's drop-down
// lists, the change log, the export text and the driver.
#ifndef CONFIG_FUNCTION_KIND_H_
#define CONFIG_FUNCTION_KIND_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum FunctionKind : int32_t {
  ReadCoilStatus = 0,
  ReadInputStatus = 1,
  ReadHoldingRegister = 2,
  ReadInputRegister = 3,
  ForceSingleCoil = 4,
  PresetSingleRegister = 5,
  PresetMultipleRegisters = 6,
  ReadHoldingFloat = 7,
  PresetFromDescriptor = 8,
  PresetFromTag = 9,
  PresetFromUnits = 10,
  PresetFromAlarmStatus = 11,
  ReadHoldingSignedInt = 12,
  ReadHoldingString = 13,
};
inline constexpr int kFunctionKindCount = 14;

struct FunctionKindInfo {
  int modbus_function;           // function on the wire (6 for kind 11, sent once per point)
  std::string_view editor_name;  // text of the editor's function list and the grid
  std::string_view log_name;     // name in the change log and the export text
  int driver_code;               // runtime code in the driver's command table
  int count_factor;              // the driver multiplies Count by it; 0 = not used
};

// The kind's row, or nullptr for a value outside 0..13.
const FunctionKindInfo* FindFunctionKind(int32_t kind);

// Float byte orders 0..7: "ABCD", "CDAB", "BADC", "DCBA", "BACD", "ABDC", "DCAB", "CDBA".
inline constexpr int kFloatTypeCount = 8;
extern const std::array<std::string_view, kFloatTypeCount> kFloatTypeNames;
// Decodes four wire bytes (register 1 high, low, register 2 high, low) in the given
// order; a code outside 0..7 gives 0.0f.
float DecodeFloat(int32_t float_type, uint8_t w1, uint8_t w2, uint8_t w3, uint8_t w4);

// Value lists by index. Lookups outside a list give 0 (numbers) or "" (names).
extern const std::array<int, 7> kBaudRates;  // 1200 ... 38400, 62500
extern const std::array<std::string_view, 5> kParityNames;
extern const std::array<std::string_view, 3> kProtocolNames;  // "TCP", "RTU", "ASCII"
int BaudRateAt(int32_t index);
int DataBitsAt(int32_t index);  // 7 or 8
int StopBitsAt(int32_t index);  // 1 or 2
std::string_view ParityNameAt(int32_t index);
std::string_view ProtocolNameAt(int32_t index);

// The number a Register text names: hexadecimal digits up to the first other character
// when is_hex is exactly 1, else a decimal integer as the C library reads one.
long RegisterNumber(const std::string& text, int32_t is_hex);

#endif  // CONFIG_FUNCTION_KIND_H_
