/*
 * Makes scratch folders with mkdtemp, removes them in the destructor and points the program's
 * environment variables at one for a test. Also holds small file helpers: a binary write that
 * throws on failure, a whole-file read, a 10 ms polling wait for a path and the executable's
 * folder read from /proc/self/exe.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace test_support {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trevalo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder from " + pattern);
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Errors are dropped because a destructor must not throw; a folder already gone is no error for
  // remove_all.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& content) const {
  WriteFile(path_ / name, content);
  return Path(name);
}

TestEnvironment::TestEnvironment() {
  // Only dosdevices is made here, and the other files exist once something writes them. The
  // overwrite flag 1 lets this replace an earlier TestEnvironment's values.
  std::filesystem::create_directory(dosdevices());
  ::setenv("VOMREL_DB", Path("vomrel.db").c_str(), 1);
  ::setenv("TREVALO_REGISTRY", Path("registry.reg").c_str(), 1);
  ::setenv("TREVALO_DOSDEVICES", dosdevices().c_str(), 1);
  ::setenv("TREVALO_CONF", Path("trevalo.conf").c_str(), 1);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Checking good() after the write also catches a file that never opened.
  if (!file.good()) throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForPath(const std::filesystem::path& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string BinFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string SourceDir() {
  return TEST_SUPPORT_SOURCE_DIR;
}

}  // namespace test_support
