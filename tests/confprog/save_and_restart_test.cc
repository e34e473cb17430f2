// What Save and Restart leaves, against real driver hosts: a driver that another user runs
// outside a unit goes on running and is named, and a driver the window starts itself
// outlives the window, apart from its terminal.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/confprog/confprog_test_support.h"
#include "vomrel/store.h"

namespace confprog_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A system user of the test's own, with a group of the same name; removed with the object.
class TestUser {
 public:
  TestUser() : name_("trevalo-t" + std::to_string(getpid())) {
    const auto made =
        test_support::Run({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                           "--shell", "/usr/sbin/nologin", name_});
    errors_ = made.errors;
    const group* own = made.exit_code == 0 ? getgrnam(name_.c_str()) : nullptr;
    if (own) group_ = own->gr_gid;
  }
  ~TestUser() {
    if (!made()) return;
    test_support::Run({"/usr/sbin/userdel", name_});
    if (getgrnam(name_.c_str())) test_support::Run({"/usr/sbin/groupdel", name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool made() const { return group_ != static_cast<gid_t>(-1); }
  const std::string& name() const { return name_; }
  const std::string& errors() const { return errors_; }
  // The folder, and the files in it, to the user's group and writable by it, as the package
  // shares /var/lib/trevalo with its group; files made in it later go to the group too.
  void Share(const fs::path& folder) const {
    ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), group_), 0) << folder;
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0) << folder;
    for (const auto& entry : fs::directory_iterator(folder)) {
      ASSERT_EQ(chown(entry.path().c_str(), static_cast<uid_t>(-1), group_), 0) << entry.path();
      fs::permissions(entry.path(), fs::perms::group_read | fs::perms::group_write,
                      fs::perm_options::add);
    }
  }

 private:
  std::string name_;
  std::string errors_;
  gid_t group_ = static_cast<gid_t>(-1);
};

class SaveAndRestart : public DialogTest {
 protected:
  // The running Modbus slots on `path`, read by the test's own connection.
  std::vector<vomrel::DriverSlot> SlotsOn(const std::string& path) const {
    std::vector<vomrel::DriverSlot> found;
    for (const auto& slot : store_->ListSlots()) {
      if (slot.name == "Modbus" && slot.configuration == path) found.push_back(slot);
    }
    return found;
  }
  // A configuration the driver runs on, polling a device that is not there.
  void SaveConfiguration(const std::string& path) {
    Type(ctl::kScanInterval, "50");
    Add("1", 2, "40", 2, 100);
    view.QueueFile(path);
    dlg.OnCommand(cmd::kSave);
    view.ClearMessages();
  }
  static fs::path DatabaseFolder() { return fs::path(std::getenv("VOMREL_DB")).parent_path(); }

  std::unique_ptr<vomrel::Store> store_ = vomrel::OpenStore(std::getenv("VOMREL_DB"));
};

// The engineer's window would replace the driver of `trevalo` by one of its own user's, outside
// systemd's watch: it saves, leaves the driver as it is and says whose it is.
TEST_F(SaveAndRestart, AnotherUsersDriverOutsideAUnitGoesOnRunningAndIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and run a driver as it";
  const std::string path = File("plant.rt3");
  SaveConfiguration(path);
  const TestUser user;
  ASSERT_TRUE(user.made()) << user.errors();
  user.Share(folder.path());
  user.Share(DatabaseFolder());
  test_support::ChildProcess driver({"/usr/bin/setpriv", "--reuid=" + user.name(),
                                     "--regid=" + user.name(), "--clear-groups",
                                     test_support::BinFolder() + "/brumet", "Modbus", path});
  std::vector<vomrel::DriverSlot> running;
  ASSERT_TRUE(WaitFor([&] { return (running = SlotsOn(path)).size() == 1; })) << driver.Errors();
  ASSERT_EQ(running[0].pid, driver.pid());

  const fs::path log = DatabaseFolder() / "brumet.log";
  fs::remove(log);
  Type(ctl::kScanInterval, "60");
  dlg.OnCommand(cmd::kSaveAndRestart);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{
                "The configuration was saved. The driver on " + path + " runs as user " +
                user.name() + " (process " + std::to_string(driver.pid()) + ", slot " +
                std::to_string(running[0].slot) +
                "), not as you: it was not stopped, and no driver was started beside it. Ask "
                "root or that user to restart it, or run it as a unit: save it as "
                "/etc/trevalo/NAME.rt3 and run systemctl enable --now brumet@NAME"});
  MODBUSConf saved;
  saved.Load(path);
  EXPECT_EQ(saved.ScanInterval, 60);
  // Not asked to stop, still running, alone on the file.
  const auto after = SlotsOn(path);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].pid, driver.pid());
  EXPECT_FALSE(after[0].terminate);
  EXPECT_FALSE(driver.WaitExit(0ms).has_value());
  EXPECT_FALSE(fs::exists(log));  // no host was started
  EXPECT_EQ(driver.Stop(), 0) << driver.Errors();
}

// Run from a terminal, the window's end hangs its terminal up, and the driver host stops on
// SIGHUP: one started by Save and Restart is in a session of its own, its streams away from
// that terminal, and goes on running after the window's process has ended.
TEST_F(SaveAndRestart, StartedDriverOutlivesTheWindowInASessionOfItsOwn) {
  // The host outlives its parent, the window: the test, as the nearest ancestor left, collects
  // it at the end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string path = File("plant.rt3");
  SaveConfiguration(path);
  test_support::ChildProcess window({test_support::BinFolder() + "/confprog_window_process", path});
  ASSERT_EQ(window.WaitExit(30s), 0) << window.Errors();
  EXPECT_TRUE(window.Output().starts_with("The driver host was started: brumet Modbus " + path +
                                          "\nIts output goes to "))
      << window.Output();

  std::vector<vomrel::DriverSlot> running;
  ASSERT_TRUE(WaitFor([&] { return (running = SlotsOn(path)).size() == 1; })) << window.Output();
  const pid_t host = running[0].pid;
  EXPECT_EQ(getsid(host), host);
  EXPECT_EQ(getpgid(host), host);
  EXPECT_NE(getsid(host), window.pid());  // the window led a session of its own
  const std::string streams = "/proc/" + std::to_string(host) + "/fd/";
  EXPECT_EQ(fs::read_symlink(streams + "0").string(), "/dev/null");
  for (const char* stream : {"1", "2"}) {
    EXPECT_FALSE(fs::read_symlink(streams + stream).string().starts_with("/dev/pts/")) << stream;
  }
  // A host that the hang-up reached would be asked to stop at once and gone within 2 s.
  std::this_thread::sleep_for(2500ms);
  const auto after = SlotsOn(path);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].pid, host);
  EXPECT_FALSE(after[0].terminate);
  EXPECT_EQ(kill(host, 0), 0);

  // Asked to stop as every driver is, it ends of its own with status 0.
  store_->SetTerminate(after[0].slot);
  int status = -1;
  EXPECT_TRUE(WaitFor([&] { return waitpid(host, &status, WNOHANG) == host; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (kill(host, 0) == 0) {
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
  }
}

}  // namespace
}  // namespace confprog_test
