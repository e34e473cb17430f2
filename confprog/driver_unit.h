// The driver's systemd units: brumet@NAME runs the driver host on <folder>/NAME.rt3. When such
// a unit is in charge of the configuration that Save and Restart saved, the driver is
// restarted through it, so that it keeps running as the unit's user under systemd's watch;
// otherwise the window starts the driver host itself.
#ifndef CONFPROG_DRIVER_UNIT_H_
#define CONFPROG_DRIVER_UNIT_H_

#include <string>
#include <vector>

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

// Whether `slot` of this machine holds a Modbus driver (a name that begins so, in any case)
// running on `path`.
bool SlotRunsOn(int slot, const std::string& path);

// A driver of this machine running on a configuration, and the user it runs as.
struct RunningDriver {
  int slot = 0;
  int pid = 0;
  bool other_user = false;  // not the user this program runs as
  std::string user{};       // "user NAME", "uid N" without a name, or "another user"
};

// The Modbus drivers running on `path` in this machine's slots of the point database.
std::vector<RunningDriver> DriversOn(const std::string& path);

// Save and Restart's answer when drivers of other users run on `path` outside a unit: the
// configuration is saved, they go on running, and the engineer is told who runs them and
// what to do instead. The unit named is that of `folder`.
std::string LeftRunningMessage(const std::vector<RunningDriver>& others, const std::string& path,
                               const std::string& folder);

// Where systemd's journal takes the output of programs it does not start itself.
inline constexpr char kJournalSocket[] = "/run/systemd/journal/stdout";

// Where the output of a driver host that the window starts itself goes: the journal when
// there is one, as for the unit; else a log file beside the point database file, which the
// engineer writes to anyway and finds next to it, and which keeps the host's start-up
// failures that never reach the database's messages; else nowhere (a database server:
// `database_file` empty).
struct DriverOutput {
  // The program that carries it to the journal, followed by its options; the host's own
  // argument vector comes after them. Empty when it does not go to the journal.
  std::vector<std::string> journal{};
  std::string file{};  // the log file it is appended to; empty: the journal or nowhere
};
DriverOutput ChooseDriverOutput(const std::string& systemd_cat, const std::string& journal_socket,
                                const std::string& database_file);

// Starts the driver on `path` again: through `unit` when there is one (clearing a failed
// state first, so that a unit that gave up starts again), else by starting the driver host
// `brumet` with "Modbus" and the path, in a session of its own with its output to
// `output`, so that it outlives the window and owes nothing to its terminal. Returns the
// sentences that tell the engineer which was done, or why it failed.
std::string RestartDriver(const std::string& unit, const std::string& path,
                          const std::string& systemctl, const std::string& brumet,
                          const DriverOutput& output);

}  // namespace confprog

#endif  // CONFPROG_DRIVER_UNIT_H_
