// The installed tree, staged with DESTDIR from this build: it holds exactly the listed files,
// its programs run from where they are installed and find their libraries and the plug-in,
// and the systemd unit passes systemd-analyze.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "driver/app.h"
#include "mbmaster/mbus_trace.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "trevalo_version.h"
#include "vomrel/store.h"

namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";

// The list's entries as paths of the installed system: files, and folders ending in '/'.
std::set<std::string> ExpectedEntries() {
  std::ifstream list(test_support::SourceDir() + "/packaging/install-list.txt");
  EXPECT_TRUE(list.is_open());
  std::set<std::string> entries;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (!TREVALO_WITH_MANPAGES && line.starts_with("share/man/")) continue;
    entries.insert(line[0] == '/' ? line : std::string(TREVALO_INSTALL_PREFIX) + "/" + line);
  }
  return entries;
}

// What a staged tree holds, in the same form.
std::set<std::string> StagedEntries(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = "/" + fs::relative(entry.path(), root).string();
    if (entry.is_directory() && !entry.is_symlink()) {
      if (fs::is_empty(entry.path())) entries.insert(path + "/");
    } else {
      entries.insert(path);
    }
  }
  return entries;
}

// `text` with the first `from` replaced by `to`; `from` must be there.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new TempFolder;
    setenv("DESTDIR", staging_->path().c_str(), 1);
    install_ = new test_support::RunResult(
        test_support::Run({TREVALO_CMAKE, "--install", TREVALO_BUILD_DIR}));
    unsetenv("DESTDIR");
  }
  static void TearDownTestSuite() {
    delete install_;
    delete staging_;
  }
  void SetUp() override { ASSERT_EQ(install_->exit_code, 0) << install_->errors; }

  static fs::path Staged(const std::string& installed_path) {
    return staging_->path() / fs::path(installed_path).relative_path();
  }
  static std::string Prefixed(const std::string& path) {
    return std::string(TREVALO_INSTALL_PREFIX) + "/" + path;
  }

  static TempFolder* staging_;
  static test_support::RunResult* install_;
};

TempFolder* InstalledTree::staging_ = nullptr;
test_support::RunResult* InstalledTree::install_ = nullptr;

TEST_F(InstalledTree, HoldsExactlyTheListedFiles) {
  const auto expected = ExpectedEntries();
  const auto staged = StagedEntries(staging_->path());
  for (const auto& path : expected) EXPECT_TRUE(staged.count(path)) << "not installed: " << path;
  for (const auto& path : staged) EXPECT_TRUE(expected.count(path)) << "not listed: " << path;
  for (const char* program : {"bin/brumet", "bin/vomrel", "bin/rtconf", "bin/skerrin"}) {
    struct stat st {};
    ASSERT_EQ(stat(Staged(Prefixed(program)).c_str(), &st), 0) << program;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << program;
  }
}

// Each installed program answers --version with its name and the build's one version, which
// also shows that it finds libvomrel.so in the private folder through its run path.
TEST_F(InstalledTree, ProgramsRunFromTheirInstalledPlace) {
  for (const std::string name : {"brumet", "vomrel", "rtconf", "skerrin"}) {
    const auto result = test_support::Run({Staged(Prefixed("bin/" + name)).string(), "--version"});
    EXPECT_EQ(result.exit_code, 0) << name << ": " << result.errors;
    EXPECT_EQ(result.output, name + " " TREVALO_VERSION "\n") << name;
  }
}

// The installed brumet finds the installed plug-in with no search path: the driver starts
// and refuses the missing configuration (exit 1), where a missing plug-in would be exit 2.
TEST_F(InstalledTree, InstalledHostLoadsTheInstalledPlugin) {
  test_support::TestEnvironment environment;
  unsetenv("BRUMET_PLUGIN_PATH");
  const auto result = test_support::Run(
      {Staged(Prefixed("bin/brumet")).string(), "Modbus", environment.Path("missing.rt3")});
  EXPECT_EQ(result.exit_code, 1) << result.errors;
  EXPECT_EQ(result.errors.find("not found beside brumet"), std::string::npos) << result.errors;
}

