// Per-test folders and the files of the machine that a test points into them.
#ifndef TESTS_SUPPORT_TEMP_FOLDER_H_
#define TESTS_SUPPORT_TEMP_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the temporary folder, removed with its contents by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // Writes the file `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A TempFolder that VOMREL_DB, TREVALO_REGISTRY, TREVALO_DOSDEVICES and TREVALO_CONF of
// this process (and of the children it starts afterwards) name: vomrel.db, registry.reg,
// the folder dosdevices/ and trevalo.conf (missing until a test writes it) in it, so that no test
// reads or writes the machine's own files. The variables keep naming it after it is gone; the next
// TestEnvironment takes them over.
class TestEnvironment : public TempFolder {
 public:
  TestEnvironment();
  std::filesystem::path dosdevices() const { return path() / "dosdevices"; }
};

// Throws when the file cannot be written.
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void WriteFile(const std::filesystem::path& path, const std::string& text);
// The whole file; empty when it is missing.
std::string ReadFile(const std::filesystem::path& path);

// True once the path exists (a link: once its target exists), false after timeout_ms.
bool WaitForPath(const std::filesystem::path& path, int timeout_ms);

// The folder of the running test executable, where the build puts every program and
// plug-in.
std::string BinFolder();
// The source tree, where the peers' scripts lie.
std::string SourceDir();

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_FOLDER_H_
