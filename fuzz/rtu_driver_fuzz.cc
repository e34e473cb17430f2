// The driver's reader of legacy .RTU text files. Its messages go to the point database
// named by VOMREL_DB, which the fuzz script points at a scratch file.
#include <cstddef>
#include <cstdint>

#include "driver/legacy_reader.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FuzzInputFile file(".rtu");
  driver::DriverSettings settings;
  driver::RuntimeCommandTable commands;
  driver::Notices notices;
  driver::ReadLegacyDriverFile(file.Write(data, size), settings, commands, notices);
  return 0;
}