// A new machine's registry file turns the concurrent read phase and back-off on, as the
// driver reads its values; without the file the driver keeps its own defaults, both off.
TEST_F(InstalledTree, RegistryTurnsConcurrentReadsAndBackoffOn) {
  const test_support::TestEnvironment environment;  // names a registry file that is missing
  const driver::CModbusApp without_file;
  EXPECT_FALSE(without_file.Options().concurrent_devices);
  EXPECT_EQ(without_file.Options().backoff.after_failures, 0u);
  EXPECT_EQ(without_file.Options().backoff.every, 0u);

  setenv("TREVALO_REGISTRY", Staged("/etc/trevalo/registry.reg").c_str(), 1);
  const driver::CModbusApp installed;
  setenv("TREVALO_REGISTRY", environment.Path("registry.reg").c_str(), 1);
  EXPECT_TRUE(installed.Options().concurrent_devices);
  EXPECT_EQ(installed.Options().backoff.after_failures, 3u);
  EXPECT_EQ(installed.Options().backoff.every, 10u);
  EXPECT_FALSE(installed.Options().no_sys_message);
}

// The installed settings file sets nothing: every key is there, commented out, with the
// built-in value that uncommenting it would keep.
TEST_F(InstalledTree, SettingsFileShowsEveryKeyWithItsBuiltInValue) {
  const std::string installed = Staged("/etc/trevalo/trevalo.conf").string();
  const platform::Settings as_installed = platform::ReadSettings(installed);
  EXPECT_TRUE(as_installed.found);
  EXPECT_TRUE(as_installed.values.empty());
  EXPECT_TRUE(as_installed.warnings.empty());

  const test_support::TestEnvironment environment;
  std::istringstream lines(test_support::ReadFile(installed));
  std::string uncommented;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, std::regex("#[a-z_]+ = .*"))) uncommented += line.substr(1) + "\n";
  }
  const std::string edited = environment.Write("trevalo.conf", uncommented);
  fs::permissions(edited, fs::perms(0644));
  const platform::Settings settings = platform::ReadSettings(edited);
  EXPECT_TRUE(settings.warnings.empty());
  const std::map<std::string, std::string> built_in = {
      {"database", vomrel::kDefaultDatabasePath},
      {"history", std::to_string(vomrel::kDefaultHistoryLines)},
      {"db_timeout", "10"},                        // the tool's own default, said in its --help
      {"trace", "/var/lib/trevalo/frames.trace"},  // an example: without it, no trace
      {"trace_size", std::to_string(mbus::kDefaultTraceBytes)},
  };
  EXPECT_EQ(settings.values, built_in);
}

