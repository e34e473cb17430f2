// Save and Restart: the configuration saved, every driver running on its path stopped,
// and the driver started again on it. A driver that another user runs outside a unit is
// left alone: the window would replace it with one of its own user's.
#include <algorithm>
#include <string>
#include <vector>

#include "confprog/driver_unit.h"
#include "confprog/skerrin_dlg.h"
#include "dbclient/vomrel_client.h"
#include "platform/process.h"

namespace {

// Reads of a stopping driver's slot, one second apart.
constexpr int kDriverStopChecks = 10;

}  // namespace

void CSkerrinDlg::OnSaveAndRestart() {
  OnFileSave();
  if (save_cancelled_) {
    save_cancelled_ = false;
    return;
  }
  // Asked before the drivers stop: a unit that is only running now is inactive after.
  const std::string systemctl = platform::LocateProgram("systemctl");
  const std::string unit =
      confprog::DriverUnitInCharge(current_path_, confprog::kUnitConfigFolder, systemctl);
  // Outside a unit the window starts the driver as its own user, with no systemd to watch
  // over it: another user's driver is not replaced so.
  if (unit.empty()) {
    std::vector<confprog::RunningDriver> others = confprog::DriversOn(current_path_);
    std::erase_if(others, [](const confprog::RunningDriver& d) { return !d.other_user; });
    if (!others.empty()) {
      view_.ShowMessage(
          confprog::LeftRunningMessage(others, current_path_, confprog::kUnitConfigFolder),
          MessageButtons::Ok);
      return;
    }
  }
  // A second host beside one that still runs would drive the same devices and points.
  if (!StopDriversOnCurrentPath()) {
    view_.ShowMessage("The driver running on " + current_path_ + " did not stop within " +
                          std::to_string(kDriverStopChecks) +
                          " seconds; it has not been started again.",
                      MessageButtons::Ok);
    return;
  }
  confprog::DriverOutput output;
  if (unit.empty()) {
    // Asked for its length first, then for the name.
    std::string database(static_cast<std::size_t>(GetDatabaseFile(nullptr, 0)) + 1, '\0');
    database.resize(static_cast<std::size_t>(
        GetDatabaseFile(database.data(), static_cast<int>(database.size()))));
    output = confprog::ChooseDriverOutput(platform::LocateProgram("systemd-cat"),
                                          confprog::kJournalSocket, database);
  }
  // The driver host gets an argument vector, not a command line: the path stays one
  // argument whatever blanks or quotes it holds.
  view_.ShowMessage(confprog::RestartDriver(unit, current_path_, systemctl,
                                            platform::LocateProgram("brumet"), output),
                    MessageButtons::Ok);
}

bool CSkerrinDlg::StopDriversOnCurrentPath() {
  const auto runs_current_path = [this](int slot) {
    return confprog::SlotRunsOn(slot, current_path_);
  };
  // All are asked first, so that they stop side by side.
  std::vector<int> stopping;
  for (int slot = 0; slot < kDriverSlotCount; ++slot) {
    if (!runs_current_path(slot)) continue;
    SetTerminateFlag(slot);
    stopping.push_back(slot);
  }
  for (int waited = 0;; ++waited) {
    std::erase_if(stopping, [&](int slot) { return !runs_current_path(slot); });
    if (stopping.empty()) return true;
    if (waited == kDriverStopChecks) return false;
    restart_wait_(waited + 1, kDriverStopChecks);
  }
}
