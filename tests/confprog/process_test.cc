/*
 * Checks the process helpers against real programs. StartDetached must pass each argument unsplit
 * and return -1 for an unknown program or an empty list. LocateProgram looks beside the test
 * binary, then on the search path, and otherwise returns the name unchanged. RunProgram gathers
 * both streams and the exit status.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// Polls every 5 ms. Returns false once the limit passes, so a detached child that never runs fails
// the test instead of hanging it.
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
    // Blanks, quotes, ';' and $HOME would be split or expanded by a shell, so touch creating
    // exactly this name shows that the argument arrived whole.
    const std::string path = folder.Path(name);
    ASSERT_GT(platform::StartDetached({platform::LocateProgram("touch"), path}), 0) << name;
    // StartDetached does not wait for the child, so the file is polled for.
    EXPECT_TRUE(AppearsWithin(path, std::chrono::seconds(5))) << name;
  }
}

TEST(ProcessTest, LocatesProgramsNextToItselfThenOnPath) {
  const std::string self = platform::ExecutableFolder();
  EXPECT_EQ(self, test_support::BinFolder());
  // confprog_tests is this test binary, found in its own folder.
  EXPECT_EQ(platform::LocateProgram("confprog_tests"), self + "/confprog_tests");
  const std::string touch = platform::LocateProgram("touch");
  EXPECT_EQ(touch.front(), '/');
  EXPECT_EQ(access(touch.c_str(), X_OK), 0);
  EXPECT_EQ(platform::LocateProgram("no-such-program-here"), "no-such-program-here");
  EXPECT_EQ(platform::StartDetached({"no-such-program-here"}), -1);
  EXPECT_EQ(platform::StartDetached({}), -1);
}

// Both streams are collected in full, even when the child writes more than a pipe holds to
// each before it ends; the exit status is the child's own.
TEST(ProcessTest, RunProgramCollectsOutputErrorsAndStatus) {
  struct Case {
    std::string script;
    int exit_status;
    std::string output;
    std::string errors;
  };
  // In the last case the shell is ended by a signal, which RunProgram reports as exit status -1.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo done >&2", 0,
       std::string(300000, '\0'), std::string(200000, '\0') + "done\n"},
      {"cat; exit 0", 0, "", ""},  // standard input is empty, not the test's own
      {"kill -TERM $$", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = platform::RunProgram({"sh", "-c", c.script});
    EXPECT_EQ(result.exit_status, c.exit_status);
    // Sizes are compared first for a readable failure. EXPECT_TRUE then avoids printing hundreds
    // of kilobytes of NUL bytes.
    EXPECT_EQ(result.output.size(), c.output.size());
    EXPECT_TRUE(result.output == c.output);
    EXPECT_EQ(result.errors.size(), c.errors.size());
    EXPECT_TRUE(result.errors == c.errors);
  }
  EXPECT_EQ(platform::RunProgram({"no-such-program-here"}).exit_status, -1);
  EXPECT_EQ(platform::RunProgram({}).exit_status, -1);
}

}  // namespace
