// The driver's systemd units: brumet@NAME runs the driver host on <folder>/NAME.rt3. When such
// a unit is in charge of the configuration that Save and Restart saved, the driver is
// restarted through it, so that it keeps running as the unit's user under systemd's watch;
// otherwise the window starts the driver host itself.
#ifndef CONFPROG_DRIVER_UNIT_H_
#define CONFPROG_DRIVER_UNIT_H_

#include <string>

namespace confprog {

// The folder whose NAME.rt3 configurations the units run.
inline constexpr char kUnitConfigFolder[] = "/etc/trevalo";

// "brumet@NAME.service" when `path` is `folder`/NAME.rt3 (after resolving links and dot
// folders) and NAME is a unit instance name as given (letters, digits, "_.:-"); empty
// otherwise.
std::string DriverUnitName(const std::string& path, const std::string& folder);

// The state of a unit, as `systemctl show` prints it.
struct UnitState {
  std::string load_state;       // "loaded", "not-found", ...
  std::string active_state;     // "active", "inactive", "failed", ...
  std::string unit_file_state;  // "enabled", "disabled", ...
};
UnitState ParseUnitState(const std::string& show_output);

// A unit is in charge of its configuration when it is loaded and runs, starts, stops or has
// failed, or is enabled to run at boot. An inactive unit that nobody enabled is not.
bool UnitInCharge(const UnitState& state);

// The unit in charge of the driver on `path`, asked of systemd through `systemctl`; empty when
// there is none, or systemd cannot be asked (no systemctl, not booted with systemd).
std::string DriverUnitInCharge(const std::string& path, const std::string& folder,
                               const std::string& systemctl);

// Starts the driver on `path` again: through `unit` when there is one (clearing a failed
// state first, so that a unit that gave up starts again), else by starting the driver host
// `brumet` with "Modbus" and the path. Returns the sentence that tells the engineer which
// was done, or why it failed.
std::string RestartDriver(const std::string& unit, const std::string& path,
                          const std::string& systemctl, const std::string& brumet);

}  // namespace confprog

#endif  // CONFPROG_DRIVER_UNIT_H_
