// The driver host with the test plug-in, on a database file of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "trevalo_version.h"
#include "vomrel/store.h"

namespace {

using nlohmann::json;
using test_support::BinFolder;
using test_support::ChildProcess;
using test_support::TempFolder;
using test_support::Vomrel;
using namespace std::chrono_literals;

constexpr int kCounterPoint = 100;  // TestDriver writes its cycle number here

class BrumetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VOMREL_DB", folder_.Path("points.db").c_str(), 1);
    unsetenv("BRUMET_PLUGIN_PATH");
    store_ = vomrel::OpenStore(folder_.Path("points.db"));
  }
  void TearDown() override {
    unsetenv("VOMREL_DB");
    unsetenv("TREVALO_CONF");
    unsetenv("BRUMET_PLUGIN_PATH");
  }

  static std::unique_ptr<ChildProcess> StartHost(const std::string& driver,
                                                 const std::string& config) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{BinFolder() + "/brumet", driver, config});
  }
  double Value(int point) { return store_->ReadPoint(point).value; }
  // Waits until the condition holds; false after 10 s.
  template <typename Condition>
  static bool Eventually(Condition condition) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::optional<vomrel::DriverSlot> SlotOf(pid_t pid) {
    for (const auto& slot : store_->ListSlots()) {
      if (slot.pid == pid) return slot;
    }
    return std::nullopt;
  }

  TempFolder folder_;
  std::unique_ptr<vomrel::Store> store_;
};

// However the stop is asked for, the driver leaves its loop at the end of the cycle in which
// it sees the request, and the host frees the slot.
TEST_F(BrumetTest, StopRequestEndsTheHostWithinOneCycle) {
  const std::vector<std::pair<const char*, std::function<void(ChildProcess&, int)>>> stops = {
      {"vomrel terminate",
       [](ChildProcess&, int slot) {
         ASSERT_EQ(Vomrel({"terminate", std::to_string(slot)}).exit_code, 0);
       }},
      {"SIGTERM", [](ChildProcess& host, int) { host.Signal(SIGTERM); }},
      {"SIGINT", [](ChildProcess& host, int) { host.Signal(SIGINT); }},
  };
  int counter = kCounterPoint;
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    counter += 10;  // a point of this run's own
    const std::string config = std::to_string(counter) + " 200 0";
    auto host = StartHost("TestDriver", config);
    ASSERT_TRUE(Eventually([&] { return Value(counter) >= 2; }));
    auto slot = SlotOf(host->pid());
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->name, "TestDriver");
    EXPECT_EQ(slot->configuration, config);
    // Read before the request, so the cycle running at the request is this one or the next.
    double before = Value(counter);
    stop(*host, slot->slot);
    EXPECT_EQ(host->WaitExit(10s), 0) << host->Errors();
    EXPECT_LE(Value(counter), before + 2);
    EXPECT_EQ(store_->ListSlots().at(slot->slot).name, "");
    EXPECT_EQ(host->Errors(), "");
  }
}

// The journal's two lines of a run, on standard output: the start with the version, the
// configuration, the slot and the database; the stop with how it came about. TestDriver
// cannot tell its counts, so its lines carry none.
TEST_F(BrumetTest, StartAndStopLinesTellTheRun) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(ChildProcess&, int)> stop;  // none: the driver ends by itself
    int exit_code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", "110 20 0", [](ChildProcess& host, int) { host.Signal(SIGTERM); }, 0,
       "signal SIGTERM"},
      {"SIGHUP", "120 20 0", [](ChildProcess& host, int) { host.Signal(SIGHUP); }, 0,
       "signal SIGHUP"},
      {"vomrel terminate", "130 20 0",
       [](ChildProcess&, int slot) {
         ASSERT_EQ(Vomrel({"terminate", std::to_string(slot)}).exit_code, 0);
       },
       0, "terminate flag"},
      {"driver fails", "140 20 -1", nullptr, 1, "driver ended with a failure"},
  };
  const std::string database = folder_.Path("points.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = StartHost("TestDriver", c.config);
    const std::optional<std::string> start = host->ReadLine(10s);
    ASSERT_TRUE(start) << host->Errors();
    // Each run has the first slot, freed by the run before.
    constexpr int kSlot = 0;
    if (c.stop) {
      ASSERT_TRUE(Eventually([&] { return Value(std::stoi(c.config.substr(0, 3))) >= 1; }));
      const auto slot = SlotOf(host->pid());
      ASSERT_TRUE(slot);
      ASSERT_EQ(slot->slot, kSlot);
      c.stop(*host, kSlot);
    }
    EXPECT_EQ(host->WaitExit(10s), c.exit_code) << host->Errors();
    EXPECT_EQ(*start, "brumet " TREVALO_VERSION ": TestDriver started on " + c.config +
                          " in slot " + std::to_string(kSlot) + "; point database " + database);
    EXPECT_EQ(host->ReadLine(1s), "brumet: TestDriver on " + c.config + " stopped: " + c.reason);
    EXPECT_EQ(host->ReadLine(1s), std::nullopt);
    EXPECT_EQ(host->Errors(), "");
  }
}

