// The engine's block transfers in the short form the tests and benchmarks call them: the
// register type and the buffer, or the value of a single write; the same requests and
// results as the engine's Read and Write.
#ifndef TESTS_SUPPORT_ENGINE_BLOCKS_H_
#define TESTS_SUPPORT_ENGINE_BLOCKS_H_

#include <cstdint>
#include <span>

#include "protocol/modbus_main_protocol.h"

namespace test_support {

inline int ReadBits(ModbusMainProtocol& engine, const Channel& channel, wire::RegisterType type,
                    int slave, int32_t start_ref, std::span<int32_t> bits) {
  return engine.Read(
      {.channel = channel, .type = type, .slave = slave, .start_ref = start_ref, .bits = bits});
}

inline int ReadRegisters(ModbusMainProtocol& engine, const Channel& channel,
                         wire::RegisterType type, int slave, int32_t start_ref,
                         std::span<uint16_t> registers) {
  return engine.Read({.channel = channel,
                      .type = type,
                      .slave = slave,
                      .start_ref = start_ref,
                      .registers = registers});
}

// A single write of a coil (on when `value` is not 0) or a holding register (its low 16
// bits).
inline int WriteSingle(ModbusMainProtocol& engine, const Channel& channel, wire::RegisterType type,
                       int slave, int32_t ref, int value) {
  const auto word = static_cast<uint16_t>(type == wire::kCoil ? value != 0 : value & 0xFFFF);
  return engine.Write({.channel = channel,
                       .form = {type, wire::kWriteSingle},
                       .slave = slave,
                       .start_ref = ref,
                       .values = std::span(&word, 1)});
}

inline int WriteRegisters(ModbusMainProtocol& engine, const Channel& channel, int slave,
                          int32_t start_ref, std::span<const uint16_t> registers) {
  return engine.Write({.channel = channel,
                       .form = {wire::kHoldingRegister, wire::kWriteMultiple},
                       .slave = slave,
                       .start_ref = start_ref,
                       .values = registers});
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_ENGINE_BLOCKS_H_