TEST_F(InstalledTree, UnitRunsTheInstalledHostOnTheInstanceConfiguration) {
  const std::string unit = test_support::ReadFile(Staged("/lib/systemd/system/brumet@.service"));
  const std::regex exec_start("\nExecStart=([^\n]*)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(unit, match, exec_start)) << unit;
  EXPECT_EQ(match[1].str(), Prefixed("bin/brumet") + " Modbus /etc/trevalo/%i.rt3");
  for (const char* line : {"\nUser=trevalo\n", "\nRestart=on-failure\n", "\nLimitNICE=-10\n",
                           "\nStandardError=journal\n", "\nTimeoutStopSec=10\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

// libpq takes its password, service, certificate and key files from the account's home,
// /var/lib/trevalo, which every member of the group writes; the unit names them in the folder
// that only root writes instead.
TEST_F(InstalledTree, UnitTakesLibpqFilesFromTheRootOnlyFolder) {
  const std::string unit = test_support::ReadFile(Staged("/lib/systemd/system/brumet@.service"));
  struct Case {
    const char* variable;
    const char* file;
  };
  for (const Case& c : {Case{"PGPASSFILE", "pgpass"}, Case{"PGSERVICEFILE", "pg_service.conf"},
                        Case{"PGSSLROOTCERT", "root.crt"}, Case{"PGSSLCRL", "root.crl"},
                        Case{"PGSSLCERT", "postgresql.crt"}, Case{"PGSSLKEY", "postgresql.key"}}) {
    const std::string line =
        std::string("\nEnvironment=") + c.variable + "=/etc/trevalo/postgresql/" + c.file + "\n";
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

// systemd-analyze verify on an instance of the staged unit, with its programs and manual page
// where the staged tree has them. It reports a directive it cannot parse on standard error
// and still exits 0, so any output fails the check; a broken copy shows the check can fail.
TEST_F(InstalledTree, UnitPassesSystemdAnalyzeVerify) {
  if (!fs::exists(kSystemdAnalyze)) GTEST_SKIP() << kSystemdAnalyze << " is not installed";
  const std::string unit = test_support::ReadFile(Staged("/lib/systemd/system/brumet@.service"));
  // The unit as it will be once installed: its program where the staged tree has it.
  const std::string staged_unit =
      Replaced(unit, "ExecStart=" TREVALO_INSTALL_PREFIX,
               "ExecStart=" +
                   (staging_->path() / fs::path(TREVALO_INSTALL_PREFIX).relative_path()).string());

  struct Case {
    const char* what;
    std::string unit;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"installed unit", staged_unit, true},
      {"unknown restart rule", Replaced(staged_unit, "Restart=on-failure", "Restart=sometimes"),
       false},
      {"missing program", Replaced(staged_unit, "/bin/brumet ", "/bin/no-such-brumet "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder units;
    units.Write("brumet@.service", c.unit);
    // A trailing colon keeps the system's own units (sysinit.target and the rest) in reach.
    setenv("SYSTEMD_UNIT_PATH", (units.path().string() + ":").c_str(), 1);
    const bool with_man = TREVALO_WITH_MANPAGES && fs::exists("/usr/bin/man");
    setenv("MANPATH", Staged(Prefixed("share/man")).c_str(), 1);
    const auto result = test_support::Run(
        {kSystemdAnalyze, "verify", with_man ? "--man=yes" : "--man=no", "brumet@plant.service"});
    unsetenv("SYSTEMD_UNIT_PATH");
    unsetenv("MANPATH");
    const bool passed = result.exit_code == 0 && result.errors.empty() && result.output.empty();
    EXPECT_EQ(passed, c.passes) << result.output << result.errors;
  }
}

// Every manual page carries the month of the release: that of the newest debian/changelog
// entry, read here from its trailer line ("Mon, 14 Dec 2026 12:00:00 +0000"), as help2man
// writes a date (the month in English, in UTC).
TEST_F(InstalledTree, ManualPagesCarryTheReleaseDate) {
  if (!TREVALO_WITH_MANPAGES) GTEST_SKIP() << "built without manual pages";
  std::ifstream changelog(test_support::SourceDir() + "/debian/changelog");
  std::string trailer;
  while (std::getline(changelog, trailer) && !trailer.starts_with(" -- ")) {
  }
  const auto date_at = trailer.find(">  ");
  ASSERT_NE(date_at, std::string::npos) << "no trailer line in debian/changelog";
  tm entry{};
  const char* end = strptime(trailer.c_str() + date_at + 3, "%a, %d %b %Y %H:%M:%S %z", &entry);
  ASSERT_NE(end, nullptr) << trailer;
  const time_t released = timegm(&entry) - entry.tm_gmtoff;
  tm utc{};
  gmtime_r(&released, &utc);
  char month[64] = {};
  ASSERT_GT(strftime(month, sizeof month, "%B %Y", &utc), 0u);

  for (const char* name : {"brumet", "vomrel", "rtconf", "skerrin"}) {
    SCOPED_TRACE(name);
    std::ifstream page(Staged(Prefixed(std::string("share/man/man1/") + name + ".1")));
    ASSERT_TRUE(page.is_open());
    std::string line;
    while (std::getline(page, line) && !line.starts_with(".TH ")) {
    }
    // .TH NAME "1" "DATE" "SOURCE" "MANUAL"
    std::smatch fields;
    ASSERT_TRUE(
        std::regex_match(line, fields, std::regex(R"re(\.TH \S+ "1" "([^"]*)" "[^"]*" "(.*)")re")))
        << line;
    EXPECT_EQ(fields[2].str(), "Trevalo Modbus") << line;
    EXPECT_EQ(fields[1].str(), month) << line;
  }
}

}  // namespace
