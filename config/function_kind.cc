/*
 * Keeps one table row per command kind, indexed by kind number, and answers every per-kind
 * question from it: directly by kind, or by runtime code through an inverse map built from the
 * rows at compile time. Float decoding rebuilds a 32-bit pattern from four wire bytes using a
 * per-byte-order placement table and reinterprets it as a float. The serial-setting lists are read
 * by index through one bounds-checked helper, so an index outside a list yields 0 or an empty name
 * rather than a failure.
 */
#include "config/function_kind.h"

#include <bit>
#include <cstdlib>

namespace {

using enum ValueKind;
using enum DriverPhase;

// Indexed by kind. Adding a kind is a row here and its transfer in the driver.
constexpr std::array<FunctionKindInfo, kFunctionKindCount> kFunctionKinds{{
    {.wire = {wire::kCoil, wire::kRead},
     .editor_name = "1 - Read Coil Status (multiple 1 bit read)",
     .log_name = "Read Coil Status",
     .driver_code = 1,
     .count_factor = 1,
     .listed_function = 1,
     .value_kind = kBits,
     .is_write = false,
     .phase = kRead,
     .claims_points = true,
     .transfer_limit = kMaxBitsPerRead,
     .test_read = true},
    {.wire = {wire::kDiscreteInput, wire::kRead},
     .editor_name = "2 - Read Input Status (multiple 1 bit read)",
     .log_name = "Read Input Status",
     .driver_code = 2,
     .count_factor = 1,
     .listed_function = 2,
     .value_kind = kBits,
     .is_write = false,
     .phase = kRead,
     .claims_points = true,
     .transfer_limit = kMaxBitsPerRead,
     .test_read = true},
    {.wire = {wire::kHoldingRegister, wire::kRead},
     .editor_name = "3 - Read Holding Register (multiple 16 bit read)",
     .log_name = "Read Holding Register",
     .driver_code = 3,
     .count_factor = 1,
     .listed_function = 3,
     .value_kind = kRegisters,
     .is_write = false,
     .phase = kRead,
     .claims_points = true,
     .transfer_limit = kMaxRegistersPerRead,
     .test_read = true},
    {.wire = {wire::kInputRegister, wire::kRead},
     .editor_name = "4 - Read Input Register (multiple 16 bit read)",
     .log_name = "Read Input Register",
     .driver_code = 4,
     .count_factor = 1,
     .listed_function = 4,
     .value_kind = kRegisters,
     .is_write = false,
     .phase = kRead,
     .claims_points = true,
     .transfer_limit = kMaxRegistersPerRead,
     .test_read = true},
    // Single writes send the first point of the block only.
    {.wire = {wire::kCoil, wire::kWriteSingle},
     .editor_name = "5 - Force Single Coil (single 1 bit write)",
     .log_name = "Force Single Coil",
     .driver_code = 5,
     .count_factor = 1,
     .listed_function = 5,
     .value_kind = kBits,
     .is_write = true,
     .phase = kWriteRequest,
     .claims_points = true},
    {.wire = {wire::kHoldingRegister, wire::kWriteSingle},
     .editor_name = "6 - Preset Single Register (single 16 bit write)",
     .log_name = "Preset Single Register",
     .driver_code = 6,
     .count_factor = 1,
     .listed_function = 6,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kWriteRequest,
     .claims_points = true},
    {.wire = {wire::kHoldingRegister, wire::kWriteMultiple},
     .editor_name = "16 - Preset Multiple Registers",
     .log_name = "Preset Multiple Registers",
     .driver_code = 16,
     .count_factor = 1,
     .listed_function = 16,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kWriteRequest,
     .claims_points = true,
     .transfer_limit = kMaxRegistersPerWrite},
    // Two registers per float.
    {.wire = {wire::kHoldingRegister, wire::kRead},
     .editor_name = "3 - Read Holding Register as float",
     .log_name = "Read Holding Registers as float",
     .driver_code = 17,
     .count_factor = 2,
     .listed_function = 17,
     .value_kind = kFloats,
     .is_write = false,
     .phase = kRead,
     .claims_points = true,
     .transfer_limit = kMaxRegistersPerRead,
     .has_float_type = true,
     .test_read = true},
    // 8 to 10 always send 20, 16 and 4 registers (40, 32 and 8 characters), whatever Count
    // holds.
    {.wire = {wire::kHoldingRegister, wire::kWriteMultiple},
     .editor_name = "16 - Preset Multiple Registers from Descriptor",
     .log_name = "Preset Multiple Registers from Descriptor",
     .driver_code = 18,
     .count_factor = 0,
     .listed_function = 18,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kPointText,
     .text_registers = 20,
     .point_text = PointText::kDescriptor},
    {.wire = {wire::kHoldingRegister, wire::kWriteMultiple},
     .editor_name = "16 - Preset Multiple Registers from Tag",
     .log_name = "Preset Multiple Registers from Tag",
     .driver_code = 19,
     .count_factor = 0,
     .listed_function = 19,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kPointText,
     .text_registers = 16,
     .point_text = PointText::kTag},
    {.wire = {wire::kHoldingRegister, wire::kWriteMultiple},
     .editor_name = "16 - Preset Multiple Registers from Units",
     .log_name = "Preset Multiple Registers from Units",
     .driver_code = 20,
     .count_factor = 0,
     .listed_function = 20,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kPointText,
     .text_registers = 4,
     .point_text = PointText::kUnits},
    // The editor name and the runtime table say 16, but each point's alarm status goes
    // out as one register with function 6; the count is not sent, so it has no limit.
    {.wire = {wire::kHoldingRegister, wire::kWriteSingle},
     .editor_name = "16 - Preset Multiple Registers from Alarm Status",
     .log_name = "Preset Multiple Registers from Alarm Status",
     .driver_code = 21,
     .count_factor = 1,
     .listed_function = 16,
     .value_kind = kRegisters,
     .is_write = true,
     .phase = kAlarmStatus},
    // Signed and text reads claim no points.
    {.wire = {wire::kHoldingRegister, wire::kRead},
     .editor_name = "3 - Read Holding Register as signed int",
     .log_name = "Read Holding Register as signed int",
     .driver_code = 22,
     .count_factor = 1,
     .listed_function = 22,
     .value_kind = kSignedRegisters,
     .is_write = false,
     .phase = kRead,
     .transfer_limit = kMaxRegistersPerRead},
    {.wire = {wire::kHoldingRegister, wire::kRead},
     .editor_name = "3 - Read Holding Register as string",
     .log_name = "Read Holding Register as string",
     .driver_code = 23,
     .count_factor = 1,
     .listed_function = 23,
     .value_kind = kText,
     .is_write = false,
     .phase = kRead,
     .transfer_limit = kMaxRegistersPerRead},
}};

// Runtime codes run from 0 (unused) to 23; the kind of each, or -1.
constexpr int kDriverCodeCount = 24;
// Built at compile time: every slot starts at -1, then each row writes its kind index at its
// driver_code, so codes 1 to 6 give kinds 0 to 5 and 16 to 23 give 6 to 13, while 0 and 7 to 15
// stay -1. Each row's driver_code must be below kDriverCodeCount to index this array.
constexpr std::array<int, kDriverCodeCount> kKindOfDriverCode = [] {
  std::array<int, kDriverCodeCount> kinds{};
  kinds.fill(-1);
  for (int k = 0; k < kFunctionKindCount; ++k) {
    // Should two rows share a code, the later row would win, since rows are written in kind order.
    kinds[static_cast<std::size_t>(kFunctionKinds[static_cast<std::size_t>(k)].driver_code)] = k;
  }
  return kinds;
}();

// For each float type, which value byte (0 = A, most significant, to 3 = D) each of the
// wire bytes W1..W4 carries.
constexpr std::array<std::array<int, 4>, kFloatTypeCount> kFloatByteOfWire{{
    {0, 1, 2, 3},  // ABCD
    {2, 3, 0, 1},  // CDAB
    {1, 0, 3, 2},  // BADC
    {3, 2, 1, 0},  // DCBA
    {1, 0, 2, 3},  // BACD
    {0, 1, 3, 2},  // ABDC
    {3, 2, 0, 1},  // DCAB
    {2, 3, 1, 0},  // CDBA
}};

// Returns a copy of the element, or a value-initialised one for a negative or too-large index: 0
// for the number lists and an empty view for the name lists, which is what the header promises for
// out-of-range lookups.
template <typename List>
auto At(const List& list, int32_t index) -> typename List::value_type {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return {};
  return list[static_cast<std::size_t>(index)];
}

}  // namespace

