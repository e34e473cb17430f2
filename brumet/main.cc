// brumet DRIVER CONFIG: the driver host. Loads libDRIVER.so, runs its PPMain in a driver
// slot of the point database and frees the slot when it returns.
//
// Exit status: 0 when the driver ran and stopped on request, 1 when it failed (it could not
// use its configuration, the plug-in could not be loaded, no driver slot was free, a driver of
// the same name already runs on the configuration), 2 for wrong usage (bad command line, no
// plug-in of that name).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "brumet/plugin.h"
#include "brumet/signal_watcher.h"
#include "dbclient/vomrel_client.h"
#include "trevalo_version.h"
#include "vomrel/driver_host.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

// Once asked to stop, the host's own database work (its driver's last calls, the last
// commit, giving the slot back) ends within this, so that the host is gone within 2 s of
// SIGTERM whatever the database does; the rest goes to the driver's stop and the exit.
constexpr int kStopDatabaseMs = 1000;

std::string HostFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  brumet::BlockHostSignals();

  CLI::App app{"brumet: runs a driver plug-in (libDRIVER.so) on a configuration"};
  app.footer(
      "SIGTERM, SIGINT and SIGHUP ask the driver to stop: it breaks off its scan, stores what it "
      "has read and returns within about 2 s; so does `vomrel terminate SLOT`. A point database "
      "that does not answer holds the stop 1 s at most: the slot is then left to be freed once "
      "the host is seen gone. SIGUSR1 aborts "
      "the driver's communication (it reconnects in its next cycle). A closed standard error "
      "pipe does not stop the host.\nExit status: 0 stopped on request, 1 failed, 2 wrong "
      "usage.");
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

  const char* search_path = std::getenv("BRUMET_PLUGIN_PATH");
  auto path = brumet::FindPlugin(driver, HostFolder(), search_path ? search_path : "");
  if (!path) {
    std::fprintf(stderr,
                 "brumet: driver plug-in lib%s.so not found beside brumet, on "
                 "BRUMET_PLUGIN_PATH or in %s\n",
                 driver.c_str(), brumet::PrivateFolder(HostFolder()).c_str());
    return kWrongUsage;
  }
  try {
    brumet::Plugin plugin(*path);
    // A second driver on one configuration would poll every device again and post a
    // conflict for each of its points.
    int other_slot = 0;
    int other_pid = 0;
    int slot = ClaimDriverSlotAlone(driver.c_str(), config.c_str(), &other_slot, &other_pid);
    if (slot == -2) {
      std::fprintf(stderr, "brumet: %s in slot %d (process %d) already runs on %s; not started\n",
                   driver.c_str(), other_slot, other_pid, config.c_str());
      return kFailed;
    }
    if (slot < 0) {
      std::fprintf(stderr, "brumet: no free driver slot for %s\n", driver.c_str());
      return kFailed;
    }
    int result = 0;
    {
      brumet::SignalWatcher watcher(
          [&plugin] {
            BoundDatabaseWaits(kStopDatabaseMs);
            // The driver first: the flag in the database may have to wait for it.
            plugin.StopProc();
            TerminateBoundSlot();
          },
          [&plugin] { plugin.AbortProc(); }, [] { return SlotTerminateRequested() != 0; });
      // The driver's first argument carries the slot it runs in.
      result = plugin.PPMain(slot, config.c_str());
    }
    if (ReleaseDriverSlot() != 0) {
      std::fprintf(stderr,
                   "brumet: the point database did not take the stop's work in time; slot %d "
                   "is left to be freed once this process is seen gone (on a server, once its "
                   "lease has run out)\n",
                   slot);
    }
    return result == 0 ? kDone : kFailed;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brumet: %s\n", error.what());
    return kFailed;
  }
}
