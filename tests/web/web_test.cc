// The web view's parts on their own: escaping, listen addresses, forms, metric labels, and
// the users file as `vomrel serve passwd` keeps it and the view reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "web/html.h"
#include "web/http.h"
#include "web/metrics.h"
#include "web/users.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Tests the web view's helpers one at a time, mostly as tables of cases looped under SCOPED_TRACE
// so that a failure names its input. The users-file tests work in a TempFolder and read permission
// bits back through stat. The last test runs the built vomrel binary through a shell so that the
// password arrives on standard input.
TEST(Html, EscapesMarkupControlsAndBytesThatAreNoUtf8) {
  struct Case {
    std::string text;
    std::string html;
  };
  // Cases cover the markup characters, already-escaped text escaped again, and tab and newline
  // kept as they are. Other control characters and each malformed byte are replaced, while valid
  // multibyte characters pass through. A cut-off sequence followed by '<' still escapes the '<',
  // so a bad lead byte never swallows the byte after it.
  for (const Case& c : std::vector<Case>{
           {"pump 1", "pump 1"},
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
           {"&amp;", "&amp;amp;"},
           {"line\nnext\ttab", "line\nnext\ttab"},
           {"bell\x07"
            "esc\x1b"
            "del\x7f",
            "bell\xEF\xBF\xBD"
            "esc\xEF\xBF\xBD"
            "del\xEF\xBF\xBD"},
           {"\xC2\xB0"
            "C \xE2\x82\xAC \xF0\x9F\x94\xA5",
            "\xC2\xB0"
            "C \xE2\x82\xAC \xF0\x9F\x94\xA5"},
           {"\xFF<", "\xEF\xBF\xBD&lt;"},
           {"\xC3", "\xEF\xBF\xBD"},
           {"\xC3<", "\xEF\xBF\xBD&lt;"},
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
       }) {
    SCOPED_TRACE(c.text);
    // Html takes the raw text and must give exactly the expected bytes, not just contain them.
    EXPECT_EQ(web::Html(c.text), c.html);
  }
}

TEST(ListenAddress, ParsesAddressesAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool valid;
    std::string host;
    int port;
    bool ipv6;
  };
  // Cases require a port after the colon, in the range 0 to 65535 and digits only. The host must
  // be numeric, so localhost is refused, and an IPv6 host must be bracketed with the colon right
  // after the bracket.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8480", true, "127.0.0.1", 8480, false},
                                         {"0.0.0.0:0", true, "0.0.0.0", 0, false},
                                         {"[::1]:9000", true, "::1", 9000, true},
                                         {"127.0.0.1", false, "", 0, false},
                                         {"127.0.0.1:", false, "", 0, false},
                                         {"127.0.0.1:65536", false, "", 0, false},
                                         {"127.0.0.1:80a", false, "", 0, false},
                                         {"localhost:80", false, "", 0, false},
                                         {"[::1]9000", false, "", 0, false},
                                         {"::1:9000", false, "", 0, false}}) {
    SCOPED_TRACE(c.text);
    if (!c.valid) {
      // A refused address must throw std::invalid_argument; continue skips the field checks meant
      // for valid cases.
      EXPECT_THROW(web::ParseListenAddress(c.text), std::invalid_argument);
      continue;
    }
    const web::ListenAddress address = web::ParseListenAddress(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.ipv6, c.ipv6);
  }
}

