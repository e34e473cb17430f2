#include "config/function_kind.h"

#include <bit>
#include <cstdlib>

namespace {

constexpr std::array<FunctionKindInfo, kFunctionKindCount> kFunctionKinds{{
    {1, "1 - Read Coil Status (multiple 1 bit read)", "Read Coil Status", 1, 1},
    {2, "2 - Read Input Status (multiple 1 bit read)", "Read Input Status", 2, 1},
    {3, "3 - Read Holding Register (multiple 16 bit read)", "Read Holding Register", 3, 1},
    {4, "4 - Read Input Register (multiple 16 bit read)", "Read Input Register", 4, 1},
    {5, "5 - Force Single Coil (single 1 bit write)", "Force Single Coil", 5, 1},
    {6, "6 - Preset Single Register (single 16 bit write)", "Preset Single Register", 6, 1},
    {16, "16 - Preset Multiple Registers", "Preset Multiple Registers", 16, 1},
    // Two registers per float.
    {3, "3 - Read Holding Register as float", "Read Holding Registers as float", 17, 2},
    // 8 to 10 always send 20, 16 and 4 registers, whatever Count holds.
    {16, "16 - Preset Multiple Registers from Descriptor",
     "Preset Multiple Registers from Descriptor", 18, 0},
    {16, "16 - Preset Multiple Registers from Tag", "Preset Multiple Registers from Tag", 19, 0},
    {16, "16 - Preset Multiple Registers from Units", "Preset Multiple Registers from Units", 20,
     0},
    // The editor name says 16, but each point's alarm status goes out with function 6.
    {6, "16 - Preset Multiple Registers from Alarm Status",
     "Preset Multiple Registers from Alarm Status", 21, 1},
    {3, "3 - Read Holding Register as signed int", "Read Holding Register as signed int", 22, 1},
    {3, "3 - Read Holding Register as string", "Read Holding Register as string", 23, 1},
}};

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

template <typename List>
auto At(const List& list, int32_t index) -> typename List::value_type {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return {};
  return list[static_cast<std::size_t>(index)];
}

}  // namespace

const std::array<std::string_view, kFloatTypeCount> kFloatTypeNames{"ABCD", "CDAB", "BADC", "DCBA",
                                                                    "BACD", "ABDC", "DCAB", "CDBA"};
const std::array<int, 7> kBaudRates{1200, 2400, 4800, 9600, 19200, 38400, 62500};
const std::array<std::string_view, 5> kParityNames{"None", "Odd", "Even", "Mark", "Space"};
const std::array<std::string_view, 3> kProtocolNames{"TCP", "RTU", "ASCII"};

const FunctionKindInfo* FindFunctionKind(int32_t kind) {
  if (kind < 0 || kind >= kFunctionKindCount) return nullptr;
  return &kFunctionKinds[static_cast<std::size_t>(kind)];
}

float DecodeFloat(int32_t float_type, uint8_t w1, uint8_t w2, uint8_t w3, uint8_t w4) {
  if (float_type < 0 || float_type >= kFloatTypeCount) return 0.0f;
  const std::array<uint8_t, 4> wire{w1, w2, w3, w4};
  const auto& byte_of_wire = kFloatByteOfWire[static_cast<std::size_t>(float_type)];
  uint32_t bits = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    bits |= uint32_t{wire[i]} << (8 * (3 - byte_of_wire[i]));
  }
  return std::bit_cast<float>(bits);
}

int BaudRateAt(int32_t index) {
  return At(kBaudRates, index);
}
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

long RegisterNumber(const std::string& text, int32_t is_hex) {
  // The C library's conversion: leading blanks and a sign are accepted, and reading stops
  // at the first character that is not a digit of the base (so "1AH" is 0x1A, or 1).
  return std::strtol(text.c_str(), nullptr, is_hex == 1 ? 16 : 10);
}
