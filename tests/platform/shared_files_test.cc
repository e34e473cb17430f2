// Files shared with the group: the modes ReplaceFile gives new files and keeps on old ones,
// readers meeting a replacement, and the serial port links of the dosdevices folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/serial_port.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class SharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "shared_files.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ / "dosdevices");
    ::setenv("TREVALO_DOSDEVICES", (folder_ / "dosdevices").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TREVALO_DOSDEVICES");
    fs::remove_all(folder_);
  }

  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path folder_;
};

void Replace(const fs::path& path, const std::string& text) {
  ReplaceFile(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// A reader that meets a replacement in progress (the driver re-reading the port map while
// the tool saves it) reads one whole version, old or new, and never fails as "in use".
TEST_F(SharedFiles, ReadersMeetingAReplacementReadAWholeVersion) {
  const fs::path path = folder_ / "map";
  const std::string small(100, 'a');
  const std::string large(5000, 'b');
  Replace(path, small);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) Replace(path, i % 2 == 0 ? large : small);
    done = true;
  });
  int reads = 0;
  int failures = 0;
  while (!done) {
    try {
      const std::vector<uint8_t> bytes = ReadWholeFile(path.string());
      const std::string text(bytes.begin(), bytes.end());
      ASSERT_TRUE(text == small || text == large) << text.size() << " bytes";
      ++reads;
    } catch (const FileError& e) {
      ADD_FAILURE() << e.what();
      if (++failures > 3) break;
    }
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// A new file follows the umask for others and is always the group's to read and write; a
// file saved over keeps the mode it had, whatever the umask of the writer.
TEST_F(SharedFiles, NewFilesAreTheGroupsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t new_mode;
  };
  for (const Case& c :
       {Case{077, 0660}, Case{027, 0660}, Case{022, 0664}, Case{002, 0664}, Case{0, 0666}}) {
    SCOPED_TRACE(c.umask);
    const fs::path fresh = folder_ / "fresh.rt3";
    const fs::path kept = folder_ / "kept.rt3";
    fs::remove(fresh);
    Replace(kept, "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    const mode_t saved = ::umask(c.umask);
    Replace(fresh, "new");
    Replace(kept, "new");
    ::umask(saved);
    EXPECT_EQ(ModeOf(fresh), c.new_mode);
    EXPECT_EQ(ModeOf(kept), 0640u);
    EXPECT_EQ(std::vector<std::string>({"dosdevices", "fresh.rt3", "kept.rt3"}), [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder_)) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    }()) << "no temporary file left";
  }
}

// Links go in as given, a new link replaces every spelling of the port's old one, and the
// lookup of the driver finds what was linked.
TEST_F(SharedFiles, PortLinksKeepTheirPathAndReplaceOldSpellings) {
  const fs::path links = folder_ / "dosdevices";
  fs::create_symlink("/dev/ttyUSB0", links / "COM3");
  fs::create_symlink("/dev/ttyUSB1", links / "com12");
  fs::create_symlink("/dev/null", links / "com03");  // not a name the driver looks up
  const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  LinkComPort(3, by_id);
  EXPECT_FALSE(fs::is_symlink(links / "COM3"));
  EXPECT_EQ(fs::read_symlink(links / "com3"), by_id);
  EXPECT_EQ(SerialDevicePath("COM3"), (links / "com3").string());
  const std::vector<ComPortLink> listed = ComPortLinks();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].number, 3);
  EXPECT_EQ(listed[0].target, by_id);
  EXPECT_EQ(listed[1].number, 12);
  EXPECT_EQ(listed[1].target, "/dev/ttyUSB1");

  EXPECT_TRUE(UnlinkComPort(12));
  EXPECT_FALSE(UnlinkComPort(12));
  EXPECT_EQ(SerialDevicePath("\\\\.\\COM12"), "/dev/ttyS11");
  for (int number : {0, -1, 100000}) {
    EXPECT_THROW(LinkComPort(number, "/dev/ttyUSB0"), std::invalid_argument) << number;
  }
  EXPECT_THROW(LinkComPort(4, ""), std::invalid_argument);
  EXPECT_FALSE(fs::is_symlink(links / "com4"));
}

}  // namespace
}  // namespace platform
