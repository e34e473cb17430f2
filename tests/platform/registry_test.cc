#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/utf16.h"

namespace platform {
namespace {

constexpr const char* kOmbriskKey = "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk";
constexpr const char* kModbusKey = "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS";

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The text as regedit writes it: a byte-order mark, then UTF-16LE code units.
std::vector<uint8_t> Utf16LeWithBom(const std::u16string& text) {
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

struct StringCase {
  const char* name;
  std::vector<uint8_t> file;
  const char* key;
  const char* value_name;
  std::optional<std::string> expected;
};

class RegistryStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(RegistryStringTest, ReadsTextValue) {
  const StringCase& c = GetParam();
  const auto key = FindLocalMachineKey(c.file, c.key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString(c.value_name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, RegistryStringTest,
    ::testing::Values(
        StringCase{"Utf16LeWithBom",
                   Utf16LeWithBom(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                  u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                                  u"Ombrisk]\r\n\"ConfigPath\"=\"C:\\\\Drv\\\\Kl\u00e4r.cfg\"\r\n"),
                   kOmbriskKey, "ConfigPath", "C:\\Drv\\Kl\xc3\xa4r.cfg"},
        StringCase{"Regedit4Ascii",
                   Bytes("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                         "Ombrisk]\n\"ConfigPath\"=\"/srv/ombrisk/map.cfg\"\n"),
                   kOmbriskKey, "ConfigPath", "/srv/ombrisk/map.cfg"},
        StringCase{"Utf8WithBomAndEscapes",
                   Bytes("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\n"
                         "\"ConfigPath\"=\"say \\\"hi\\\" in C:\\\\a\\\\b\"\n"),
                   kOmbriskKey, "ConfigPath", "say \"hi\" in C:\\a\\b"},
        StringCase{"KeyAndValueNamesIgnoreCase",
                   Bytes("REGEDIT4\n[hkey_local_machine\\software\\QELVIAN\\trevalo\\drivers\\"
                         "ombrisk]\n\"CONFIGPATH\"=\"x.cfg\"\n"),
                   kOmbriskKey, "ConfigPath", "x.cfg"},
        StringCase{"ExpandStringInUtf16Hex",
                   Utf16LeWithBom(u"Windows Registry Editor Version 5.00\r\n"
                                  u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                                  u"Ombrisk]\r\n\"ConfigPath\"=hex(2):41,00,2e,00,\\\r\n"
                                  u"  62,00,00,00\r\n"),
                   kOmbriskKey, "ConfigPath", "A.b"},
        StringCase{"LaterSectionOverridesAndDeletes",
                   Bytes("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                         "Ombrisk]\n\"ConfigPath\"=\"old\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
                         "\"ConfigPath\"=\"other key\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\"
                         "Trevalo\\Drivers\\Ombrisk]\n\"ConfigPath\"=-\n"),
                   kOmbriskKey, "ConfigPath", std::nullopt},
        StringCase{"DwordIsNoText",
                   Bytes("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                         "MODBUS]\n\"NoSysMessage\"=dword:00000001\n"),
                   kModbusKey, "NoSysMessage", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct DwordCase {
  const char* name;
  std::string line;
  std::optional<uint32_t> expected;
  std::size_t raw_size;
};

class RegistryDwordTest : public ::testing::TestWithParam<DwordCase> {};

TEST_P(RegistryDwordTest, ReadsDwordAndRawSize) {
  const DwordCase& c = GetParam();
  const auto key =
      FindLocalMachineKey(Bytes("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" +
                                std::string(kModbusKey) + "]\n" + c.line + "\n"),
                          kModbusKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadDword("NoSysMessage"), c.expected);
  const auto raw = key->ReadValue("NoSysMessage");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data.size(), c.raw_size);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegistryDwordTest,
    ::testing::Values(DwordCase{"Ten", "\"NoSysMessage\"=dword:0000000a", 10u, 4},
                      DwordCase{"HighBit", "\"NoSysMessage\"=dword:FFFFFFFE", 0xFFFFFFFEu, 4},
                      // A text "1" is two bytes with its zero, so a 4-byte read still takes it.
                      DwordCase{"TextIsNoDword", "\"NoSysMessage\"=\"1\"", std::nullopt, 2},
                      DwordCase{"LongBinary", "\"NoSysMessage\"=hex:01,00,00,00,00", std::nullopt,
                                5}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct BadCase {
  const char* name;
  std::vector<uint8_t> file;
};

class RegistryBadFileTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(RegistryBadFileTest, Throws) {
  EXPECT_THROW(FindLocalMachineKey(GetParam().file, kOmbriskKey), RegistryFileError);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, RegistryBadFileTest,
    ::testing::Values(
        BadCase{"NoHeader",
                Bytes("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\n")},
        BadCase{"Empty", {}}, BadCase{"OddUtf16", {0xFF, 0xFE, 0x52, 0x00, 0x45}},
        BadCase{"UnclosedText",
                Bytes("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                      "Ombrisk]\n\"ConfigPath\"=\"C:\\\\x\n")},
        BadCase{"BadDword",
                Bytes("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
                      "Ombrisk]\n\"Flag\"=dword:1234567890\n")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RegistryKeyLookup, MissingKeyAndMissingValue) {
  const auto bytes = Bytes(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk\\Sub]\n"
      "\"ConfigPath\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\n"
      "\"NoSysMessage\"=dword:00000001\n[HKEY_CURRENT_USER\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
      "Ombrisk]\n\"ConfigPath\"=\"b\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\n");
  EXPECT_FALSE(FindLocalMachineKey(bytes, kOmbriskKey).has_value());
  EXPECT_FALSE(FindLocalMachineKey(bytes, kModbusKey).has_value());
  const auto empty = FindLocalMachineKey(bytes, "SOFTWARE\\Empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->ReadValue("ConfigPath").has_value());
}

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/registry_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "registry.reg";
    setenv("TREVALO_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TREVALO_REGISTRY");
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(RegistryFileTest, ReadsTheFileNamedByTheEnvironmentAfresh) {
  EXPECT_EQ(RegistryFilePath(), path_.string());
  EXPECT_FALSE(OpenLocalMachineKey(kModbusKey).has_value());
  Write(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\n"
      "\"NoSysMessage\"=dword:00000001\n");
  const auto key = OpenLocalMachineKey(kModbusKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadDword("NoSysMessage"), 1u);
}

TEST_F(RegistryFileTest, DamagedFileIsReportedAndCountsAsMissing) {
  Write("not a registry file\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenLocalMachineKey(kModbusKey).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path_.string()), std::string::npos);
  EXPECT_NE(err.find("not a registry export"), std::string::npos);
}

TEST_F(RegistryFileTest, UnreadableFileIsReportedAndCountsAsMissing) {
  std::filesystem::create_directory(path_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenLocalMachineKey(kModbusKey).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(path_.string()), std::string::npos);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Wide(const std::string& utf8) {
  const std::vector<uint8_t> units = Utf8ToUtf16Le(utf8);
  return "\xFF\xFE" + std::string(units.begin(), units.end());
}

constexpr const char* kOmbriskSection =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]";

// Setting a value edits one place of the file and keeps every other line as it was; the
// expected texts spell out the whole file.
TEST_F(RegistryFileTest, SetStringEditsOnlyItsOwnLine) {
  const std::string modbus =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n"
      "\"NoSysMessage\"=dword:00000001\r\n";
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const struct {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"the value's line is replaced, hex continuation lines included",
       header + modbus + "\r\n" + kOmbriskSection +
           "\r\n\"Other\"=\"x\"\r\n\"configpath\"=hex(2):43,00,3a,00,\\\r\n  5c,00,00,00\r\n"
           "\"After\"=dword:00000002\r\n\r\n; the end\r\n",
       header + modbus + "\r\n" + kOmbriskSection +
           "\r\n\"Other\"=\"x\"\r\n\"ConfigPath\"=\"C:\\\\Drv\\\\Map.cfg\"\r\n"
           "\"After\"=dword:00000002\r\n\r\n; the end\r\n"},
      {"the key without the value gets it behind its last value",
       header + kOmbriskSection + "\r\n\"Other\"=\"x\"\r\n\r\n" + modbus,
       header + kOmbriskSection +
           "\r\n\"Other\"=\"x\"\r\n\"ConfigPath\"=\"C:\\\\Drv\\\\Map.cfg\"\r\n\r\n" + modbus},
      {"the key's last section holds the line that counts",
       std::string("REGEDIT4\n") + kOmbriskSection +
           "\n\"ConfigPath\"=\"old\"\n[HKEY_LOCAL_MACHINE\\X]\n" + kOmbriskSection +
           "\n\"ConfigPath\"=\"older\"\n",
       std::string("REGEDIT4\n") + kOmbriskSection +
           "\n\"ConfigPath\"=\"old\"\n[HKEY_LOCAL_MACHINE\\X]\n" + kOmbriskSection +
           "\n\"ConfigPath\"=\"C:\\\\Drv\\\\Map.cfg\"\n"},
      {"a missing key is added at the end", header + modbus,
       header + modbus + "\r\n" + kOmbriskSection +
           "\r\n\"ConfigPath\"=\"C:\\\\Drv\\\\Map.cfg\"\r\n"},
      {"a missing file is made", "",
       header + kOmbriskSection + "\r\n\"ConfigPath\"=\"C:\\\\Drv\\\\Map.cfg\"\r\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    if (!c.before.empty()) Write(c.before);
    SetLocalMachineString(kOmbriskKey, "ConfigPath", "C:\\Drv\\Map.cfg");
    EXPECT_EQ(ReadAll(path_), c.after) << c.what;
    const auto key = OpenLocalMachineKey(kOmbriskKey);
    ASSERT_TRUE(key.has_value()) << c.what;
    EXPECT_EQ(key->ReadString("ConfigPath"), "C:\\Drv\\Map.cfg") << c.what;
  }
}

// regedit writes UTF-16LE: the file stays so, and texts outside ASCII survive both ways.
TEST_F(RegistryFileTest, SetStringKeepsAWideFileWide) {
  const std::string before = std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                             kOmbriskSection + "\r\n\"Name\"=\"Bühne\"\r\n";
  Write(Wide(before));
  SetLocalMachineString(kOmbriskKey, "ConfigPath", "/srv/Ombrisk \"Süd\"/map.cfg");
  EXPECT_EQ(ReadAll(path_),
            Wide(std::string("Windows Registry Editor Version 5.00\r\n\r\n") + kOmbriskSection +
                 "\r\n\"Name\"=\"Bühne\"\r\n\"ConfigPath\"=\"/srv/Ombrisk "
                 "\\\"Süd\\\"/map.cfg\"\r\n"));
  const auto key = OpenLocalMachineKey(kOmbriskKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString("ConfigPath"), "/srv/Ombrisk \"Süd\"/map.cfg");
  EXPECT_EQ(key->ReadString("Name"), "Bühne");
}

// Nothing is written over a file that is not an export, nor for a text a .reg line cannot
// hold.
TEST_F(RegistryFileTest, SetStringRefusesAndLeavesTheFile) {
  Write("not a registry file\n");
  EXPECT_THROW(SetLocalMachineString(kOmbriskKey, "ConfigPath", "/a.cfg"), RegistryFileError);
  EXPECT_EQ(ReadAll(path_), "not a registry file\n");
  const std::string good =
      std::string("REGEDIT4\n") + kOmbriskSection + "\n\"ConfigPath\"=\"/a.cfg\"\n";
  Write(good);
  for (const std::string& text :
       {std::string("/a\n.cfg"), std::string("/a\r.cfg"), std::string("/a\0b", 4)}) {
    EXPECT_THROW(SetLocalMachineString(kOmbriskKey, "ConfigPath", text), RegistryFileError);
  }
  EXPECT_EQ(ReadAll(path_), good);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_THROW(SetLocalMachineString(kOmbriskKey, "ConfigPath", "/a.cfg"), FileError);
}

TEST(RegistryDefaultPath, UsedWhenTheVariableIsUnset) {
  unsetenv("TREVALO_REGISTRY");
  EXPECT_EQ(RegistryFilePath(), "/etc/trevalo/registry.reg");
}

}  // namespace
}  // namespace platform
