// Which unit runs the driver on a configuration, and the restart through it or through a new
// driver host. systemd does not run in the test machines, so systemctl is played by a script
// that answers `show` from a file and writes down every call; the driver host by one that
// writes down its arguments.
#include "confprog/driver_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using confprog::DriverUnitInCharge;
using confprog::DriverUnitName;
using confprog::RestartDriver;
using test_support::ReadFile;
using test_support::TempFolder;

TEST(DriverUnit, NameOfTheUnitForAPath) {
  TempFolder folder;
  const std::string etc = folder.Path("etc");
  fs::create_directory(etc);
  fs::create_directory(folder.Path("elsewhere"));
  fs::create_directory_symlink(etc, folder.Path("link"));
  struct Case {
    std::string path;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {etc + "/plant.rt3", "brumet@plant.service"},
      {etc + "/line-2_a.b:c.rt3", "brumet@line-2_a.b:c.service"},
      {folder.Path("link") + "/plant.rt3", "brumet@plant.service"},  // the same folder
      {etc + "/../etc/./plant.rt3", "brumet@plant.service"},
      {etc + "/plant.RT3", ""},  // the unit runs NAME.rt3, and names are case-sensitive
      {etc + "/plant.rt2", ""},
      {etc + "/plant.rtu", ""},
      {etc + "/.rt3", ""},
      {etc + "/my plant.rt3", ""},  // a blank is no instance name as given
      {etc + "/pl@nt.rt3", ""},
      {etc + "/sub/plant.rt3", ""},
      {folder.Path("elsewhere") + "/plant.rt3", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriverUnitName(c.path, etc), c.unit) << c.path;
  }
}

TEST(DriverUnit, UnitInChargeByItsState) {
  struct Case {
    std::string show;
    bool in_charge;
  };
  const std::vector<Case> cases = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=disabled\n", true},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=disabled\n", true},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=disabled\n", true},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n", true},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled-runtime\n", true},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n", false},
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", false},
      {"ActiveState=active\nLoadState=loaded\n", true},  // order does not matter
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confprog::UnitInCharge(confprog::ParseUnitState(c.show)), c.in_charge) << c.show;
  }
}

// A stand-in systemctl in a folder of its own: `show` prints state.txt, other verbs exit with
// the status in verb-status.txt (0 when missing) after printing errors.txt; every call is
// appended to calls.txt.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    systemctl_ =
        Script("systemctl", "echo \"$*\" >> '" + folder_.Path("calls.txt") +
                                "'\n"
                                "for a in \"$@\"; do\n"
                                "  if [ \"$a\" = show ]; then cat '" +
                                folder_.Path("state.txt") +
                                "' || exit 1; exit 0; fi\n"
                                "done\n"
                                "cat '" +
                                folder_.Path("errors.txt") +
                                "' >&2 2>/dev/null\n"
                                "exit $(cat '" +
                                folder_.Path("verb-status.txt") + "' 2>/dev/null || echo 0)\n");
    brumet_ =
        Script("brumet", "printf '%s|' \"$@\" > '" + folder_.Path("host.tmp") + "'\nmv '" +
                             folder_.Path("host.tmp") + "' '" + folder_.Path("host.txt") + "'\n");
    fs::create_directory(folder_.Path("etc"));
    path_ = folder_.Path("etc/plant.rt3");
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = folder_.Write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  void State(const std::string& active, const std::string& file_state = "disabled") {
    folder_.Write("state.txt", "LoadState=loaded\nActiveState=" + active +
                                   "\nUnitFileState=" + file_state + "\n");
  }
  std::string Calls() { return ReadFile(folder_.Path("calls.txt")); }
  std::string HostArguments() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(folder_.Path("host.txt")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadFile(folder_.Path("host.txt"));
  }

  TempFolder folder_;
  std::string systemctl_;
  std::string brumet_;
  std::string path_;
};

TEST_F(StandIns, RunningUnitIsRestartedThroughSystemd) {
  State("active");
  const std::string unit = DriverUnitInCharge(path_, folder_.Path("etc"), systemctl_);
  ASSERT_EQ(unit, "brumet@plant.service");
  EXPECT_EQ(RestartDriver(unit, path_, systemctl_, brumet_),
            "The driver's unit brumet@plant.service was restarted.");
  EXPECT_EQ(Calls(),
            "show --property=LoadState,ActiveState,UnitFileState brumet@plant.service\n"
            "show --property=ActiveState brumet@plant.service\n"
            "--no-ask-password restart brumet@plant.service\n");
  EXPECT_FALSE(fs::exists(folder_.Path("host.txt")));  // no host outside the unit
}

TEST_F(StandIns, FailedUnitIsClearedBeforeTheRestart) {
  State("failed");
  const std::string unit = DriverUnitInCharge(path_, folder_.Path("etc"), systemctl_);
  ASSERT_EQ(unit, "brumet@plant.service");
  EXPECT_EQ(RestartDriver(unit, path_, systemctl_, brumet_),
            "The driver's unit brumet@plant.service was restarted.");
  EXPECT_NE(Calls().find("--no-ask-password reset-failed brumet@plant.service\n"
                         "--no-ask-password restart brumet@plant.service\n"),
            std::string::npos)
      << Calls();
}

TEST_F(StandIns, RefusedRestartIsReportedWithSystemdsReason) {
  State("active");
  folder_.Write("verb-status.txt", "1\n");
  folder_.Write("errors.txt", "Failed to restart brumet@plant.service: Access denied\nmore\n");
  EXPECT_EQ(RestartDriver("brumet@plant.service", path_, systemctl_, brumet_),
            "The driver's unit brumet@plant.service could not be restarted: Failed to restart "
            "brumet@plant.service: Access denied");
  folder_.Write("errors.txt", "");
  EXPECT_EQ(RestartDriver("brumet@plant.service", path_, systemctl_, brumet_),
            "The driver's unit brumet@plant.service could not be restarted: exit status 1");
  EXPECT_FALSE(fs::exists(folder_.Path("host.txt")));
}

// Without a unit in charge (none for the path, an idle one, or no systemd to ask) the
// window starts the driver host itself, with the path as one argument.
TEST_F(StandIns, WithoutAUnitTheHostIsStarted) {
  State("inactive");
  EXPECT_EQ(DriverUnitInCharge(path_, folder_.Path("etc"), systemctl_), "");
  State("active");
  EXPECT_EQ(DriverUnitInCharge(folder_.Path("plant.rt3"), folder_.Path("etc"), systemctl_), "");
  fs::remove(folder_.Path("state.txt"));  // `show` fails, as it does without systemd
  EXPECT_EQ(DriverUnitInCharge(path_, folder_.Path("etc"), systemctl_), "");
  EXPECT_EQ(DriverUnitInCharge(path_, folder_.Path("etc"), folder_.Path("no-systemctl")), "");

  const std::string path = folder_.Path("etc/my \"plant\".rt3");
  EXPECT_EQ(RestartDriver("", path, systemctl_, brumet_),
            "The driver host was started: brumet Modbus " + path);
  EXPECT_EQ(HostArguments(), "Modbus|" + path + "|");
  EXPECT_EQ(RestartDriver("", path, systemctl_, folder_.Path("no-brumet")),
            "The driver host " + folder_.Path("no-brumet") + " could not be started.");
}

}  // namespace
