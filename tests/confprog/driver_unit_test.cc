// Which unit runs the driver on a configuration, and the restart through it or through a new
// driver host. systemd does not run in the test machines, so systemctl is played by a script
// that answers `show` from a file and writes down every call; the driver host by one that
// writes down its arguments.
#include "confprog/driver_unit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "vomrel/store.h"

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
  std::string HostArguments() { return Awaited("host.txt"); }
  // The file once it is there (at most 10 s), then removed for the next start.
  std::string Awaited(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(folder_.Path(name)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = ReadFile(folder_.Path(name));
    fs::remove(folder_.Path(name));
    return text;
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
  EXPECT_EQ(RestartDriver(unit, path_, systemctl_, brumet_, {}),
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
  EXPECT_EQ(RestartDriver(unit, path_, systemctl_, brumet_, {}),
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
  EXPECT_EQ(RestartDriver("brumet@plant.service", path_, systemctl_, brumet_, {}),
            "The driver's unit brumet@plant.service could not be restarted: Failed to restart "
            "brumet@plant.service: Access denied");
  folder_.Write("errors.txt", "");
  EXPECT_EQ(RestartDriver("brumet@plant.service", path_, systemctl_, brumet_, {}),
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
  const std::string log = folder_.Path("brumet.log");
  EXPECT_EQ(
      RestartDriver("", path, systemctl_, brumet_, {.file = log}),
      "The driver host was started: brumet Modbus " + path + "\nIts output goes to " + log + ".");
  EXPECT_EQ(HostArguments(), "Modbus|" + path + "|");
  EXPECT_EQ(RestartDriver("", path, systemctl_, folder_.Path("no-brumet"), {.file = log}),
            "The driver host " + folder_.Path("no-brumet") + " could not be started.");
}

// The host's output goes to the journal through systemd-cat when both are there, else to
// brumet.log beside the database file, else nowhere (a database server).
TEST(DriverUnit, OutputGoesToTheJournalElseBesideTheDatabaseFile) {
  TempFolder folder;
  const std::string systemd_cat = folder.Write("systemd-cat", "#!/bin/sh\n");
  chmod(systemd_cat.c_str(), 0755);
  const std::string not_executable = folder.Write("not-executable", "#!/bin/sh\n");
  const std::string not_a_socket = folder.Write("not-a-socket", "");
  const std::string journal = folder.Path("journal");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, journal.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::string database = folder.Path("data/vomrel.db");
  const std::string beside = folder.Path("data/brumet.log");
  struct Case {
    std::string systemd_cat;
    std::string socket;
    std::string database_file;
    std::vector<std::string> journal;
    std::string file;
  };
  const std::vector<Case> cases = {
      {systemd_cat, journal, database, {systemd_cat, "--identifier=brumet"}, ""},
      {systemd_cat, journal, "", {systemd_cat, "--identifier=brumet"}, ""},
      {systemd_cat, not_a_socket, database, {}, beside},
      {systemd_cat, folder.Path("no-journal"), database, {}, beside},
      {folder.Path("no-systemd-cat"), journal, database, {}, beside},
      {"systemd-cat", journal, database, {}, beside},  // as LocateProgram leaves one not found
      {not_executable, journal, database, {}, beside},
      {folder.Path("no-systemd-cat"), journal, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemd_cat + " " + c.socket + " " + c.database_file);
    const confprog::DriverOutput output =
        confprog::ChooseDriverOutput(c.systemd_cat, c.socket, c.database_file);
    EXPECT_EQ(output.journal, c.journal);
    EXPECT_EQ(output.file, c.file);
  }
  close(listener);
}

// Wherever its output goes, the host runs in a session of its own with nothing to read, so
// that neither the window's end nor its terminal reaches it; a log file is appended to.
TEST_F(StandIns, HostRunsInItsOwnSessionWithItsOutputWhereChosen) {
  // The host writes down its arguments, its process and session and what its standard input
  // is, then writes to both of its streams.
  const std::string host =
      Script("session-brumet",
             "read -r pid _ _ _ _ session _ < /proc/$$/stat\n"
             "printf '%s|' \"$@\" > '" +
                 folder_.Path("host.tmp") +
                 "'\n"
                 "printf '\\n%s %s %s' \"$pid\" \"$session\" \"$(readlink /proc/$$/fd/0)\" "
                 ">> '" +
                 folder_.Path("host.tmp") +
                 "'\n"
                 "echo to output; echo to errors >&2\n"
                 "mv '" +
                 folder_.Path("host.tmp") + "' '" + folder_.Path("host.txt") + "'\n");
  // systemd-cat as far as the host sees it: it runs the program after its options.
  const std::string systemd_cat =
      Script("systemd-cat",
             "printf '%s' \"$1\" > '" + folder_.Path("cat.txt") + "'\nshift\nexec \"$@\"\n");
  const std::string log = folder_.Path("brumet.log");
  folder_.Write("brumet.log", "an earlier run\n");
  const std::string started = "The driver host was started: brumet Modbus " + path_ + "\n";
  struct Case {
    confprog::DriverOutput output;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{.journal = {systemd_cat, "--identifier=brumet"}},
       "Its output goes to the journal: journalctl -t brumet"},
      {{.file = log}, "Its output goes to " + log + "."},
      {{.file = folder_.Path("gone/brumet.log")},
       "Its output is discarded: " + folder_.Path("gone/brumet.log") +
           " could not be opened (No such file or directory)."},
      {{},
       "Its output is discarded: there is no journal, and no database file to keep a log "
       "beside."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(RestartDriver("", path_, systemctl_, host, c.output), started + c.said);
    std::istringstream recorded(HostArguments());
    std::string arguments;
    int pid = 0;
    int session = 0;
    std::string input;
    std::getline(recorded, arguments);
    recorded >> pid >> session >> input;
    EXPECT_EQ(arguments, "Modbus|" + path_ + "|");
    EXPECT_GT(pid, 0);
    EXPECT_EQ(session, pid);  // it leads a session of its own
    EXPECT_NE(session, getsid(0));
    EXPECT_EQ(input, "/dev/null");
  }
  EXPECT_EQ(ReadFile(folder_.Path("cat.txt")), "--identifier=brumet");
  // The host's last words come after the move that the test waited for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(log) != "an earlier run\nto output\nto errors\n" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(log), "an earlier run\nto output\nto errors\n");
  EXPECT_FALSE(fs::exists(folder_.Path("gone")));
}

// The message that leaves other users' drivers running names each and what to do instead.
TEST(DriverUnit, LeftRunningMessageNamesEveryDriverAndTheWayOut) {
  TempFolder folder;
  const std::string etc = folder.Path("etc");
  fs::create_directory(etc);
  const confprog::RunningDriver trevalo{
      .slot = 3, .pid = 1234, .other_user = true, .user = "user trevalo"};
  const confprog::RunningDriver unknown{
      .slot = 7, .pid = 99, .other_user = true, .user = "another user"};
  struct Case {
    std::vector<confprog::RunningDriver> others;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{trevalo},
       etc + "/plant.rt3",
       "The configuration was saved. The driver on " + etc +
           "/plant.rt3 runs as user trevalo (process 1234, slot 3), not as you: it was not "
           "stopped, and no driver was started beside it. Ask root or that user to restart it, or "
           "run it as a unit: systemctl restart brumet@plant"},
      {{trevalo, unknown},
       folder.Path("plant.rt3"),
       "The configuration was saved. The driver on " + folder.Path("plant.rt3") +
           " runs as user trevalo (process 1234, slot 3) and as another user (process 99, slot "
           "7), not as you: it was not stopped, and no driver was started beside it. Ask root or "
           "those users to restart it, or run it as a unit: save it as " +
           etc + "/NAME.rt3 and run systemctl enable --now brumet@NAME"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confprog::LeftRunningMessage(c.others, c.path, etc), c.message);
  }
}

// The drivers on a path, read from the slots of the process's database, with the user each
// runs as: only Modbus drivers (any case) on that very path.
TEST(DriverUnit, DriversOnAPathWithTheirUsers) {
  TempFolder folder;
  const std::string path = folder.Path("plant.rt3");
  const bool root = geteuid() == 0;
  test_support::ChildProcess ours({"/bin/sleep", "60"});
  // As root a second driver runs as nobody; otherwise as the test's user too.
  std::vector<std::string> as_nobody = {"/bin/sleep", "60"};
  if (root) {
    as_nobody.insert(as_nobody.begin(),
                     {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  test_support::ChildProcess theirs(as_nobody);
  test_support::ChildProcess elsewhere({"/bin/sleep", "60"});
  test_support::ChildProcess other_driver({"/bin/sleep", "60"});
  // setpriv has given up root once the program it runs is sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code error;
  while (!fs::read_symlink("/proc/" + std::to_string(theirs.pid()) + "/exe", error)
              .string()
              .ends_with("sleep") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto store = vomrel::OpenStore(std::getenv("VOMREL_DB"));
  const std::optional<int> our_slot = store->ClaimSlot("Modbus", path, ours.pid());
  const std::optional<int> their_slot = store->ClaimSlot("MODBUS", path, theirs.pid());
  ASSERT_TRUE(store->ClaimSlot("Modbus", path + ".old", elsewhere.pid()).has_value());
  ASSERT_TRUE(store->ClaimSlot("OPC", path, other_driver.pid()).has_value());
  ASSERT_TRUE(our_slot.has_value());
  ASSERT_TRUE(their_slot.has_value());

  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::vector<confprog::RunningDriver> found = confprog::DriversOn(path);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].slot, *our_slot);
  EXPECT_EQ(found[0].pid, ours.pid());
  EXPECT_FALSE(found[0].other_user);
  EXPECT_EQ(found[0].user, std::string("user ") + me->pw_name);
  EXPECT_EQ(found[1].slot, *their_slot);
  EXPECT_EQ(found[1].pid, theirs.pid());
  EXPECT_EQ(found[1].other_user, root);
  EXPECT_EQ(found[1].user, root ? "user nobody" : std::string("user ") + me->pw_name);
  EXPECT_TRUE(confprog::DriversOn(folder.Path("other.rt3")).empty());
  for (const auto& slot : store->ListSlots()) {
    if (!slot.name.empty()) store->ReleaseSlot(slot.slot, slot.pid);
  }
}

}  // namespace
