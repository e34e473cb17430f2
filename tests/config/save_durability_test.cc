// A configuration save cut short leaves the old file whole: by a file size limit at every
// stage of the write, and by the saving process being killed at random moments.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/modbus_conf.h"
#include "tests/config/config_test_support.h"

namespace {

using config_test::ReadFile;
using config_test::TempDir;
using config_test::WriteFile;

MODBUSConf Plant(int32_t com_port) {
  MODBUSConf conf;
  conf.ComPort = com_port;
  conf.IPAddress = "10.0.0." + std::to_string(com_port);
  for (int i = 0; i < MODBUSConf::kCommandRows; ++i) {
    conf.Commands[i].DatabasePoint = com_port * 10000 + i;
    conf.Commands[i].Register = std::to_string(i);
  }
  return conf;
}

// Saves `conf` over `path` in a child whose file size limit is `limit` bytes; the child's
// exit status: 0 saved, 3 refused with the file named, 4 another error.
int SaveUnderSizeLimit(const MODBUSConf& conf, const std::string& path, rlim_t limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size_limit{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    try {
      MODBUSConf(conf).Save(path);
    } catch (const ConfigFileError& e) {
      ::_exit(std::string(e.what()).rfind(path + ": ", 0) == 0 ? 3 : 4);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SaveDurability, SizeLimitAtEveryStageKeepsTheOldFile) {
  const std::vector<uint8_t> next = Plant(2).SaveToBytes(false);
  const rlim_t whole = next.size();
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4}, rlim_t{100}, whole / 2, whole - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TempDir dir;
    const std::string path = dir.File("plant.rt3");
    const std::vector<uint8_t> old = Plant(1).SaveToBytes(false);
    WriteFile(path, old);
    EXPECT_EQ(SaveUnderSizeLimit(Plant(2), path, limit), 3);
    EXPECT_TRUE(ReadFile(path) == old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"plant.rt3"});
  }
  TempDir dir;
  const std::string path = dir.File("plant.rt3");
  WriteFile(path, Plant(1).SaveToBytes(false));
  EXPECT_EQ(SaveUnderSizeLimit(Plant(2), path, whole), 0);
  EXPECT_TRUE(ReadFile(path) == next);
}

// A child saves two configurations in turn as fast as it can and is killed at random
// moments; after each kill the file loads and is one of the two, never a mix or a cut.
TEST(SaveDurability, KilledSaverLeavesOneWholeConfiguration) {
  TempDir dir;
  const std::string path = dir.File("plant.rt3");
  Plant(1).Save(path);
  std::mt19937 random(8);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const MODBUSConf plants[2] = {Plant(1), Plant(2)};
      for (unsigned n = 0;; ++n) MODBUSConf(plants[n % 2]).Save(path);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    MODBUSConf loaded;
    ASSERT_NO_THROW(loaded.Load(path));
    const MODBUSConf expected = Plant(loaded.ComPort);
    ASSERT_TRUE(loaded.ComPort == 1 || loaded.ComPort == 2) << loaded.ComPort;
    EXPECT_EQ(loaded.Commands, expected.Commands);
    EXPECT_EQ(loaded.IPAddress, expected.IPAddress);
  }
}

}  // namespace
