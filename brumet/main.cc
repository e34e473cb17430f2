// brumet DRIVER CONFIG: the driver host. Loads libDRIVER.so, runs its PPMain in a driver
// slot of the point database and frees the slot when it returns.
//
// Exit status: 0 when the driver ran and stopped on request (also when asked to stop while
// it waited for the point database), 1 when it failed (it could not use its configuration,
// the plug-in could not be loaded, every driver slot was taken, a driver of the same name
// already runs on the configuration), 2 for wrong usage (bad command line, no plug-in of
// that name).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "brumet/plugin.h"
#include "brumet/signal_watcher.h"
#include "dbclient/vomrel_client.h"
#include "trevalo_version.h"
#include "vomrel/driver_host.h"
#include "vomrel/store.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

// Once asked to stop, the host's own database work (its driver's last calls, the last
// commit, giving the slot back) ends within this, so that the host is gone within 2 s of
// SIGTERM whatever the database does; the rest goes to the driver's stop and the exit.
constexpr int kStopDatabaseMs = 1000;

// A database that cannot be used at the start is tried again after 1 s, then after twice
// the last pause up to this: a server that comes back is found within 10 s, and one that
// stays away costs a try every 10 s (a connection refused or a file that cannot be opened).
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{10};

std::string HostFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

void SwitchTrace(const brumet::Plugin& plugin, const std::string& driver) {
  // The driver says on or off itself, with the file; only a plug-in without a trace is
  // the host's to tell.
  if (!plugin.HasTraceProc()) {
    std::fprintf(stderr, "brumet: SIGUSR2 ignored: %s has no frame trace\n", driver.c_str());
  } else {
    plugin.TraceProc();
  }
}

// The outcome of claiming a slot: the slot, or why there is none.
struct Claim {
  int slot = -1;
  int other_slot = 0;  // slot -2: the driver already running on the configuration
  int other_pid = 0;
  int stop_signal = 0;  // a stop signal came while the database could not be used
};

// Claims a slot, waiting for a database that cannot be used (a server not yet up, a file
// that cannot be opened) for as long as it takes: a driver started at boot before its
// database server runs, or during its outage, starts once it is there instead of failing.
// Every change of cause is said once. A stop signal ends the wait at once; SIGUSR2 still
// switches the trace.
Claim ClaimWaitingForDatabase(const brumet::Plugin& plugin, const std::string& driver,
                              const std::string& config) {
  const auto started = std::chrono::steady_clock::now();
  std::string said;
  auto pause = kFirstRetry;
  const sigset_t signals = brumet::HostSignals();
  for (;;) {
    Claim claim;
    claim.slot =
        ClaimDriverSlotAlone(driver.c_str(), config.c_str(), &claim.other_slot, &claim.other_pid);
    std::string problem;
    if (claim.slot == -1) {
      problem.resize(static_cast<std::size_t>(DriverSlotClaimProblem(nullptr, 0)));
      DriverSlotClaimProblem(problem.data(), static_cast<int>(problem.size()) + 1);
    }
    if (problem.empty()) {
      if (!said.empty() && claim.slot >= 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "brumet: the point database can be used after %lld s of waiting\n",
                     static_cast<long long>(waited.count()));
      }
      return claim;
    }
    if (problem != said) {
      std::fprintf(stderr,
                   "brumet: waiting for the point database, trying again after %lld s, then "
                   "less often (every %lld s at most): %s\n",
                   static_cast<long long>(pause.count()),
                   static_cast<long long>(kLongestRetry.count()), problem.c_str());
      said = problem;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
      const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
      const int signal_number = sigtimedwait(&signals, nullptr, &timeout);
      if (brumet::IsStopSignal(signal_number)) {
        claim.slot = -1;
        claim.stop_signal = signal_number;
        return claim;
      }
      if (signal_number == SIGUSR2) SwitchTrace(plugin, driver);
    }
    pause = std::min(pause * 2, kLongestRetry);
  }
}

std::string ScansText(const brumet::Plugin& plugin) {
  const auto facts = plugin.FactsProc();
  return facts ? " after " + std::to_string(facts->scans) + " scans" : "";
}

}  // namespace

