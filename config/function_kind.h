// Command kinds, float byte orders and the value lists behind the editor's drop-down
// lists, the change log, the export text and the driver.
#ifndef CONFIG_FUNCTION_KIND_H_
#define CONFIG_FUNCTION_KIND_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wire_functions.h"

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

// Largest count one transfer carries, as the wire table has them: 2000 bits, 125 registers
// read, 123 written.
inline constexpr int kMaxBitsPerRead = wire::MaxQuantity({wire::kCoil, wire::kRead});
inline constexpr int kMaxRegistersPerRead =
    wire::MaxQuantity({wire::kHoldingRegister, wire::kRead});
inline constexpr int kMaxRegistersPerWrite =
    wire::MaxQuantity({wire::kHoldingRegister, wire::kWriteMultiple});

// What the values of a command's block are, and so how they map to database points.
enum class ValueKind {
  kBits,             // one point per coil or input
  kRegisters,        // one point per register, unsigned
  kSignedRegisters,  // one point per register, two's complement
  kFloats,           // one point per pair of registers holding a 32-bit float
  kText,             // the whole block is the text of one point
};

// The step of the driver's scan cycle that runs a command of the kind.
enum class DriverPhase {
  kRead,          // read into the points in every cycle
  kWriteRequest,  // sent when one of its points has a write request
  kPointText,     // a point text sent when it changed
  kAlarmStatus,   // each point's alarm status sent when an event names the point
};

// Which text of the point a text command sends.
enum class PointText { kNone, kDescriptor, kTag, kUnits };

// Everything the system knows about one command kind; every place that treats kinds
// differently reads it from here.
struct FunctionKindInfo {
  // What goes on the wire: the register type and how it is read or written; the function
  // that sends it is the wire table's (a single register write, sent once per point, for
  // kind 11).
  wire::Form wire;
  std::string_view editor_name;  // text of the editor's function list and the grid
  std::string_view log_name;     // name in the change log and the export text
  int driver_code;   // runtime code in the driver's command table and in legacy text lines
  int count_factor;  // the driver multiplies Count by it; 0 = not used
  // The ModbusFunction column of the driver's runtime table. It differs from the wire
  // function where the table lists the runtime code (reads 17, 22, 23, sent as 3) and for
  // the alarm status (listed as 16, sent as 6); the driver consults only the wire form.
  int listed_function;
  ValueKind value_kind;
  bool is_write;  // the IsWrite column: the kind sends values to the device
  DriverPhase phase;
  bool claims_points = false;  // the driver claims the block's points at start-up
  int transfer_limit = 0;      // largest count of one transfer; 0 when the count is not sent
  int text_registers = 0;      // registers a point-text command always sends; 0 for other kinds
  PointText point_text = PointText::kNone;
  bool has_float_type = false;  // the float byte order applies (editor, grid, export)
  bool test_read = false;       // the window's test read reads it; other kinds show zeros
};

// The code of the function that sends the kind's wire form.
int WireFunctionCode(const FunctionKindInfo& kind);

// The kind's row, or nullptr for a value outside 0..13.
const FunctionKindInfo* FindFunctionKind(int32_t kind);
// The row of a runtime code, or nullptr for 0 (unused) and codes that name no kind (a
// legacy file may name any code).
const FunctionKindInfo* FindDriverCode(int32_t code);

// The float byte order applies to the kind (false for a value that names no kind).
bool HasFloatType(int32_t kind);

// Database points a block of `count` values of the kind covers.
int PointsOfBlock(const FunctionKindInfo& kind, int count);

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