TEST(Form, DecodesNamesAndValues) {
  using Form = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Form form;
  };
  // Cases show '+' and %20 both decoding to a space and a name without '=' getting an empty value.
  // A malformed percent escape is kept literally, and empty pairs from repeated '&' are dropped.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"value=12.5&csrf=ab", {{"value", "12.5"}, {"csrf", "ab"}}},
           {"user=a+b%20c&password=%3D%26%25", {{"user", "a b c"}, {"password", "=&%"}}},
           {"flag&x=", {{"flag", ""}, {"x", ""}}},
           {"bad=%zz%4", {{"bad", "%zz%4"}}},
           {"&&a=1&&", {{"a", "1"}}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(web::ParseForm(c.text), c.form);
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(web::LabelValue("plain 1.2.3.4:502"), "plain 1.2.3.4:502");
  // Quote, backslash and newline become backslash escapes; spaces, dots and colons stay as they
  // are.
  EXPECT_EQ(web::LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  vomrel::DeviceRecord device;
  device.slot = 2;
  device.device = "odd\"name";
  device.requests = 7;
  const std::string text =
      web::MetricsText({.devices = {device}, .slots = {}, .points = {}, .scans = 3});
  EXPECT_THAT(
      text,
      HasSubstr("trevalo_device_requests_total{slot=\"2\",device=\"odd\\\"name\",unit=\"0\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("trevalo_scans_total 3\n"));
  // Never answered and never failed: no time is made up.
  EXPECT_THAT(text, testing::Not(HasSubstr("trevalo_device_last_good_reply_timestamp_seconds{")));
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file type.
// A failed stat fails the test, yet returns 0 from the zeroed struct.
mode_t Mode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(UsersFile, PasswordsSetAreCheckedAndOthersKept) {
  test_support::TempFolder dir;
  const std::string path = dir.Path("web-users");
  // The first call creates the file, and it must be readable by its owner only.
  web::SetPassword(path, "alice", "Basalt-1");
  EXPECT_EQ(Mode(path), 0600u);
  web::SetPassword(path, "bob", "Granite-2");
  web::SetPassword(path, "alice", "Basalt-3");
  const web::Users users(path);
  // Setting alice a second time replaced her entry instead of adding one, so two users remain.
  EXPECT_EQ(users.size(), 2u);
  struct Case {
    const char* user;
    const char* password;
    bool good;
  };
  // Only the latest password counts. Checks are case sensitive, and an unknown or empty user is
  // refused.
  for (const Case& c : std::vector<Case>{{"alice", "Basalt-3", true},
                                         {"alice", "Basalt-1", false},
                                         {"bob", "Granite-2", true},
                                         {"bob", "granite-2", false},
                                         {"carol", "Basalt-3", false},
                                         {"", "", false}}) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    EXPECT_EQ(users.Check(c.user, c.password), c.good);
  }
  const std::string text = test_support::ReadFile(path);
  // No password text is stored; each line is NAME:HASH with an argon2id hash.
  EXPECT_THAT(text, testing::Not(HasSubstr("Basalt")));
  EXPECT_THAT(text, StartsWith("alice:$argon2id$"));
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  // The group's right to read is kept, the others' never given.
  chmod(path.c_str(), 0640);
  web::SetPassword(path, "bob", "Granite-4");
  EXPECT_EQ(Mode(path), 0640u);
}

TEST(UsersFile, BadInputIsRefusedAndChangesNothing) {
  test_support::TempFolder dir;
  const std::string path = dir.Path("web-users");
  web::SetPassword(path, "alice", "Basalt-1");
  const std::string before = test_support::ReadFile(path);
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"a b", "x"}, {"a:b", "x"}, {std::string(65, 'a'), "x"}, {"bob", ""}}) {
    SCOPED_TRACE(user);
    EXPECT_THROW(web::SetPassword(path, user, password), web::UsersError);
  }
  // Every refusal left the file byte for byte as it was.
  EXPECT_EQ(test_support::ReadFile(path), before);
  EXPECT_THROW(web::SetPassword(dir.Path("no-folder/users"), "alice", "x"), web::UsersError);

  struct Damaged {
    const char* name;
    std::string text;
    std::string error;
  };
  for (const Damaged& c : std::vector<Damaged>{
           {"no hash", "alice\n", "line 1: expected NAME:HASH"},
           {"a password", "# users\nalice:secret\n", "line 2: expected NAME:HASH"},
           {"twice", before + before, "line 2: alice is named twice"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string damaged = dir.Write(c.name, c.text);
    // Each damaged file gets mode 0600 so that the permission check cannot hide the parse error
    // being tested.
    chmod(damaged.c_str(), 0600);
    try {
      web::Users users(damaged);
      ADD_FAILURE() << "read";
    } catch (const web::UsersError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
    }
  }
  // Others may read the file, which Users must refuse even though its content is valid.
  chmod(path.c_str(), 0604);
  try {
    web::Users users(path);
    ADD_FAILURE() << "a world-readable file was used";
  } catch (const web::UsersError& error) {
    EXPECT_THAT(error.what(), HasSubstr("every user of the machine"));
  }
}

// The administrator's command: the password from standard input, never from the command line.
TEST(UsersFile, PasswdCommandReadsOneLine) {
  test_support::TempFolder dir;
  const std::string path = dir.Path("web-users");
  const std::string vomrel = test_support::BinFolder() + "/vomrel";
  // The shell gets the arguments after the script as $0 to $3. printf turns the \n in the input
  // into real newlines, so the password never appears on vomrel's command line.
  auto passwd = [&](const std::string& input, const std::string& user) {
    return test_support::Run({"/bin/sh", "-c",
                              "printf \"$0\" | \"$1\" serve passwd --users \"$2\" \"$3\"", input,
                              vomrel, path, user});
  };
  // Only the first line becomes the password; the Check below passes with Basalt-1, not with the
  // second line.
  const test_support::RunResult set = passwd("Basalt-1\\nnot this\\n", "alice");
  EXPECT_EQ(set.exit_code, 0) << set.errors;
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(web::Users(path).Check("alice", "Basalt-1"));
  const std::string before = test_support::ReadFile(path);
  for (const auto& [input, user] : std::vector<std::pair<std::string, std::string>>{
           {"", "bob"}, {"\\n", "bob"}, {"x\\n", "b/b"}}) {
    SCOPED_TRACE(user + " " + input);
    const test_support::RunResult refused = passwd(input, user);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.errors, StartsWith("vomrel serve passwd: "));
  }
  EXPECT_EQ(test_support::ReadFile(path), before);
  // The view will not start on a file that everyone may read.
  chmod(path.c_str(), 0644);
  // With mode 0644, serve must fail at start and tell the administrator to remove others' rights.
  const test_support::RunResult serve = test_support::Vomrel(
      {"--db", dir.Path("v.db"), "serve", "--listen", "127.0.0.1:0", "--users", path});
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_THAT(serve.errors, HasSubstr("chmod o-rwx"));
}

}  // namespace
