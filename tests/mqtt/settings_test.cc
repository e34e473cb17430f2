// The bridge's settings file and the password file it names: what is taken, and what is
// refused with the file, line and reason.
#include "mqtt/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace {

using testing::HasSubstr;

TEST(BridgeSettings, EveryKeyIsRead) {
  test_support::TempFolder dir;
  // The trailing newline is in the file but not in what ReadPasswordFile returns at the end of
  // this test.
  const std::string password = dir.Write("password", "Quartz-7Lintel\n");
  // Mode 0600 is needed; the PasswordFile cases show that group- or world-readable files are
  // refused.
  chmod(password.c_str(), 0600);
  // Every key is set away from its default. "publish" mixes a range with a single point, so 150
  // and 300 are inside and 200 is not.
  const std::string path = dir.Write("mqtt.conf",
                                     "# the plant's bridge\n"
                                     "broker = broker.plant:8883\n"
                                     "client_id = hall-3\n"
                                     "prefix = plant/hall3\n"
                                     "publish = 100-199, 300\n"
                                     "writable = 310\n"
                                     "buffer = /var/lib/x\n"
                                     "buffer_history = 25\n"
                                     "username = bridge\n"
                                     "password_file = " +
                                         password +
                                         "\n"
                                         "ca_file = /etc/ca.crt\n"
                                         "cert_file = /etc/c.crt\n"
                                         "key_file = /etc/c.key\n"
                                         "reconnect_max = 4\n"
                                         "devices_every = 9\n");
  const mqtt::BridgeSettings settings = mqtt::ReadBridgeSettings(path);
  EXPECT_EQ(settings.host, "broker.plant");
  EXPECT_EQ(settings.port, 8883);
  EXPECT_EQ(settings.client_id, "hall-3");
  EXPECT_EQ(settings.prefix, "plant/hall3");
  ASSERT_TRUE(settings.publish);
  EXPECT_TRUE(settings.publish->Contains(150));
  EXPECT_TRUE(settings.publish->Contains(300));
  EXPECT_FALSE(settings.publish->Contains(200));
  ASSERT_TRUE(settings.writable);
  EXPECT_TRUE(settings.writable->Contains(310));
  EXPECT_FALSE(settings.writable->Contains(311));
  EXPECT_EQ(settings.buffer, "/var/lib/x");
  EXPECT_EQ(settings.buffer_history, 25);
  EXPECT_EQ(settings.username, "bridge");
  EXPECT_EQ(settings.password_file, password);
  EXPECT_EQ(settings.ca_file, "/etc/ca.crt");
  EXPECT_EQ(settings.cert_file, "/etc/c.crt");
  EXPECT_EQ(settings.key_file, "/etc/c.key");
  // The keys reconnect_max and devices_every land in fields with an _s suffix.
  EXPECT_EQ(settings.reconnect_max_s, 4);
  EXPECT_EQ(settings.devices_every_s, 9);
  EXPECT_EQ(mqtt::ReadPasswordFile(password), "Quartz-7Lintel");
}

TEST(BridgeSettings, AnEmptyFileKeepsTheDefaults) {
  test_support::TempFolder dir;
  // A file holding only a newline is accepted. Publish and writable stay unset, which differs from
  // an empty list, because "writable = " is refused below.
  const mqtt::BridgeSettings settings = mqtt::ReadBridgeSettings(dir.Write("mqtt.conf", "\n"));
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 1883);
  EXPECT_FALSE(settings.publish);
  EXPECT_FALSE(settings.writable);
}

struct BadSettings {
  const char* content;
  // Matched as a substring, not the whole message.
  const char* said;  // what the refusal says, past the file and line
};

class BadSettingsFile : public testing::TestWithParam<BadSettings> {};