// The settings file alone names the database: the host runs its driver there, says so in
// its start line, and a file it must refuse stops it before the driver starts.
TEST_F(BrumetTest, DatabaseComesFromTheSettingsFile) {
  unsetenv("VOMREL_DB");
  const std::string named = folder_.Path("named.db");
  const std::string settings = folder_.Write("trevalo.conf", "# plant\ndatabase = " + named + "\n");
  std::filesystem::permissions(settings, std::filesystem::perms(0644));
  setenv("TREVALO_CONF", settings.c_str(), 1);
  auto host = StartHost("TestDriver", "150 10 0");
  EXPECT_EQ(host->ReadLine(10s), "brumet " TREVALO_VERSION
                                 ": TestDriver started on 150 10 0 in slot 0; point database " +
                                     named);
  auto in_named = vomrel::OpenStore(named);
  EXPECT_TRUE(Eventually([&] {
    const auto counter = in_named->FindPoint(150);
    return counter && counter->value >= 1.0;
  }));
  // The operator's tool, without VOMREL_DB as well, stops the driver in that database.
  EXPECT_EQ(Vomrel({"terminate", "0"}).exit_code, 0);
  EXPECT_EQ(host->WaitExit(10s), 0) << host->Errors();
  EXPECT_EQ(host->Errors(), "");
  EXPECT_FALSE(store_->FindPoint(150));

  const std::string bad = folder_.Write("bad.conf", "database = " + named + "\nhistory: 5\n");
  std::filesystem::permissions(bad, std::filesystem::perms(0644));
  setenv("TREVALO_CONF", bad.c_str(), 1);
  auto refused = test_support::Run({BinFolder() + "/brumet", "TestDriver", "151 10 -1"});
  unsetenv("TREVALO_CONF");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.errors.find("brumet: " + bad + " line 2: expected \"key = value\""),
            std::string::npos)
      << refused.errors;
  EXPECT_EQ(refused.output, "");
  EXPECT_FALSE(vomrel::OpenStore(named)->FindPoint(151));
}

TEST_F(BrumetTest, TwoHostsRunInTwoSlots) {
  auto first = StartHost("TestDriver", "100 20 0");
  auto second = StartHost("TestDriver", "200 20 0");
  ASSERT_TRUE(Eventually([&] { return SlotOf(first->pid()) && SlotOf(second->pid()); }));
  auto result = Vomrel({"--json", "slots"});
  ASSERT_EQ(result.exit_code, 0);
  std::map<int, std::string> running;  // pid -> configuration
  std::set<int> slots;
  for (const json& slot : json::parse(result.output)) {
    if (slot["name"] == "TestDriver") {
      running[slot["pid"]] = slot["configuration"];
      slots.insert(slot["slot"].get<int>());
    }
  }
  EXPECT_EQ(running,
            (std::map<int, std::string>{{first->pid(), "100 20 0"}, {second->pid(), "200 20 0"}}));
  EXPECT_EQ(slots, (std::set<int>{0, 1}));
  auto table = Vomrel({"slots"});
  EXPECT_NE(table.output.find(std::to_string(second->pid())), std::string::npos);
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(10s), 0);
  EXPECT_EQ(second->WaitExit(10s), 0);
  for (const auto& slot : store_->ListSlots()) EXPECT_EQ(slot.name, "");
}

TEST_F(BrumetTest, Sigusr1CallsAbortProc) {
  auto host = StartHost("TestDriver", "100 20 0");
  ASSERT_TRUE(Eventually([&] { return Value(kCounterPoint) >= 1; }));
  for (double aborts : {1.0, 2.0}) {
    host->Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return Value(kCounterPoint + 1) == aborts; }));
  }
  auto messages = store_->ReadLines(vomrel::LogKind::kSystemMessage, 0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Abort acknowledged");
  EXPECT_EQ(messages[0].origin, "TestDriver slot 0");
  host->Signal(SIGTERM);
  EXPECT_EQ(host->WaitExit(10s), 0);
}

