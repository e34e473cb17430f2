// Writing the virtual COM map: the map file's path, the file written and read back, the
// JSON entries with their checks, and `rtconf map show|write` as engineers run it, with the
// registry file and the map in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/com2tcp_conf.h"
#include "config/com2tcp_json.h"
#include "tests/config/config_test_support.h"

namespace {

using config_test::ReadFile;
using config_test::TempDir;
using config_test::WriteFile;

// Turns text into the byte vector WriteFile takes and ReadFile returns, so file contents compare
// directly.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The map path is the config path up to its first dot, wherever that dot is, plus ".vct".
// "C:\Drv.1\Map.cfg" becomes "C:\Drv.vct" because its first dot is in the folder name. A path
// without a dot gets the suffix appended, so an empty path gives ".vct".
TEST(MapFilePath, CutAtTheFirstDotOfThePath) {
  const struct {
    const char* config_path;
    const char* map_path;
  } cases[] = {
      {"C:\\Drv\\Map.cfg", "C:\\Drv\\Map.vct"},
      {"C:\\Drv.1\\Map.cfg", "C:\\Drv.vct"},
      {"C:\\Drv\\Map", "C:\\Drv\\Map.vct"},
      {"/etc/trevalo/ombrisk.cfg.bak", "/etc/trevalo/ombrisk.vct"},
      {"", ".vct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCom2TcpConf::MapFilePathFor(c.config_path), c.map_path) << c.config_path;
  }
}

// A map with something in every member, including the columns this system only carries.
CCom2TcpConf FullMap() {
  // Header values, every row, and the three extra integer and text columns all get distinct
  // values. A member lost or mixed up in a round trip therefore shows as a mismatch.
  CCom2TcpConf map;
  map.FirstHeaderValue = 7;
  map.SecondHeaderValue = -3;
  for (int i = 0; i < CCom2TcpConf::kEntries; ++i) {
    map.ComNumber[i] = i + 1;
    map.TcpPort[i] = 1000 + i;
    // Row i gets 10.0.(i / 100).(i % 100); for example, row 123 gets 10.0.1.23.
    map.TcpAddress[i] = "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    for (int k = 0; k < 3; ++k) {
      map.FurtherIntegers[k][i] = i * 10 + k;
      // Lengths cycle through 0, 50, ..., 300 bytes as i % 7 runs from 0 to 6, so both short and
      // long texts are written.
      map.FurtherTexts[k][i] =
          std::string(static_cast<std::size_t>(i % 7) * 50, static_cast<char>('a' + k));
    }
  }
  // A multibyte address checks that non-ASCII text survives the round trip byte for byte.
  map.TcpAddress[4] = "Bühne";
  return map;
}

// Compares every member. The refusal test uses it to show that a failed import left the map as
// FullMap built it.
void ExpectSameMap(const CCom2TcpConf& a, const CCom2TcpConf& b) {
  EXPECT_EQ(a.FirstHeaderValue, b.FirstHeaderValue);
  EXPECT_EQ(a.SecondHeaderValue, b.SecondHeaderValue);
  EXPECT_EQ(a.ComNumber, b.ComNumber);
  EXPECT_EQ(a.TcpPort, b.TcpPort);
  EXPECT_EQ(a.TcpAddress, b.TcpAddress);
  EXPECT_EQ(a.FurtherIntegers, b.FurtherIntegers);
  EXPECT_EQ(a.FurtherTexts, b.FurtherTexts);
}

TEST(WriteMap, ReadMapGetsBackEveryMember) {
  const TempDir dir;
  const CCom2TcpConf written = FullMap();
  // WriteMap runs on a const map. ReadMap returning false stops the test before the comparison.
  written.WriteMap(dir.File("map.vct"));
  CCom2TcpConf read;
  ASSERT_TRUE(read.ReadMap(dir.File("map.vct")));
  // Texts of 255 bytes and more take the longer length prefix.
  ExpectSameMap(read, written);
}

TEST(MapJson, EntriesGoToTheFirstRowsAndEndTheList) {
  CCom2TcpConf map = FullMap();
  // Keys may come in any order, and the entries fill rows 0 and 1 in array order.
  MapEntriesFromJsonText(
      R"([{"com": 5, "port": 502, "address": "192.168.1.20"},
          {"address": "plc-2.local", "port": 1100, "com": 12}])",
      map);
  const CCom2TcpConf full = FullMap();
  EXPECT_EQ(map.ComNumber[0], 5);
  EXPECT_EQ(map.TcpPort[0], 502);
  EXPECT_EQ(map.TcpAddress[0], "192.168.1.20");
  EXPECT_EQ(map.ComNumber[1], 12);
  EXPECT_EQ(map.TcpPort[1], 1100);
  EXPECT_EQ(map.TcpAddress[1], "plc-2.local");
  for (int i = 2; i < CCom2TcpConf::kEntries; ++i) {
    EXPECT_EQ(map.ComNumber[i], 0) << i;
    EXPECT_EQ(map.TcpPort[i], 0) << i;
    EXPECT_EQ(map.TcpAddress[i], "0.0.0.0") << i;
  }
  // What the Ombrisk driver keeps in the map beside the entries stays as it was.
  EXPECT_EQ(map.FirstHeaderValue, full.FirstHeaderValue);
  EXPECT_EQ(map.FurtherIntegers, full.FurtherIntegers);
  EXPECT_EQ(map.FurtherTexts, full.FurtherTexts);
  // The export writes one object per line, with keys in the fixed order com, port, address, and
  // leaves out the reset rows.
  EXPECT_EQ(MapEntriesToJsonText(map),
            "[\n  {\"com\":5,\"port\":502,\"address\":\"192.168.1.20\"},\n"
            "  {\"com\":12,\"port\":1100,\"address\":\"plc-2.local\"}\n]\n");
  // An empty array resets every row, and the export then prints just "[]".
  MapEntriesFromJsonText("[]", map);
  EXPECT_EQ(MapEntriesToJsonText(map), "[]\n");
}

