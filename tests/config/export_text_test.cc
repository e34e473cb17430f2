/*
 * Checks the text export. ExportFilePath appends ".txt" to the configuration path and ExportHeader
 * builds four bracketed name-value lines. ExportTextFile::Create empties an existing file, Append
 * turns each "\n" into "\r\n", and failed opens and failed writes come back as false results.
 */
#include "config/export_text.h"

#include <gtest/gtest.h>

#include "tests/config/config_test_support.h"

namespace {

using config_test::TempDir;

std::string ReadText(const std::string& path) {
  const auto bytes = config_test::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

TEST(ExportTextTest, FileNameAndHeaderLines) {
  EXPECT_EQ(ExportFilePath("/cfg/plant.RT3"), "/cfg/plant.RT3.txt");
  EXPECT_EQ(ExportHeader("/cfg/plant.rt3", 4, "Date: Tue Mar 01 09:05:00 2016"),
            "Configuration file name,[/cfg/plant.rt3]\n"
            "Configuration file version,[4]\n"
            "Configuration file information,[Date: Tue Mar 01 09:05:00 2016]\n"
            "Configuration file format version,[2]\n");
}

TEST(ExportTextTest, LinesEndInCarriageReturnAndLineFeedAndReplaceOldContent) {
  TempDir dir;
  const std::string path = dir.File("plant.rt3.txt");
  {
    auto old = ExportTextFile::Create(path);
    ASSERT_TRUE(old);
    // The 500 bytes of old text are longer than what is written next, so any leftover tail would
    // show in the final read if Create did not truncate.
    ASSERT_TRUE(old->Append(std::string(500, 'x')));
  }
  auto file = ExportTextFile::Create(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Append("a,b\n"));
  EXPECT_TRUE(file->Append(std::string(300, 'r') + ","));
  EXPECT_TRUE(file->Append("\n"));
  // The 300-byte piece shows that Append takes text of any length and that the "\r" lands only
  // where a "\n" is appended later.
  EXPECT_EQ(ReadText(path), "a,b\r\n" + std::string(300, 'r') + ",\r\n");
}

TEST(ExportTextTest, FailuresAreReported) {
  TempDir dir;
  EXPECT_FALSE(ExportTextFile::Create(dir.File("no/such/folder.txt")));
  // /dev/full opens normally but refuses every write, so Create succeeds and only Append can
  // report the failure.
  auto full = ExportTextFile::Create("/dev/full");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->Append("item,"));
}

}  // namespace
