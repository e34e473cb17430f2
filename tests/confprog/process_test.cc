#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"

namespace {

bool AppearsWithin(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProcessTest, EveryArgumentArrivesWhole) {
  test_support::TempFolder folder;
  for (const std::string name :
       {"plain", "with blank", "quote\"and 'single'", "semi;colon $HOME"}) {
    const std::string path = folder.Path(name);
    ASSERT_GT(platform::StartDetached({platform::LocateProgram("touch"), path}), 0) << name;
    EXPECT_TRUE(AppearsWithin(path, std::chrono::seconds(5))) << name;
  }
}

TEST(ProcessTest, LocatesProgramsNextToItselfThenOnPath) {
  const std::string self = platform::ExecutableFolder();
  EXPECT_EQ(self, test_support::BinFolder());
  EXPECT_EQ(platform::LocateProgram("confprog_tests"), self + "/confprog_tests");
  const std::string touch = platform::LocateProgram("touch");
  EXPECT_EQ(touch.front(), '/');
  EXPECT_EQ(access(touch.c_str(), X_OK), 0);
  EXPECT_EQ(platform::LocateProgram("no-such-program-here"), "no-such-program-here");
  EXPECT_EQ(platform::StartDetached({"no-such-program-here"}), -1);
  EXPECT_EQ(platform::StartDetached({}), -1);
}

}  // namespace