TEST(MapJson, BadEntriesAreRefusedNamingTheEntryAndLeaveTheMap) {
  // Builds 256 valid entries for COM1 to COM256, all distinct, so only their number can be
  // refused.
  std::string many = "[";
  for (int i = 1; i <= 256; ++i) {
    many += (i > 1 ? "," : "") + std::string("{\"com\":") + std::to_string(i) +
            ",\"port\":502,\"address\":\"10.0.0.1\"}";
  }
  many += "]";
  const struct {
    const char* what;
    std::string json;
    // The message need only be part of the error text. Entries are numbered from 1, and once the
    // com value is read the entry is also named by its COM port.
    std::string message;
  } cases[] = {
      {"not JSON", "[{", "not JSON"},
      {"an object", R"({"com": 1, "port": 2, "address": "a"})", "not an array of entries"},
      {"an entry that is no object", R"([5])", "entry 1: 5 is not an object"},
      {"unknown member", R"([{"com": 1, "port": 2, "address": "a", "baud": 9600}])",
       "entry 1: unknown member \"baud\""},
      {"no com", R"([{"port": 2, "address": "a"}])", "entry 1: no \"com\""},
      {"com 0 would end the list", R"([{"com": 0, "port": 2, "address": "a"}])",
       "entry 1: com 0 is not a COM port number"},
      {"com as text", R"([{"com": "COM1", "port": 2, "address": "a"}])",
       "entry 1: \"com\" \"COM1\" is not an integer"},
      {"com beyond 32 bits", R"([{"com": 4294967297, "port": 2, "address": "a"}])",
       "com 4294967297 is not a COM port number"},
      {"port 0", R"([{"com": 1, "port": 0, "address": "a"}])",
       "entry 1 (COM1): port 0 is not 1 to 65535"},
      {"port 65536", R"([{"com": 1, "port": 65536, "address": "a"}])",
       "port 65536 is not 1 to 65535"},
      {"port as fraction", R"([{"com": 1, "port": 502.5, "address": "a"}])",
       "\"port\" 502.5 is not an integer"},
      {"no address", R"([{"com": 1, "port": 2}])", "entry 1 (COM1): no \"address\""},
      {"empty address", R"([{"com": 1, "port": 2, "address": ""}])",
       "address \"\" is not 1 to 19 characters"},
      {"address longer than the lookup hands on",
       R"([{"com": 1, "port": 2, "address": "plant-north.example.org"}])",
       "is not 1 to 19 characters"},
      {"address as number", R"([{"com": 1, "port": 2, "address": 10}])",
       "address 10 is not a text"},
      {"a port twice",
       R"([{"com": 3, "port": 2, "address": "a"}, {"com": 3, "port": 4, "address": "b"}])",
       "entry 2: COM3 is in the map already"},
      {"more entries than the map holds", many, "256 entries: the map holds 255"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh FullMap, so one refusal cannot affect the next.
    CCom2TcpConf map = FullMap();
    try {
      MapEntriesFromJsonText(c.json, map);
      // Reached only if the import did not throw MapJsonError.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const MapJsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
    // This runs after a throw as well. A refused import must leave every member as it was, entries
    // included, so the checks finish before any row is written.
    ExpectSameMap(map, FullMap());
  }
}

// The map file's path is cut at the first dot of the whole path, so the tool's tests run
// in a folder without one (the shared temporary folders have one in their names).
class MapDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the folder, and the pattern has no dot.
  MapDir() {
    std::string pattern = "/tmp/rtconf_map_XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    // The registry variable then points at registry.reg in this folder. Both the tool run through
    // the shell and ReadConfigPath in this process use it. The file itself need not exist yet.
    path_ = pattern;
    ::setenv("TREVALO_REGISTRY", File("registry.reg").c_str(), 1);
  }
  MapDir(const MapDir&) = delete;
  MapDir& operator=(const MapDir&) = delete;
  // Removal errors go into ignored rather than throwing from the destructor.
  ~MapDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built tool in the test folder through the shell, feeding input as standard input and
// capturing both outputs in files there. Relative paths in args are therefore taken from the
// folder.
Result RunRtconf(const MapDir& dir, const std::string& args, const std::string& input = "") {
  WriteFile(dir.File("stdin"), Bytes(input));
  const std::string command = "cd '" + dir.path().string() + "' && '" + RTCONF_PATH + "' " + args +
                              " <stdin >stdout 2>stderr";
  const int status = std::system(command.c_str());
  Result result;
  // std::system returns a wait status. Only a normal exit gives the tool's own exit code; any
  // other end, such as a signal, leaves -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto out = ReadFile(dir.File("stdout"));
  const auto err = ReadFile(dir.File("stderr"));
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}

// Written exactly as map show prints it, so the same text serves as input to map write and as the
// expected output.
const std::string kEntries =
    "[\n  {\"com\":3,\"port\":5020,\"address\":\"127.0.0.1\"},\n"
    "  {\"com\":12,\"port\":1100,\"address\":\"10.0.0.5\"}\n]\n";

// The registry file of an engineer's machine: other drivers' keys and comments stay.
const std::string kRegistryBefore =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "; copied from the old control room PC\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n"
    "\"NoSysMessage\"=dword:00000001\r\n";

TEST(RtconfMap, WriteThenShowGivesTheEntriesBack) {
  const MapDir dir;
  WriteFile(dir.File("registry.reg"), Bytes(kRegistryBefore));
  std::filesystem::create_directory(dir.path() / "ombrisk");
  // A relative path is made absolute: the driver runs in a folder of its own.
  Result r = RunRtconf(dir, "map write ombrisk/com2tcp.cfg", kEntries);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The tool stores the absolute form of the relative path under the test folder.
  const std::string config_path = dir.File("ombrisk/com2tcp.cfg");
  const auto registry = ReadFile(dir.File("registry.reg"));
  // The key is appended after an empty line, keeping the file's earlier contents and its CRLF line
  // ends.
  EXPECT_EQ(std::string(registry.begin(), registry.end()),
            kRegistryBefore +
                "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
                "\"ConfigPath\"=\"" +
                config_path + "\"\r\n");
  // ReadConfigPath, run in this process, finds the same value through the registry variable.
  EXPECT_EQ(CCom2TcpConf::ReadConfigPath(), config_path);
  CCom2TcpConf map;
  ASSERT_TRUE(map.ReadMap(dir.File("ombrisk/com2tcp.vct")));
  EXPECT_EQ(map.ComNumber[1], 12);
  // The two entries fill rows 0 and 1, and row 2's com 0 ends the list.
  EXPECT_EQ(map.ComNumber[2], 0);

  r = RunRtconf(dir, "map show");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kEntries);

  // Without a path the registry's map is rewritten; the registry is left alone.
  const auto registry_time = std::filesystem::last_write_time(dir.File("registry.reg"));
  r = RunRtconf(dir, "map write", R"([{"com": 4, "port": 502, "address": "10.1.1.1"}])");
  ASSERT_EQ(r.status, 0) << r.err;
  // An unchanged modification time shows the registry file was not rewritten at all.
  EXPECT_EQ(std::filesystem::last_write_time(dir.File("registry.reg")), registry_time);
  EXPECT_EQ(RunRtconf(dir, "map show").out,
            "[\n  {\"com\":4,\"port\":502,\"address\":\"10.1.1.1\"}\n]\n");

  // A dot in a folder name cuts the path there, as the lookup does; the tool says where
  // the map went.
  std::filesystem::create_directory(dir.path() / "v1.2");
  // v1.2/com2tcp.cfg is cut at the dot in "v1.2", so the map becomes v1.vct in the test folder.
  // The tool still exits 0 and only warns on standard error.
  r = RunRtconf(dir, "map write v1.2/com2tcp.cfg", kEntries);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "rtconf: the map file is " + dir.File("v1.vct") +
                       ": the path is cut at its first dot, which is in a folder name\n");
  // map show finds the map through the registry, which now names the v1.2 path, and reaches v1.vct
  // by the same cut.
  EXPECT_EQ(RunRtconf(dir, "map show").out, kEntries);
  EXPECT_TRUE(std::filesystem::exists(dir.File("v1.vct")));
}

