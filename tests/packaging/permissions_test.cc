// Who may change what under /etc/trevalo: the package script's owners and modes on a staged
// root, and members of the group (not root) using rtconf and the driver on that root. The
// members are uids that no account has, taken on with setpriv; the group is the one the
// script made in the staged root. Everything here needs root (chown, setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/com2tcp_conf.h"
#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/store.h"

namespace {

namespace fs = std::filesystem;

using test_support::RunResult;
using test_support::TempFolder;

constexpr uid_t kMember = 64101;
constexpr uid_t kOtherMember = 64102;
constexpr uid_t kOutsider = 64103;

std::string Rtconf() {
  return test_support::BinFolder() + "/rtconf";
}

// The number of `name` in the staged root's passwd or group file; -1 when it is not there.
long long IdIn(const fs::path& file, const std::string& name) {
  std::istringstream lines(test_support::ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    const auto number = line.find(':', name.size() + 1) + 1;
    return std::stoll(line.substr(number, line.find(':', number) - number));
  }
  return -1;
}

class StagedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and other users need root";
    // The members must reach the tree, as they reach / on a machine.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(Staged("/etc/trevalo"));
    test_support::WriteFile(Staged("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    test_support::WriteFile(Staged("/etc/group"), "root:x:0:\n");
    fs::copy_file(test_support::SourceDir() + "/packaging/registry.reg",
                  Staged("/etc/trevalo/registry.reg"));
    fs::copy_file(test_support::SourceDir() + "/packaging/trevalo.conf",
                  Staged("/etc/trevalo/trevalo.conf"));
    ASSERT_EQ(Postinst(""), 0);
    group_ = IdIn(Staged("/etc/group"), "trevalo");
    ASSERT_GT(group_, 0);
    setenv("TREVALO_REGISTRY", Staged("/etc/trevalo/registry.reg").c_str(), 1);
    setenv("TREVALO_DOSDEVICES", Staged("/etc/trevalo/dosdevices").c_str(), 1);
  }

  fs::path Staged(const std::string& installed) const {
    return root_.path() / fs::path(installed).relative_path();
  }

  // The package's configure step on the staged root; `previous` is the version upgraded from.
  int Postinst(const std::string& previous) const {
    const RunResult run = test_support::Run(
        {"/usr/bin/env", "DPKG_ROOT=" + root_.path().string(), "/bin/sh",
         test_support::SourceDir() + "/debian/trevalo.postinst", "configure", previous});
    EXPECT_EQ(run.errors, "");
    return run.exit_code;
  }

  // Runs `script` under sh as `uid` (in the group trevalo unless `outsider`), with the
  // arguments as $0, $1...
  RunResult As(uid_t uid, const std::string& script, const std::vector<std::string>& arguments,
               bool outsider = false) const {
    std::vector<std::string> argv = {
        "/usr/bin/setpriv",
        "--reuid=" + std::to_string(uid),
        "--regid=" + std::to_string(uid),
        outsider ? "--clear-groups" : "--groups=" + std::to_string(group_),
        "--",
        "/bin/sh",
        "-c",
        script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test_support::Run(argv);
  }

  TempFolder root_;
  long long group_ = -1;
};

struct Expected {
  const char* path;
  const char* owner;
  mode_t mode;  // type bits left out
};

// The owners and modes the README gives, on a first install and again on an upgrade over a
// tree that an earlier version left with root's group and modes; an administrator's
// dpkg-statoverride wins over both.
TEST_F(StagedRoot, PostinstGivesTheDocumentedOwnersAndModes) {
  const std::vector<Expected> expected = {
      {"/etc/trevalo", "root", 03775},
      {"/etc/trevalo/registry.reg", "root", 0664},
      {"/etc/trevalo/trevalo.conf", "root", 0644},
      {"/etc/trevalo/dosdevices", "root", 02775},
      {"/etc/trevalo/postgresql", "root", 02750},
      {"/var/lib/trevalo", "trevalo", 02770},
  };
  const long long driver = IdIn(Staged("/etc/passwd"), "trevalo");
  ASSERT_GT(driver, 0);
  EXPECT_NE(test_support::ReadFile(Staged("/etc/passwd")).find(":/usr/sbin/nologin\n"),
            std::string::npos);
  const auto check = [&](const std::string& when) {
    for (const Expected& e : expected) {
      struct stat st {};
      ASSERT_EQ(::stat(Staged(e.path).c_str(), &st), 0) << when << " " << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << when << " " << e.path;
      EXPECT_EQ(st.st_uid, std::string(e.owner) == "root" ? 0 : driver) << when << " " << e.path;
      EXPECT_EQ(st.st_gid, group_) << when << " " << e.path;
    }
  };
  check("first install");

  for (const Expected& e : expected) {
    ASSERT_EQ(::chown(Staged(e.path).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(Staged(e.path).c_str(), fs::is_directory(Staged(e.path)) ? 0755 : 0644), 0);
  }
  ASSERT_EQ(Postinst("1.0"), 0);
  check("upgrade");
  EXPECT_EQ(IdIn(Staged("/etc/passwd"), "trevalo"), driver) << "the user is made once";

  fs::create_directories(Staged("/var/lib/dpkg"));
  const RunResult override_mode =
      test_support::Run({"/usr/bin/dpkg-statoverride", "--root", root_.path().string(), "--add",
                         "root", "root", "0700", "/etc/trevalo/dosdevices"});
  ASSERT_EQ(override_mode.exit_code, 0) << override_mode.errors;
  ASSERT_EQ(::chown(Staged("/etc/trevalo/dosdevices").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(Staged("/etc/trevalo/dosdevices").c_str(), 0700), 0);
  ASSERT_EQ(Postinst("1.0"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(Staged("/etc/trevalo/dosdevices").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_gid, 0u);
}

// A member may change the group's files in /etc/trevalo but not move, replace or delete
// root's, and what a member writes the driver can read whatever the member's umask.
TEST_F(StagedRoot, MembersShareFilesButCannotReplaceRootsFiles) {
  const std::string plant = Staged("/etc/trevalo/plant.rt3").string();
  const std::string json = test_support::SourceDir() + "/examples/plant.json";
  const std::string write = "umask 077 && exec \"$0\" write \"$1\" < \"$2\"";
  const RunResult first = As(kMember, write, {Rtconf(), plant, json});
  ASSERT_EQ(first.exit_code, 0) << first.errors;
  struct stat st {};
  ASSERT_EQ(::stat(plant.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, kMember);
  EXPECT_EQ(st.st_gid, group_);
  const RunResult read = As(kOtherMember, "exec \"$0\" show \"$1\"", {Rtconf(), plant});
  EXPECT_EQ(read.exit_code, 0) << read.errors;

  // Another member saves over it: the file stays the first member's, with its mode.
  const RunResult second = As(kOtherMember, write, {Rtconf(), plant, json});
  EXPECT_EQ(second.exit_code, 0) << second.errors;
  ASSERT_EQ(::stat(plant.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kMember);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  const std::string registry = Staged("/etc/trevalo/registry.reg").string();
  const std::string before = test_support::ReadFile(registry);
  struct Refused {
    const char* what;
    const char* script;
  };
  for (const Refused& r : {
           Refused{"delete the registry", "rm -f \"$0\""},
           Refused{"move another file over it", "echo x > \"$0.new\" && mv -f \"$0.new\" \"$0\""},
           Refused{"replace the port folder", "mv \"${0%/*}/dosdevices\" \"${0%/*}/old\""},
           Refused{"delete another member's file", "rm -f \"${0%/*}/plant.rt3\""},
       }) {
    const RunResult run = As(kOtherMember, r.script, {registry});
    EXPECT_NE(run.exit_code, 0) << r.what;
  }
  EXPECT_EQ(test_support::ReadFile(registry), before);
  EXPECT_TRUE(fs::is_directory(Staged("/etc/trevalo/dosdevices")));
  EXPECT_TRUE(fs::exists(plant));
}

// `rtconf map write` changes the map and the registry value together: a registry file the
// member cannot write leaves the map as it was, or leaves no map where there was none.
TEST_F(StagedRoot, MapWriteWithAnUnwritableRegistryChangesNeitherFile) {
  const std::string registry = Staged("/etc/trevalo/registry.reg").string();
  ASSERT_EQ(::chmod(registry.c_str(), 0644), 0);
  const std::string before = test_support::ReadFile(registry);
  fs::create_directories(Staged("/etc/trevalo/ombrisk"));
  fs::permissions(Staged("/etc/trevalo/ombrisk"), fs::perms(0777));
  const std::string config_path = Staged("/etc/trevalo/ombrisk/Ports.cfg").string();
  const std::string map_path = CCom2TcpConf::MapFilePathFor(config_path);
  const fs::path input = root_.path() / "entries.json";
  test_support::WriteFile(input, R"([{"com": 5, "port": 1502, "address": "127.0.0.1"}])");
  for (const bool map_there : {false, true}) {
    SCOPED_TRACE(map_there ? "over a map" : "no map before");
    fs::remove(map_path);
    std::string old_map;
    if (map_there) {
      CCom2TcpConf map;
      map.TcpPort[0] = 2000;
      map.ComNumber[0] = 9;
      map.WriteMap(map_path);
      fs::permissions(map_path, fs::perms(0666));  // the member's to change
      old_map = test_support::ReadFile(map_path);
    }
    const RunResult run = As(kMember, "exec \"$0\" map write \"$1\" < \"$2\"",
                             {Rtconf(), config_path, input.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find(registry), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("nothing written"), std::string::npos) << run.errors;
    EXPECT_EQ(test_support::ReadFile(registry), before);
    EXPECT_EQ(fs::exists(map_path), map_there);
    EXPECT_EQ(test_support::ReadFile(map_path), old_map);
    for (const auto& entry : fs::directory_iterator(Staged("/etc/trevalo/ombrisk"))) {
      EXPECT_EQ(entry.path().string(), map_path) << "left behind";
    }
  }
  // With the registry the group's again, the same command changes both.
  ASSERT_EQ(::chmod(registry.c_str(), 0664), 0);
  const RunResult run =
      As(kMember, "exec \"$0\" map write \"$1\" < \"$2\"", {Rtconf(), config_path, input.string()});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(CCom2TcpConf::ReadConfigPath(), config_path);
  CCom2TcpConf written;
  ASSERT_TRUE(written.ReadMap(map_path));
  EXPECT_EQ(written.ComNumber[0], 5);
  EXPECT_EQ(written.TcpPort[0], 1502);
  struct stat st {};
  ASSERT_EQ(::stat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the registry stays root's";
}

// A member links a COM port to a serial device by a stable path with rtconf, and the driver
// reads a device through it; someone outside the group cannot change the links.
TEST_F(StagedRoot, MemberMapsASerialPortThatTheDriverUses) {
  test_support::TestEnvironment env;
  setenv("TREVALO_REGISTRY", Staged("/etc/trevalo/registry.reg").c_str(), 1);
  setenv("TREVALO_DOSDEVICES", Staged("/etc/trevalo/dosdevices").c_str(), 1);
  // The pty pair stands in for an adapter's /dev/serial/by-id/ link: its name is a link too.
  TempFolder lines;
  fs::permissions(lines.path(), fs::perms(0755));
  const fs::path by_id = lines.path() / "usb-Trevalo_Test_Adapter-if00-port0";
  const fs::path device_end = lines.path() / "device";
  test_support::ChildProcess socat({"/usr/bin/socat", "-d", "pty,raw,echo=0,link=" + by_id.string(),
                                    "pty,raw,echo=0,link=" + device_end.string()});
  ASSERT_TRUE(test_support::WaitForPath(by_id, 5000) && test_support::WaitForPath(device_end, 5000))
      << socat.Errors();

  const RunResult outsider =
      As(kOutsider, "exec \"$0\" port link 7 \"$1\"", {Rtconf(), by_id.string()}, true);
  EXPECT_EQ(outsider.exit_code, 1);
  EXPECT_NE(outsider.errors.find("nothing changed"), std::string::npos) << outsider.errors;
  const RunResult link = As(kMember, "exec \"$0\" port link 7 \"$1\"", {Rtconf(), by_id.string()});
  ASSERT_EQ(link.exit_code, 0) << link.errors;
  EXPECT_EQ(link.errors, "") << "a character device is no warning";
  EXPECT_EQ(fs::read_symlink(Staged("/etc/trevalo/dosdevices/com7")), by_id) << "kept as given";
  const RunResult show = As(kOtherMember, "exec \"$0\" port show --json", {Rtconf()});
  ASSERT_EQ(show.exit_code, 0) << show.errors;
  EXPECT_EQ(nlohmann::json::parse(show.output),
            nlohmann::json::parse(R"([{"com":7,"path":")" + by_id.string() +
                                  R"(","exists":true,"character_device":true}])"));

  test_support::ModbusPeer device(test_support::PeerKind::kPymodbus,
                                  test_support::PeerFraming::kRtu, {.device = device_end});
  MODBUSConf conf = test_support::ConfigurationWith(
      1, {test_support::SerialCommand(1, ReadHoldingRegister, 1, 3, 600)});
  conf.ComPort = 7;
  conf.BaudIndex = 5;      // 38400
  conf.DataBitsIndex = 1;  // 8
  conf.ScanInterval = 100;
  const std::string config = env.Path("plant.rt3");
  conf.Save(config);
  test_support::ChildProcess driver({test_support::BinFolder() + "/brumet", "Modbus", config});
  auto store = vomrel::OpenStore(env.Path("vomrel.db"));
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return store->ReadPoint(600).value == 1000 && store->ReadPoint(602).value == 1002; },
      std::chrono::seconds(10)))
      << driver.Errors();
}

}  // namespace