// Kept in the same order as the rows of kFloatByteOfWire, so one float type indexes both.
const std::array<std::string_view, kFloatTypeCount> kFloatTypeNames{"ABCD", "CDAB", "BADC", "DCBA",
                                                                    "BACD", "ABDC", "DCAB", "CDBA"};
// Only the first six rates can come from a legacy file, whose baud index list stops at 38400;
// 62500 is reached only by index.
const std::array<int, 7> kBaudRates{1200, 2400, 4800, 9600, 19200, 38400, 62500};
// Ordered as the letters N, O, E, M, S that LegacyParityIndex matches, so a legacy parity letter's
// index names its entry here.
const std::array<std::string_view, 5> kParityNames{"None", "Odd", "Even", "Mark", "Space"};
const std::array<std::string_view, 3> kProtocolNames{"TCP", "RTU", "ASCII"};

// The result depends only on the wire form, not on driver_code or listed_function, so kinds that
// share a form, such as 2, 7, 12 and 13, give the same code.
int WireFunctionCode(const FunctionKindInfo& kind) {
  return wire::FindFunction(kind.wire)->code;
}

const FunctionKindInfo* FindFunctionKind(int32_t kind) {
  if (kind < 0 || kind >= kFunctionKindCount) return nullptr;
  return &kFunctionKinds[static_cast<std::size_t>(kind)];
}