// Each failure is one line in the lookup's words, exit 1, and nothing written.
TEST(RtconfMap, FailuresLeaveEveryFileAsItWas) {
  const MapDir dir;
  // With no registry file the lookup fails, and the message names the registry file it tried.
  Result r = RunRtconf(dir, "map show");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "rtconf: Virtual COM to TCP: Registry key missing (value ConfigPath of "
            "SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk in " +
                dir.File("registry.reg") + ")\n");
  // Without a registry entry, map write needs a path, and it creates no registry file.
  r = RunRtconf(dir, "map write", kEntries);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("name the Ombrisk configuration path"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("registry.reg")));

  // The REGEDIT4 header with LF line ends is read too. It names map.cfg, whose map.vct does not
  // exist yet.
  const std::string registry =
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\"
      "Ombrisk]\n\"ConfigPath\"=\"" +
      dir.File("map.cfg") + "\"\n";
  WriteFile(dir.File("registry.reg"), Bytes(registry));
  r = RunRtconf(dir, "map show");
  EXPECT_EQ(r.status, 1);
  // The system's error text for the failed open follows the map path.
  EXPECT_EQ(r.err, "rtconf: Virtual COM to TCP: Err opening config file (" + dir.File("map.vct") +
                       ": No such file or directory)\n");

  // A map the lookup cannot read is shown as such and not written over.
  FullMap().WriteMap(dir.File("map.vct"));
  std::vector<uint8_t> cut = ReadFile(dir.File("map.vct"));
  // Dropping the last byte leaves a map the lookup cannot read in full.
  cut.resize(cut.size() - 1);
  WriteFile(dir.File("map.vct"), cut);
  r = RunRtconf(dir, "map show");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "rtconf: Virtual COM to TCP: Error reading file (" + dir.File("map.vct") + ")\n");
  // map write refuses to replace an unreadable map, and the bytes stay exactly as cut.
  r = RunRtconf(dir, "map write", kEntries);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not overwritten"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir.File("map.vct")), cut);

  // Bad entries: neither the map nor the registry changes.
  FullMap().WriteMap(dir.File("map.vct"));
  const std::vector<uint8_t> good_map = ReadFile(dir.File("map.vct"));
  // Port 0 is refused while standard input is read. Neither the named map other.vct nor the
  // registry is touched.
  r = RunRtconf(dir, "map write other.cfg", R"([{"com": 3, "port": 0, "address": "a"}])");
  EXPECT_EQ(r.status, 1);
  // Errors in the entries carry "standard input" as the place they came from.
  EXPECT_EQ(r.err, "rtconf: standard input: entry 1 (COM3): port 0 is not 1 to 65535\n");
  EXPECT_EQ(ReadFile(dir.File("map.vct")), good_map);
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.vct")));
  EXPECT_EQ(ReadFile(dir.File("registry.reg")), Bytes(registry));

  // A registry file that is not an export is refused before the map is written.
  WriteFile(dir.File("registry.reg"), Bytes("not a registry file\n"));
  r = RunRtconf(dir, "map write other.cfg", kEntries);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a registry export"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir.File("registry.reg")), Bytes("not a registry file\n"));
}

}  // namespace
