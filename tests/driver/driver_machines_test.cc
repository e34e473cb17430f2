// Two machines on one point database on a PostgreSQL server: each "machine" is a network
// namespace made by the test, with its own pymodbus device on its own loopback and a brumet
// host running libModbus.so, reaching the server over a veth pair with private addresses.
// The operators' tool runs in the test's own namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::ChildProcess;
using test_support::TcpCommand;

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kDatabase[] = "site";
constexpr char kRole[] = "vomrel_site";

bool Succeeds(const std::vector<std::string>& argv) {
  return test_support::Run(argv).exit_code == 0;
}

// A network namespace joined to the test's namespace by a veth pair: the test's end has
// address .1 and the namespace's end .2 of its own /24.
class Machine {
 public:
  Machine(const std::string& name, const std::string& subnet)
      : name_(name), outer_(name + "o"), subnet_(subnet) {
    ok_ = Succeeds({kIp, "netns", "add", name_}) &&
          Succeeds({kIp, "link", "add", outer_, "type", "veth", "peer", "name", name_ + "i"}) &&
          Succeeds({kIp, "link", "set", name_ + "i", "netns", name_}) &&
          Succeeds({kIp, "addr", "add", OuterAddress() + "/24", "dev", outer_}) &&
          Succeeds({kIp, "link", "set", outer_, "up"}) &&
          Succeeds({kIp, "-n", name_, "addr", "add", subnet_ + ".2/24", "dev", name_ + "i"}) &&
          Succeeds({kIp, "-n", name_, "link", "set", name_ + "i", "up"}) &&
          Succeeds({kIp, "-n", name_, "link", "set", "lo", "up"});
  }
  ~Machine() {
    test_support::Run({kIp, "link", "del", outer_});
    test_support::Run({kIp, "netns", "del", name_});
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  bool ok() const { return ok_; }
  // Takes the machine's link down at the far end: what it sends is lost without an answer.
  bool CutOff() const { return Succeeds({kIp, "link", "set", outer_, "down"}); }
  std::string OuterAddress() const { return subnet_ + ".1"; }
  // argv run inside the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  std::string outer_;
  std::string subnet_;
  bool ok_ = false;
};

class DriverMachines : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (!test_support::PostgresServer::Installed()) GTEST_SKIP() << "no PostgreSQL server";
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string net = "10." + std::to_string(100 + ::getpid() % 100);
    line1_ = std::make_unique<Machine>("vm" + tag + "a", net + ".1");
    line2_ = std::make_unique<Machine>("vm" + tag + "b", net + ".2");
    ASSERT_TRUE(line1_->ok() && line2_->ok()) << "cannot make network namespaces here";
    server_ = std::make_unique<test_support::PostgresServer>(
        line1_->OuterAddress() + "," + line2_->OuterAddress(), net + ".0.0/16");
    server_->Execute("postgres",
                     std::string("CREATE ROLE ") + kRole + " LOGIN PASSWORD 'Mica-5chist'");
    server_->Execute("postgres", std::string("CREATE DATABASE ") + kDatabase + " OWNER " + kRole);
    passwords_ = dir_.Write("pgpass", "*:" + std::to_string(server_->port()) + ":" + kDatabase +
                                          ":" + kRole + ":Mica-5chist\n");
    ::chmod(passwords_.c_str(), 0600);
    setenv("PGPASSFILE", passwords_.c_str(), 1);
  }
  void TearDown() override { unsetenv("PGPASSFILE"); }

  std::string UriVia(const std::string& address) const {
    return std::string("postgresql://") + kRole + "@" + address + ":" +
           std::to_string(server_->port()) + "/" + kDatabase;
  }

  using Device = test_support::DriverDevice;

  // The device runs inside the machine's namespace, on its own loopback address.
  Device StartDevice(const Machine& machine, const std::string& name, const std::string& holding) {
    Device device;
    device.log = dir_.Path(name + ".log");
    device.process =
        std::make_unique<ChildProcess>(machine.Inside(test_support::DriverDeviceCommand(
            "tcp", "127.0.0.1:0", device.log, {"--holding", holding})));
    device.port = test_support::WaitForReady(*device.process, milliseconds(15000)).value_or(0);
    EXPECT_NE(device.port, 0) << device.process->Errors();
    return device;
  }

  // The host runs the configuration file NAME.rt3, by default named after the machine.
  std::unique_ptr<ChildProcess> StartHost(const Machine& machine, const std::string& host, int port,
                                          const std::vector<MOD_COMMAND>& commands,
                                          const std::string& name = "") {
    MODBUSConf conf;
    conf.Protocol = 0;
    conf.NetworkPort = port;
    conf.ScanInterval = 100;
    for (std::size_t i = 0; i < commands.size(); ++i) conf.Commands[i] = commands[i];
    const std::string path = dir_.Path((name.empty() ? host : name) + ".rt3");
    conf.Save(path);
    return std::make_unique<ChildProcess>(machine.Inside(
        {"/usr/bin/env", "VOMREL_HOST=" + host, "VOMREL_DB=" + UriVia(machine.OuterAddress()),
         "PGPASSFILE=" + passwords_, test_support::BinFolder() + "/brumet", "Modbus", path}));
  }

  // The operators' tool in the test's namespace, as the site's role over loopback TCP; its
  // JSON output, or null when it failed (before the first host made the schema, a point
  // before its first scan).
  json Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--db", UriVia("127.0.0.1"), "--json"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    test_support::RunResult result = test_support::Vomrel(all);
    if (result.exit_code != 0) return nullptr;
    return json::parse(result.output, nullptr, false);
  }
  json Point(int point) {
    json points = Tool({"get", std::to_string(point)});
    return points.is_array() && !points.empty() ? points[0] : json::object();
  }

  static bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
    return test_support::WaitFor(condition, timeout, milliseconds(100));
  }

  // The values the device was sent by function 6, as (address, value).
  static std::vector<std::pair<int, int>> SingleWrites(const Device& device) {
    return test_support::SingleRegisterWrites(device.log);
  }

  // Writes a holding register of a device from inside its namespace, as another master.
  static void SetRegister(const Machine& machine, const Device& device, int address, int value) {
    const std::string script =
        "from pymodbus.client import ModbusTcpClient\n"
        "c = ModbusTcpClient('127.0.0.1', port=" +
        std::to_string(device.port) +
        ")\n"
        "assert c.connect()\n"
        "assert not c.write_register(" +
        std::to_string(address) + ", " + std::to_string(value) +
        ", slave=1).isError()\n"
        "c.close()\n";
    test_support::RunResult result =
        test_support::Run(machine.Inside({"/usr/bin/python3", "-c", script}));
    ASSERT_EQ(result.exit_code, 0) << result.errors;
  }

  test_support::TempFolder dir_;
  std::unique_ptr<Machine> line1_;
  std::unique_ptr<Machine> line2_;
  std::unique_ptr<test_support::PostgresServer> server_;
  std::string passwords_;
};