int main(int argc, char** argv) {
  brumet::BlockHostSignals();

  CLI::App app{"brumet: runs a driver plug-in (libDRIVER.so) on a configuration"};
  app.footer(
      "A point database that cannot be used at the start (a server not yet up) is waited for: "
      "tried again after 1 s, then after twice the last pause up to 10 s, each new cause said "
      "once. SIGTERM, SIGINT and SIGHUP ask the driver to stop: it breaks off its scan, stores "
      "what it has read and returns within about 2 s; so does `vomrel terminate SLOT`, and a "
      "stop signal ends the wait for the database at once. A point database that does not "
      "answer holds the stop 1 s at most: the slot is then left to be freed once the host is "
      "seen gone. SIGUSR1 aborts the driver's communication (it reconnects in its next "
      "cycle). SIGUSR2 switches the frame trace off and on again; it needs BRUMET_TRACE (else "
      "the settings file's trace), the file the frames go to, which also starts the trace on. "
      "The point database is VOMREL_DB, else the settings file's database (/etc/trevalo/"
      "trevalo.conf, or the file TREVALO_CONF names), else /var/lib/trevalo/vomrel.db; a "
      "settings file that is refused stops the host. A closed standard error pipe "
      "does not stop the host.\nExit status: 0 stopped on request, 1 failed, 2 wrong usage.");
  app.set_version_flag("--version", "brumet " TREVALO_VERSION);
  std::string driver;
  std::string config;
  app.add_option("DRIVER", driver, "driver name; the plug-in is libDRIVER.so")->required();
  app.add_option("CONFIG", config, "configuration handed to the driver")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kDone : kWrongUsage;
  }

  // Named before the driver starts: a refused settings file must stop the host, not leave
  // its driver on the built-in database.
  vomrel::DatabaseChoice choice;
  try {
    choice = vomrel::ChooseDatabase();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brumet: %s\n", error.what());
    return kFailed;
  }
  const std::string database = vomrel::ShownDatabaseName(choice.path);
  if (choice.set_aside) {
    std::fprintf(stderr,
                 "brumet: warning: using the point database %s that VOMREL_DB names, not %s "
                 "that the settings file %s names\n",
                 database.c_str(), vomrel::ShownDatabaseName(*choice.set_aside).c_str(),
                 choice.settings_file.c_str());
  }
  const char* search_path = std::getenv("BRUMET_PLUGIN_PATH");
  auto path = brumet::FindPlugin(driver, HostFolder(), search_path ? search_path : "");
  if (!path) {
    std::fprintf(stderr,
                 "brumet: driver plug-in lib%s.so not found beside brumet, on "
                 "BRUMET_PLUGIN_PATH or in %s\n",
                 driver.c_str(), brumet::PrivateFolder(HostFolder()).c_str());
    return kWrongUsage;
  }
  std::optional<brumet::Plugin> plugin;
  try {
    plugin.emplace(*path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brumet: %s\n", error.what());
    return kFailed;
  }
  // The start and stop lines go to standard output, which the journal also takes: they
  // tell of a run, not of a problem, and standard error stays for the problems.
  const auto stopped = [&](const std::string& how) {
    std::printf("brumet: %s on %s stopped%s: %s\n", driver.c_str(), config.c_str(),
                ScansText(*plugin).c_str(), how.c_str());
    std::fflush(stdout);
  };
  try {
    const Claim claim = ClaimWaitingForDatabase(*plugin, driver, config);
    if (claim.stop_signal != 0) {
      stopped("signal " + brumet::SignalName(claim.stop_signal) +
              " while waiting for the point database");
      return kDone;
    }
    // A second driver on one configuration would poll every device again and post a
    // conflict for each of its points.
    if (claim.slot == -2) {
      std::fprintf(stderr, "brumet: %s in slot %d (process %d) already runs on %s; not started\n",
                   driver.c_str(), claim.other_slot, claim.other_pid, config.c_str());
      return kFailed;
    }
    if (claim.slot < 0) {
      std::fprintf(stderr, "brumet: no free driver slot for %s in the point database %s\n",
                   driver.c_str(), database.c_str());
      return kFailed;
    }
    const int slot = claim.slot;
    // Said once the driver has read its configuration, so that the line carries what it
    // found there; a plug-in that cannot tell is announced at once.
    bool announced = false;
    const auto announce = [&] {
      if (announced) return;
      const auto facts = plugin->FactsProc();
      if (facts && !facts->configured) return;
      announced = true;
      const std::string counts = facts ? ": " + std::to_string(facts->commands) + " commands, " +
                                             std::to_string(facts->devices) + " devices"
                                       : "";
      std::printf("brumet %s: %s started on %s in slot %d%s; point database %s\n", TREVALO_VERSION,
                  driver.c_str(), config.c_str(), slot, counts.c_str(), database.c_str());
      std::fflush(stdout);
    };
    if (!plugin->FactsProc()) announce();
    int result = 0;
    std::string reason;
    {
      brumet::SignalWatcher watcher({
          .terminate =
              [&plugin] {
                BoundDatabaseWaits(kStopDatabaseMs);
                // The driver first: the flag in the database may have to wait for it.
                plugin->StopProc();
                TerminateBoundSlot();
              },
          .abort = [&plugin] { plugin->AbortProc(); },
          .trace = [&plugin, &driver] { SwitchTrace(*plugin, driver); },
          .stop_requested = [] { return SlotTerminateRequested() != 0; },
          .tick = announce,
      });
      // The driver's first argument carries the slot it runs in.
      result = plugin->PPMain(slot, config.c_str());
      reason = watcher.StopReason();
    }
    // A driver that looks at the flag itself may have seen it before the watcher did.
    if (reason.empty() && SlotTerminateRequested() != 0) reason = "terminate flag";
    announce();
    if (ReleaseDriverSlot() != 0) {
      std::fprintf(stderr,
                   "brumet: the point database did not take the stop's work in time; slot %d "
                   "is left to be freed once this process is seen gone (on a server, once its "
                   "lease has run out)\n",
                   slot);
    }
    if (reason.empty()) {
      reason = result == 0 ? "driver ended" : "driver ended with a failure";
    } else if (result != 0) {
      reason += ", driver ended with a failure";
    }
    stopped(reason);
    return result == 0 ? kDone : kFailed;
  } catch (const std::exception& error) {
    stopped(std::string("error: ") + error.what());
    return kFailed;
  }
}
