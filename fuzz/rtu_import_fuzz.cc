// The configuration program's importer of legacy .RTU text files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/legacy_text.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FuzzInputFile file(".rtu");
  LegacyImportSettings settings;
  std::vector<MOD_COMMAND> commands;
  const LegacyImportResult result = ImportLegacyText(file.Write(data, size), settings, commands);
  // A stop always has its message, a complete import none; every command takes a line of
  // at least four commas and a character.
  const bool complete = result.outcome == LegacyImportResult::Outcome::Complete;
  if (complete != result.message.empty() || commands.size() * 5 > size) std::abort();
  return 0;
}