// Unused codes map to -1, which FindFunctionKind turns into nullptr, so the bounds check here and
// the one there together cover every input.
const FunctionKindInfo* FindDriverCode(int32_t code) {
  if (code < 0 || code >= kDriverCodeCount) return nullptr;
  return FindFunctionKind(kKindOfDriverCode[static_cast<std::size_t>(code)]);
}

// In the table only kind 7, the float read, sets has_float_type.
bool HasFloatType(int32_t kind) {
  const FunctionKindInfo* info = FindFunctionKind(kind);
  return info != nullptr && info->has_float_type;
}

// Floats take two registers each, so a Count of 10 gives 5 points and an odd 7 gives 3, the last
// register covering no point; a text block is one point whatever its count.
int PointsOfBlock(const FunctionKindInfo& kind, int count) {
  switch (kind.value_kind) {
    case ValueKind::kText:
      return 1;
    case ValueKind::kFloats:
      return count / 2;
    default:
      return count;
  }
}

// Each wire byte is shifted to the place its value byte takes, A at bits 24 to 31 down to D at
// bits 0 to 7. For CDAB (type 1) with wire bytes 00 00 3F 80, W3 goes to bits 24 to 31 and W4 to
// bits 16 to 23, giving 0x3F800000, which is 1.0f.
float DecodeFloat(int32_t float_type, uint8_t w1, uint8_t w2, uint8_t w3, uint8_t w4) {
  if (float_type < 0 || float_type >= kFloatTypeCount) return 0.0f;
  const std::array<uint8_t, 4> wire{w1, w2, w3, w4};
  const auto& byte_of_wire = kFloatByteOfWire[static_cast<std::size_t>(float_type)];
  uint32_t bits = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    bits |= uint32_t{wire[i]} << (8 * (3 - byte_of_wire[i]));
  }
  // std::bit_cast only compiles when float is as wide as uint32_t, so the pattern is taken bit for
  // bit.
  return std::bit_cast<float>(bits);
}

int BaudRateAt(int32_t index) {
  return At(kBaudRates, index);
}
// Index 0 gives 7 and 1 gives 8, matching the importer's data_bits minus 7; StopBitsAt below
// likewise inverts stop_bits minus 1.
int DataBitsAt(int32_t index) {
  return At(std::array<int, 2>{7, 8}, index);
}
int StopBitsAt(int32_t index) {
  return At(std::array<int, 2>{1, 2}, index);
}
std::string_view ParityNameAt(int32_t index) {
  return At(kParityNames, index);
}
std::string_view ProtocolNameAt(int32_t index) {
  return At(kProtocolNames, index);
}

// Any is_hex other than 1 reads decimal, so "40001H" with is_hex 0 gives 40001. A number outside
// long's range gives LONG_MAX or LONG_MIN, as strtol does, and text with no digits gives 0.
long RegisterNumber(const std::string& text, int32_t is_hex) {
  // The C library's conversion: leading blanks and a sign are accepted, and reading stops
  // at the first character that is not a digit of the base (so "1AH" is 0x1A, or 1).
  return std::strtol(text.c_str(), nullptr, is_hex == 1 ? 16 : 10);
}
