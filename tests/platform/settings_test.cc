// The machine's settings file: what it accepts, what it refuses and how it says so.
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "settings.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::string& text, mode_t mode = 0644) {
    const std::string path = (folder_ / "trevalo.conf").string();
    std::ofstream(path, std::ios::trunc) << text;
    // Root's own group may write; the file gets another so that group-writable means
    // what it does on an operator's machine.
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), 0, 65534), 0);
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path folder_;
};

struct GoodCase {
  const char* name;
  const char* text;
  std::map<std::string, std::string> values;
  std::vector<std::string> warnings;  // a part each warning must hold, in order
};

TEST_F(SettingsFile, ReadsKeysCommentsAndBlanks) {
  const std::vector<GoodCase> cases = {
      {"every key, spaced as people write it",
       "database = /srv/plant/vomrel.db\nhistory=5000\n  db_timeout =  2.5 \ntrace = "
       "/var/lib/trevalo/t.trace\ntrace_size = 1048576\n",
       {{"database", "/srv/plant/vomrel.db"},
        {"history", "5000"},
        {"db_timeout", "2.5"},
        {"trace", "/var/lib/trevalo/t.trace"},
        {"trace_size", "1048576"}},
       {}},
      {"comments, blank lines and CR LF line ends",
       "# the plant's database\r\n\r\n   # indented comment\r\n\t\r\ndatabase = "
       "postgresql://scada@db1/plant\r\n#history = 7\r\n",
       {{"database", "postgresql://scada@db1/plant"}},
       {}},
      {"a URI with a user and no password, and a value holding '='",
       "database = postgresql://scada@db1:5433/plant?sslmode=require\n",
       {{"database", "postgresql://scada@db1:5433/plant?sslmode=require"}},
       {}},
      {"unknown keys warned of by name and line, the rest read",
       "databse = /tmp/x.db\nhistory = 10\nbogus=1\n",
       {{"history", "10"}},
       {"line 1: unknown key \"databse\"", "line 3: unknown key \"bogus\""}},
      {"an empty file", "", {}, {}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text);
    const Settings settings = ReadSettings(path);
    EXPECT_TRUE(settings.found);
    EXPECT_EQ(settings.values, c.values);
    ASSERT_EQ(settings.warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(settings.warnings[i].find(path + " " + c.warnings[i]), std::string::npos)
          << settings.warnings[i];
    }
  }
}

struct BadCase {
  const char* name;
  const char* text;
  mode_t mode;
  std::string message;  // a part the error must hold, after the file's path
};

TEST_F(SettingsFile, RefusesBadFilesNamingFileAndLine) {
  const std::vector<BadCase> cases = {
      {"a line without '='", "history = 3\njust words\n", 0644,
       " line 2: expected \"key = value\", found \"just words\""},
      {"a key with a blank in it", "data base = /x\n", 0644, " line 1: expected \"key = value\""},
      {"no key", "= /x\n", 0644, " line 1: expected \"key = value\""},
      {"a key without a value", "# x\ndatabase =\n", 0644, " line 2: database has no value"},
      {"history not a number", "history = many\n", 0644,
       " line 1: history must be a positive whole number, not many"},
      {"history zero", "history = 0\n", 0644, " line 1: history must be a positive whole number"},
      {"trace size negative", "trace_size = -5\n", 0644,
       " line 1: trace_size must be a positive whole number"},
      {"db_timeout out of range", "db_timeout = 0.01\n", 0644,
       " line 1: db_timeout must be seconds from 0.1 to 3600"},
      {"db_timeout with a trailing word", "db_timeout = 5 s\n", 0644,
       " line 1: db_timeout must be seconds"},
      {"a key set twice", "history = 3\ntrace = /t\nhistory = 4\n", 0644,
       " line 3: history is set again (first on line 1)"},
      {"a password in the URI", "database = postgresql://scada:secret@db1/plant\n", 0644,
       " line 1: a password in the database URI is refused: keep it in libpq's password file"},
      {"a password in the URI, short scheme", "database = postgres://u:p@db1/plant\n", 0644,
       " line 1: a password in the database URI is refused"},
      {"a password as a URI parameter",
       "database = postgresql://db1/plant?sslmode=require&password=x\n", 0644,
       " line 1: a password in the database URI is refused"},
      {"world-writable", "history = 3\n", 0646, ": mode 0646 lets users other than its owner"},
      {"group-writable (group not root)", "history = 3\n", 0664,
       ": mode 0664 lets users other than its owner"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text, c.mode);
    try {
      ReadSettings(path);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& error) {
      EXPECT_NE(std::string(error.what()).find(path + c.message), std::string::npos)
          << error.what();
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

TEST_F(SettingsFile, MissingFileMeansBuiltInsAndOtherFilesAreRefused) {
  const Settings missing = ReadSettings((folder_ / "none.conf").string());
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.values.empty());

  const std::string fifo = (folder_ / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = (folder_ / "dir.conf").string();
  fs::create_directory(folder);
  for (const std::string& path : {fifo, folder}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(
        {
          try {
            ReadSettings(path);
          } catch (const SettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            throw;
          }
        },
        SettingsError);
  }
  // An unreadable file is an error, not a quiet fall back to the built-in database.
  if (::geteuid() != 0) {
    const std::string path = Write("history = 3\n", 0200);
    EXPECT_THROW(ReadSettings(path), SettingsError);
  }
}

}  // namespace
}  // namespace platform
