/*
 * Reads system-message log lines from the store that VOMREL_DB names, and refuses when the
 * variable is unset or empty so that a test never reads the machine's own database.
 */
#include "tests/support/system_messages.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "vomrel/store.h"

namespace test_support {
namespace {

std::vector<vomrel::LogLine> LinesAfter(int64_t id) {
  const char* path = std::getenv("VOMREL_DB");
  if (path == nullptr || *path == '\0') {
    throw std::logic_error("VOMREL_DB is not set; a test must not read the machine's database");
  }
  return vomrel::OpenStore(path)->ReadLines(vomrel::LogKind::kSystemMessage, id);
}

}  // namespace

std::vector<std::string> SystemMessagesContaining(const std::string& part) {
  std::vector<std::string> found;
  for (const vomrel::LogLine& line : LinesAfter(0)) {
    if (line.text.find(part) != std::string::npos) found.push_back(line.text);
  }
  return found;
}

std::vector<std::string> NewSystemMessages() {
  // Shared by every caller in the process: each call moves it to the newest id it returned, and an
  // empty read leaves it unchanged.
  static int64_t last_id = 0;
  std::vector<std::string> texts;
  for (const vomrel::LogLine& line : LinesAfter(last_id)) {
    texts.push_back(line.text);
    last_id = line.id;
  }
  return texts;
}

}  // namespace test_support