TEST_F(BrumetTest, ExitStatusTellsHowTheDriverEnded) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;  // part of the error line, empty when none is due
  };
  const std::vector<Case> cases = {
      {{"TestDriver", "100 10 -1"}, 1, ""},
      {{"TestDriver", "not a configuration"}, 1, ""},
      {{"Missing", "plant.rt3"}, 2, "libMissing.so not found"},
      {{"../bin/TestDriver", "100 10 0"}, 2, "not found"},
      // A plug-in that cannot be loaded is a failure; a name that finds none, wrong usage.
      {{"NoExports", "plant.rt3"}, 1, "has no export PPMain"},
      {{"TestDriver"}, 2, "CONFIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> argv{BinFolder() + "/brumet"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = test_support::Run(argv);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.error.empty()) {
      EXPECT_EQ(result.errors, "");
    } else {
      EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    }
  }
  for (const auto& slot : store_->ListSlots()) EXPECT_EQ(slot.name, "");
}

TEST_F(BrumetTest, PluginIsFoundAlongTheSearchPath) {
  std::filesystem::create_directory(folder_.Path("plugins"));
  std::filesystem::copy_file(BinFolder() + "/libTestDriver.so",
                             folder_.Path("plugins/libElsewhere.so"));
  setenv("BRUMET_PLUGIN_PATH", ("/nonexistent::" + folder_.Path("plugins")).c_str(), 1);
  auto result = test_support::Run({BinFolder() + "/brumet", "Elsewhere", "100 10 -1"});
  EXPECT_EQ(result.exit_code, 1) << result.errors;
  EXPECT_EQ(result.errors, "");
}

