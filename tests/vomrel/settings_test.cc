// The settings file as the operators' tool follows it: which database each command uses,
// what chose it (option > VOMREL_DB > settings file > built-in), and a refused file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/write_lock.h"

namespace {

using test_support::Vomrel;

// Sets an environment variable for one scope, and restores what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ToolSettings : public ::testing::Test {
 protected:
  std::string WriteSettings(const std::string& text) {
    const std::string path = folder_.Write("trevalo.conf", text);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
  }
  // A database holding point `point` with tag `tag`, so that a command shows which it read.
  std::string MakeDatabase(const std::string& name, int point, const std::string& tag) {
    const std::string path = folder_.Path(name);
    const auto made = Vomrel({"--db", path, "describe", std::to_string(point), "--tag", tag});
    EXPECT_EQ(made.exit_code, 0) << made.errors;
    return path;
  }

  test_support::TempFolder folder_;
};

struct OrderCase {
  const char* name;
  bool option;
  bool environment;
  bool settings_file;
  const char* used;       // "option", "environment", "file", "built-in"
  const char* chosen_by;  // the part of db-info's second line after "chosen by: "
  bool warns;             // VOMREL_DB set the file's database aside
};

TEST_F(ToolSettings, OptionThenEnvironmentThenFileThenBuiltIn) {
  const std::string in_file = MakeDatabase("file.db", 1, "FROM-FILE");
  const std::string in_environment = MakeDatabase("environment.db", 2, "FROM-ENVIRONMENT");
  const std::string in_option = MakeDatabase("option.db", 3, "FROM-OPTION");
  const std::string settings = WriteSettings("# plant\ndatabase = " + in_file + "\n");
  const std::string missing = folder_.Path("missing.conf");
  const std::vector<OrderCase> cases = {
      {"all three", true, true, true, "option", "the --db option", false},
      {"option over the file", true, false, true, "option", "the --db option", false},
      {"environment over the file", false, true, true, "environment", "VOMREL_DB", true},
      {"environment without a file", false, true, false, "environment", "VOMREL_DB", false},
      {"the file alone", false, false, true, "file", "the settings file ", false},
      {"nothing set", false, false, false, "built-in", "the built-in default", false},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable conf("TREVALO_CONF", c.settings_file ? settings : missing);
    ScopedVariable db("VOMREL_DB", c.environment ? std::optional(in_environment) : std::nullopt);
    std::vector<std::string> arguments;
    if (c.option) arguments = {"--db", in_option};
    arguments.push_back("db-info");
    const auto info = Vomrel(arguments);
    const std::string used = std::string(c.used) == "option"        ? in_option
                             : std::string(c.used) == "environment" ? in_environment
                             : std::string(c.used) == "file"        ? in_file
                                                                    : "/var/lib/trevalo/vomrel.db";
    const std::string chosen_by =
        std::string(c.chosen_by) + (std::string(c.used) == "file" ? settings : std::string());
    EXPECT_EQ(info.output.substr(0, info.output.find("schema")),
              "database: " + used + "\nchosen by: " + chosen_by + "\n")
        << info.errors;
    const bool warned = info.errors.find("not " + in_file + " that the settings file " + settings +
                                         " names") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << info.errors;
    if (std::string(c.used) != "built-in") {
      EXPECT_EQ(info.exit_code, 0) << info.errors;
      EXPECT_NE(info.output.find("\nschema version: 5\n"), std::string::npos) << info.output;
      // Every command follows the same choice: the point only that database holds.
      const int point = std::string(c.used) == "option" ? 3 : std::string(c.used) == "file" ? 1 : 2;
      arguments.back() = "--json";
      arguments.insert(arguments.end(), {"get", std::to_string(point)});
      const auto got = Vomrel(arguments);
      EXPECT_EQ(got.exit_code, 0) << got.errors;
      EXPECT_NE(got.output.find(std::string("\"FROM-") + (std::string(c.used) == "option" ? "OPTION"
                                                          : std::string(c.used) == "file"
                                                              ? "FILE"
                                                              : "ENVIRONMENT")),
                std::string::npos)
          << got.output;
    }
  }
}

// The time limit on a held write lock, which the message names, comes from --db-timeout,
// else VOMREL_DB_TIMEOUT, else the file's db_timeout.
TEST_F(ToolSettings, DbTimeoutFollowsTheSameOrder) {
  const std::string database = MakeDatabase("held.db", 1, "T");
  ScopedVariable conf("TREVALO_CONF",
                      WriteSettings("database = " + database + "\ndb_timeout = 0.3\n"));
  ScopedVariable db("VOMREL_DB", std::nullopt);
  const struct {
    const char* option;
    const char* environment;
    const char* limit;
  } cases[] = {
      {"0.5", "0.4", "time limit 0.5 s"},
      {nullptr, "0.4", "time limit 0.4 s"},
      {nullptr, nullptr, "time limit 0.3 s"},
  };
  test_support::HeldWriteLock lock(database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ScopedVariable timeout("VOMREL_DB_TIMEOUT", c.environment
                                                    ? std::optional<std::string>(c.environment)
                                                    : std::nullopt);
    std::vector<std::string> arguments = {"describe", "1", "--tag", "U"};
    if (c.option) arguments.insert(arguments.end(), {"--db-timeout", c.option});
    const auto run = Vomrel(arguments);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find(c.limit), std::string::npos) << run.errors;
  }
}

// A database of an earlier version is named with the version it has, not upgraded by
// looking; a server URI is shown without its password.
TEST_F(ToolSettings, DbInfoShowsSchemaVersionAndHidesPasswords) {
  const std::string old = folder_.Path("old.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version3.db", old);
  ScopedVariable conf("TREVALO_CONF", WriteSettings("database = " + old + "\n"));
  ScopedVariable db("VOMREL_DB", std::nullopt);
  auto info = Vomrel({"db-info"});
  EXPECT_EQ(info.exit_code, 0) << info.errors;
  EXPECT_NE(info.output.find("schema version: 3\n"), std::string::npos) << info.output;
  info = Vomrel({"db-info"});
  EXPECT_NE(info.output.find("schema version: 3\n"), std::string::npos) << info.output;

  // Port 1 of loopback answers no one: the command fails, having shown the name.
  info = Vomrel(
      {"--db", "postgresql://scada:secret@127.0.0.1:1/plant", "--db-timeout", "1", "db-info"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_NE(info.output.find("database: postgresql://scada@127.0.0.1:1/plant\n"), std::string::npos)
      << info.output;
  EXPECT_EQ((info.output + info.errors).find("secret"), std::string::npos);
}

// A refused settings file stops every command with its name and line, before any
// database (the built-in one least of all) is opened or made.
TEST_F(ToolSettings, RefusedFileStopsCommands) {
  const std::string target = folder_.Path("target.db");
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"malformed line", "database = " + target + "\nhistory 5\n", 0644, " line 2: expected"},
      {"password in the URI", "database = postgresql://u:pw@db1/plant\n", 0644,
       " line 1: a password in the database URI is refused"},
      {"world-writable", "database = " + target + "\n", 0666, ": mode 0666"},
  };
  ScopedVariable db("VOMREL_DB", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.Write("bad.conf", c.text);
    std::filesystem::permissions(path, std::filesystem::perms(c.mode));
    ScopedVariable conf("TREVALO_CONF", path);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"db-info"}, {"describe", "1", "--tag", "T"}}) {
      const auto run = Vomrel(arguments);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.errors.find(path + c.message), std::string::npos) << run.errors;
      EXPECT_EQ(run.output.find("database:"), std::string::npos) << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace
