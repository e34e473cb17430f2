#include "driver/runtime.h"

namespace driver {
namespace {

// Indexed by runtime code. Reads with ModbusFunction 17, 22 and 23 go on the wire as
// function 3; for write codes the function column is not consulted.
constexpr std::array<RuntimeFunction, 24> kRuntimeFunctionTable = {{
    {0, kValueBits, 0},        // 0 unused
    {1, kValueBits, 0},        // 1 read coil status
    {2, kValueBits, 0},        // 2 read input status
    {3, kValueRegisters, 0},   // 3 read holding registers
    {4, kValueRegisters, 0},   // 4 read input registers
    {5, kValueBits, 1},        // 5 force single coil
    {6, kValueRegisters, 1},   // 6 preset single register
    {0, kValueBits, 0},        // 7
    {0, kValueBits, 0},        // 8
    {0, kValueBits, 0},        // 9
    {0, kValueBits, 0},        // 10
    {0, kValueBits, 0},        // 11
    {0, kValueBits, 0},        // 12
    {0, kValueBits, 0},        // 13
    {0, kValueBits, 0},        // 14
    {0, kValueBits, 0},        // 15
    {16, kValueRegisters, 1},  // 16 preset multiple registers
    {17, kValueFloats, 0},     // 17 read holding registers as float
    {18, kValueRegisters, 1},  // 18 preset from descriptor
    {19, kValueRegisters, 1},  // 19 preset from tag
    {20, kValueRegisters, 1},  // 20 preset from units
    {16, kValueRegisters, 1},  // 21 preset from alarm status
    {22, kValueRegisters, 0},  // 22 read holding registers as signed int
    {23, kValueRegisters, 0},  // 23 read holding registers as string
}};

}  // namespace

const RuntimeFunction& RuntimeFunctionFor(uint16_t code) {
  return code < kRuntimeFunctionTable.size() ? kRuntimeFunctionTable[code]
                                             : kRuntimeFunctionTable[kCodeUnused];
}

}  // namespace driver