// Installed, brumet sits in bin/ and its plug-ins in lib/trevalo/ beside it; it finds them there
// with no BRUMET_PLUGIN_PATH, and still prefers one beside itself.
TEST_F(BrumetTest, PluginIsFoundInTheInstalledFolder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder_.Path("usr/bin"));
  fs::create_directories(folder_.Path("usr/lib/trevalo"));
  // libvomrel.so beside the copy, where the build's run path ($ORIGIN) finds it.
  for (const char* file : {"brumet", "libvomrel.so"}) {
    fs::copy_file(BinFolder() + "/" + file, folder_.Path("usr/bin/") + file);
  }
  fs::copy_file(BinFolder() + "/libTestDriver.so", folder_.Path("usr/lib/trevalo/libElsewhere.so"));
  const std::string host = folder_.Path("usr/bin/brumet");

  auto installed = test_support::Run({host, "Elsewhere", "100 10 -1"});
  EXPECT_EQ(installed.exit_code, 1) << installed.errors;
  EXPECT_EQ(installed.errors, "");

  auto missing = test_support::Run({host, "Missing", "100 10 -1"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(
      missing.errors.find(fs::path(folder_.Path("usr/lib/trevalo")).lexically_normal().string()),
      std::string::npos)
      << missing.errors;

  // One beside the host comes first: the good plug-in there, a broken one in lib/trevalo.
  fs::copy_file(BinFolder() + "/libTestDriver.so", folder_.Path("usr/bin/libElsewhere.so"));
  fs::copy_file(BinFolder() + "/libNoExports.so", folder_.Path("usr/lib/trevalo/libElsewhere.so"),
                fs::copy_options::overwrite_existing);
  auto beside = test_support::Run({host, "Elsewhere", "100 10 -1"});
  EXPECT_EQ(beside.exit_code, 1) << beside.errors;
  EXPECT_EQ(beside.errors, "");
}

// Slots held by living processes are taken; those of processes that are gone are free.
TEST_F(BrumetTest, HostNeedsAFreeSlot) {
  pid_t gone = 0;
  {
    ChildProcess child({"/bin/true"});
    ASSERT_TRUE(child.WaitExit(10s));
    gone = child.pid();
  }
  for (int slot = 0; slot < kDriverSlotCount; ++slot) {
    ASSERT_EQ(store_->ClaimSlot("Other", "x", getpid()), slot);
  }
  auto refused = test_support::Run({BinFolder() + "/brumet", "TestDriver", "100 10 0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.errors.find("no free driver slot"), std::string::npos) << refused.errors;

  store_->ReleaseSlot(7, getpid());
  ASSERT_EQ(store_->ClaimSlot("Other", "x", gone), 7);
  auto host = StartHost("TestDriver", "100 10 0");
  ASSERT_TRUE(Eventually([&] { return SlotOf(host->pid()).has_value(); }));
  EXPECT_EQ(SlotOf(host->pid())->slot, 7);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->WaitExit(10s), 0);
}

// A host writing every few milliseconds and an operator reading and setting output values
// with the tool, on one file at once: every output value comes back through the driver and
// neither side ever meets a locked database.
TEST_F(BrumetTest, HostAndOperatorShareTheFile) {
  auto host = StartHost("TestDriver", "100 2 0 500 999");
  ASSERT_TRUE(Eventually([&] { return Value(kCounterPoint) >= 1; }));
  double last_counter = 0;
  int sets = 0;
  // At least three seconds of the host's scans and at least 21 sets, however slow the machine
  // (a sanitizer build runs each tool far slower); a minute means the sets are starved.
  const auto start = std::chrono::steady_clock::now();
  for (; std::chrono::steady_clock::now() < start + 3s || sets < 21; ++sets) {
    ASSERT_LT(std::chrono::steady_clock::now(), start + 60s) << "only " << sets << " sets";
    auto set = Vomrel({"set", std::to_string(500 + sets), std::to_string(sets + 1)});
    ASSERT_EQ(set.exit_code, 0) << set.errors;
    EXPECT_EQ(set.errors, "");
    auto get = Vomrel({"--json", "get", std::to_string(kCounterPoint)});
    ASSERT_EQ(get.exit_code, 0) << get.errors;
    double counter = json::parse(get.output)[0]["value"];
    EXPECT_GE(counter, last_counter);
    last_counter = counter;
  }
  ASSERT_TRUE(Eventually([&] {
    auto echoed = store_->ListPoints(1500, 1500 + sets - 1);
    return echoed.size() == static_cast<size_t>(sets);
  }));
  for (const auto& point : store_->ListPoints(1500, 1500 + sets - 1)) {
    EXPECT_EQ(point.value, point.point - 1500 + 1);
  }
  EXPECT_GT(last_counter, 100);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->WaitExit(10s), 0);
  EXPECT_EQ(host->Errors(), "");
}

// A host killed outright and started again as the first process of a new process-id
// namespace, as a container started again is: it has the very process id of the host that
// held its slot (1), and is not taken for it. The dead host's slot, its points and the
// setpoints made for them while it was down are the new host's at once.
TEST_F(BrumetTest, HostStartedAgainUnderTheSameProcessIdTakesItsSlotBackAtOnce) {
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  const test_support::RunResult allowed = test_support::Run(probe);
  if (allowed.exit_code != 0) {
    GTEST_SKIP() << "no new process-id namespace here: " << allowed.errors;
  }
  std::vector<std::string> command = unshare;
  command.insert(command.end(), {BinFolder() + "/brumet", "TestDriver", "100 50 0 300 301"});
  // The host as the first process of its namespace, and its id outside of it.
  auto start = [&] {
    auto namespace_parent = std::make_unique<ChildProcess>(command);
    pid_t host = 0;
    Eventually([&] {
      std::ifstream children("/proc/" + std::to_string(namespace_parent->pid()) + "/task/" +
                             std::to_string(namespace_parent->pid()) + "/children");
      return static_cast<bool>(children >> host);
    });
    return std::pair{std::move(namespace_parent), host};
  };
  auto holds_its_outputs = [&] {
    const std::vector<vomrel::DriverSlot> slots = store_->ListSlots();
    return slots[0].name == "TestDriver" && slots[0].pid == 1 &&
           store_->ReadPoint(300).owner == 0 && store_->ReadPoint(301).owner == 0;
  };

  auto [first, first_host] = start();
  ASSERT_GT(first_host, 1);
  ASSERT_TRUE(Eventually(holds_its_outputs)) << first->Errors();
  ::kill(first_host, SIGKILL);
  ASSERT_TRUE(first->WaitExit(10s));
  ASSERT_TRUE(Eventually([&] { return store_->ListEveryHostsSlots()[0].gone; }))
      << "the slot of the killed host still reads as running";
  store_->SetOutputValue(300, 7.0);
  store_->SetOutputValue(301, 8.0);

  auto [second, second_host] = start();
  ASSERT_GT(second_host, 1);
  // TestDriver copies each write request it is handed to the point 1000 above.
  ASSERT_TRUE(Eventually([&] { return Value(1300) == 7.0 && Value(1301) == 8.0; }))
      << second->Errors();
  EXPECT_TRUE(holds_its_outputs());
  EXPECT_FALSE(store_->ReadPoint(300).pending);
  std::size_t freed = 0;
  for (const vomrel::LogLine& line : store_->ReadLines(vomrel::LogKind::kSystemMessage, 0)) {
    if (line.text.find("TestDriver in slot 0 (100 50 0 300 301, process 1) ended without "
                       "returning its slot") != std::string::npos) {
      ++freed;
    }
  }
  EXPECT_EQ(freed, 1u);
  ::kill(second_host, SIGTERM);
  EXPECT_EQ(second->WaitExit(10s), 0) << second->Errors();
  EXPECT_EQ(store_->ListSlots()[0].name, "");
}

}  // namespace