TEST_F(DriverMachines, HostsOnTwoMachinesShareOneServerDatabase) {
  Device device1 = StartDevice(*line1_, "device1", "0:5,6");
  Device device2 = StartDevice(*line2_, "device2", "0:7,8");
  auto host1 = StartHost(*line1_, "line1", device1.port,
                         {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 100),
                          TcpCommand("127.0.0.1", 1, PresetSingleRegister, 11, 1, 110)});
  auto host2 = StartHost(*line2_, "line2", device2.port,
                         {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, 200),
                          TcpCommand("127.0.0.1", 1, PresetSingleRegister, 21, 1, 210)});

  // Both machines' points update, each owned by its machine's slot 0.
  ASSERT_TRUE(WaitFor(
      [&] {
        json a = Point(101);
        json b = Point(201);
        return a.value("value", 0.0) == 6.0 && b.value("value", 0.0) == 8.0 &&
               a.value("owner_host", "") == "line1" && b.value("owner_host", "") == "line2";
      },
      milliseconds(30000)))
      << host1->Errors() << host2->Errors() << Point(101) << Point(201);
  EXPECT_EQ(Point(100)["owner"], 0);
  EXPECT_EQ(Point(200)["owner"], 0);

  // Setpoints reach the device of the owning machine only.
  ASSERT_FALSE(Tool({"set", "110", "42"}).is_null());
  ASSERT_FALSE(Tool({"set", "210", "43"}).is_null());
  ASSERT_TRUE(
      WaitFor([&] { return !SingleWrites(device1).empty() && !SingleWrites(device2).empty(); },
              milliseconds(15000)));
  EXPECT_EQ(SingleWrites(device1), (std::vector<std::pair<int, int>>{{10, 42}}));
  EXPECT_EQ(SingleWrites(device2), (std::vector<std::pair<int, int>>{{20, 43}}));

  // The server restarts while the device's value changes: the hosts keep scanning and the
  // latest value reaches the database when the server is back.
  server_->Stop();
  SetRegister(*line1_, device1, 1, 66);
  std::this_thread::sleep_for(milliseconds(1500));  // several scans without the server
  server_->Start();
  EXPECT_TRUE(WaitFor([&] { return Point(101).value("value", 0.0) == 66.0; }, milliseconds(30000)))
      << host1->Errors();
  EXPECT_EQ(Point(101)["owner_host"], "line1");

  // line2's host is killed: its slot and points stay taken while its lease runs, and are
  // free and marked failed once it has run out, from the other machine.
  const auto killed = std::chrono::steady_clock::now();
  host2->Signal(SIGKILL);
  ASSERT_TRUE(host2->WaitExit(milliseconds(10000)));
  auto running = [&](const std::string& host) {
    json slots = Tool({"slots"});
    EXPECT_TRUE(slots.is_array());
    for (const json& slot : slots) {
      if (slot["host"] == host && !slot["name"].get<std::string>().empty()) return true;
    }
    return false;
  };
  EXPECT_TRUE(running("line2")) << "the lease still runs";
  ASSERT_TRUE(WaitFor([&] { return !running("line2"); }, milliseconds(30000)));
  // Marked within the lease and a little more, without another host started.
  ASSERT_TRUE(WaitFor([&] { return Point(200).value("failed", false); }, milliseconds(15000)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(15));
  EXPECT_TRUE(Point(200)["owner"].is_null());
  auto host3 = StartHost(*line1_, "line1", device1.port,
                         {TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 1, 300)}, "line1-b");
  ASSERT_TRUE(WaitFor([&] { return Point(300).value("value", 0.0) == 5.0; }, milliseconds(30000)))
      << host3->Errors();
  EXPECT_EQ(Point(300)["owner"], 1);  // line1's second slot
  EXPECT_EQ(server_->Execute(kDatabase, "SELECT owner FROM points WHERE point = 200"), "-1");
  EXPECT_EQ(server_->Execute(kDatabase, "SELECT status & 8 FROM points WHERE point = 200"), "0");
  EXPECT_TRUE(running("line1"));

  EXPECT_EQ(host3->Stop(), 0) << host3->Errors();

  // The server drops out of line1's reach without a word: the host still stops on SIGTERM
  // within about its bound, not after one connect time-out per call on its way out.
  ASSERT_TRUE(line1_->CutOff());
  std::this_thread::sleep_for(milliseconds(1500));  // scans that cannot reach the server
  const auto asked = std::chrono::steady_clock::now();
  host1->Signal(SIGTERM);
  ASSERT_TRUE(host1->WaitExit(milliseconds(30000))) << host1->Errors();
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
  // The host's bound is 2 s; a connect or statement to a server that does not answer
  // takes up to 2 s of it, and the machine is loaded.
  EXPECT_LT(took, milliseconds(4000)) << took.count() << " ms\n" << host1->Errors();
}

}  // namespace
