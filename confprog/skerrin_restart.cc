// Save and Restart: the configuration saved, every driver running on its path stopped,
// and the driver started again on it.
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "confprog/driver_unit.h"
#include "confprog/skerrin_dlg.h"
#include "dbclient/vomrel_client.h"
#include "platform/process.h"

namespace {

// Reads of a stopping driver's slot, one second apart.
constexpr int kDriverStopChecks = 10;

bool NameBeginsWithModbus(const char* name) {
  return strncasecmp(name, "Modbus", 6) == 0;
}

// The driver slot's name and configuration, always zero-terminated.
std::pair<std::string, std::string> ReadDriverSlot(int slot) {
  char name[kDriverSlotBufferSize] = {};
  char configuration[kDriverSlotBufferSize] = {};
  GetDriverSlot(slot, name, configuration);
  name[kDriverSlotBufferSize - 1] = '\0';
  configuration[kDriverSlotBufferSize - 1] = '\0';
  return {name, configuration};
}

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
  // A second host beside one that still runs would drive the same devices and points.
  if (!StopDriversOnCurrentPath()) {
    view_.ShowMessage("The driver running on " + current_path_ + " did not stop within " +
                          std::to_string(kDriverStopChecks) +
                          " seconds; it has not been started again.",
                      MessageButtons::Ok);
    return;
  }
  // The driver host gets an argument vector, not a command line: the path stays one
  // argument whatever blanks or quotes it holds.
  view_.ShowMessage(
      confprog::RestartDriver(unit, current_path_, systemctl, platform::LocateProgram("brumet")),
      MessageButtons::Ok);
}

bool CSkerrinDlg::StopDriversOnCurrentPath() {
  const auto runs_current_path = [this](int slot) {
    const auto [name, configuration] = ReadDriverSlot(slot);
    return NameBeginsWithModbus(name.c_str()) && configuration == current_path_;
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
