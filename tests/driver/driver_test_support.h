// Shared by the driver's tests: a temporary folder per test and the environment that
// keeps every test away from the machine's database, registry and serial ports.
#ifndef TESTS_DRIVER_DRIVER_TEST_SUPPORT_H_
#define TESTS_DRIVER_DRIVER_TEST_SUPPORT_H_

#include <filesystem>
#include <fstream>
#include <string>

namespace driver_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "driver-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
    return File(name);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the database, registry and serial-port folder of this process into `dir`.
inline void UseTestEnvironment(const TempDir& dir) {
  setenv("VOMREL_DB", dir.File("vomrel.db").c_str(), 1);
  setenv("TREVALO_REGISTRY", dir.File("registry.reg").c_str(), 1);
  setenv("TREVALO_DOSDEVICES", dir.File("dosdevices").c_str(), 1);
}

}  // namespace driver_test

#endif  // TESTS_DRIVER_DRIVER_TEST_SUPPORT_H_