TEST_P(BadSettingsFile, IsRefusedNamingTheLine) {
  test_support::TempFolder dir;
  const std::string path = dir.Write("mqtt.conf", std::string("# first\n") + GetParam().content);
  try {
    mqtt::ReadBridgeSettings(path);
    FAIL() << "taken: " << GetParam().content;
  } catch (const mqtt::SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr(path + ":2: "));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().said));
  }
}

// Port 0 and a non-numeric port are both refused as "is not HOST:PORT". "writable = 0" is refused
// as not a point, and a range written high-to-low such as 200-100 is refused as ending before it
// starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFile,
    testing::Values(BadSettings{"brokr = host:1\n", "unknown key \"brokr\""},
                    BadSettings{"broker = host:0\n", "is not HOST:PORT"},
                    BadSettings{"broker = host:http\n", "is not HOST:PORT"},
                    BadSettings{"broker\n", "not a \"key = value\" line"},
                    BadSettings{"publish = 100-\n", "is not a point or a range"},
                    BadSettings{"writable = 200-100\n", "ends before it starts"},
                    BadSettings{"writable = 0\n", "is not a point"},
                    BadSettings{"writable = \n", "no points listed"},
                    BadSettings{"prefix = plant/#\n", "without + or #"},
                    BadSettings{"buffer_history = -1\n", "is not a number of messages"},
                    BadSettings{"reconnect_max = 0\n", "seconds from 1 to 3600"}));

struct PasswordCase {
  const char* name;
  mode_t mode;
  const char* content;
  // Null means the file is accepted; otherwise it is the text the refusal must contain.
  const char* refusal;  // nullptr: taken
};

class PasswordFile : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordFile, IsTakenOnlyWhenNobodyElseMayReadIt) {
  test_support::TempFolder dir;
  const std::string path = dir.Write("password", GetParam().content);
  // The mode is set after writing, so each case tests exactly the permissions it names.
  ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
  const std::string settings =
      dir.Write("mqtt.conf", "username = bridge\npassword_file = " + path + "\n");
  if (GetParam().refusal == nullptr) {
    // When accepted, the settings keep the password file's path, not its contents.
    EXPECT_EQ(mqtt::ReadBridgeSettings(settings).password_file, path);
    return;
  }
  try {
    mqtt::ReadBridgeSettings(settings);
    FAIL() << "taken";
  } catch (const mqtt::SettingsError& error) {
    // The refusal states the file's mode in octal, for example "permissions 0640".
    EXPECT_THAT(error.what(), HasSubstr(GetParam().refusal));
    // The refusal names the file, never what is in it.
    EXPECT_THAT(error.what(), testing::Not(HasSubstr("Quartz")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordFile,
    testing::Values(PasswordCase{"owner_only", 0600, "Quartz-7Lintel\n", nullptr},
                    PasswordCase{"owner_read_only", 0400, "Quartz-7Lintel", nullptr},
                    PasswordCase{"group_readable", 0640, "Quartz-7Lintel\n", "permissions 0640"},
                    PasswordCase{"world_readable", 0644, "Quartz-7Lintel\n", "permissions 0644"},
                    PasswordCase{"empty", 0600, "\n", "holds no password"}),
    [](const testing::TestParamInfo<PasswordCase>& param_info) {
      // Each case's name field becomes its test name, so a failure reads as, for example,
      // PasswordFile.IsTakenOnlyWhenNobodyElseMayReadIt/group_readable.
      return std::string(param_info.param.name);
    });

TEST(BridgeSettings, AMissingPasswordFileIsRefusedByName) {
  test_support::TempFolder dir;
  const std::string settings =
      dir.Write("mqtt.conf", "username = u\npassword_file = " + dir.Path("none") + "\n");
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees that a
  // SettingsError was thrown at all.
  EXPECT_THROW(
      {
        try {
          mqtt::ReadBridgeSettings(settings);
        } catch (const mqtt::SettingsError& error) {
          EXPECT_THAT(error.what(), HasSubstr(dir.Path("none")));
          throw;
        }
      },
      mqtt::SettingsError);
}

}  // namespace
