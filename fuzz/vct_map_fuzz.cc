// Reads virtual COM map (.vct) bytes.
#include <cstddef>
#include <cstdint>

#include "config/com2tcp_conf.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FuzzInputFile file(".vct");
  CCom2TcpConf map;
  map.ReadMap(file.Write(data, size));
  return 0;
}
