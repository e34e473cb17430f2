/*
 * Finds the Modbus drivers that run on a configuration file and starts that driver again after
 * Save and Restart. DriversOn walks the point database's driver slots through SlotRunsOn and
 * learns each process's user from /proc, and LeftRunningMessage words the answer when those users
 * are others. DriverUnitName maps a file of the unit folder to a brumet@ instance, and
 * DriverUnitInCharge asks systemctl whether that unit is loaded and either active or enabled.
 * RestartDriver then restarts the unit, or, given an empty unit, starts the driver host detached
 * with the output that ChooseDriverOutput picked.
 */
#include "confprog/driver_unit.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "dbclient/vomrel_client.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace confprog {
namespace {

constexpr std::string_view kExtension = ".rt3";
constexpr std::string_view kInstanceCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:-";

// weakly_canonical resolves links and dot folders of the part of the path that exists; when it
// fails, a purely lexical normalisation still turns "/etc/trevalo/./x.rt3" into
// "/etc/trevalo/x.rt3", so the folder comparison stays meaningful.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal() : resolved;
}

// The first line of a program's error output, or its exit status when it wrote none.
std::string Reason(const platform::ProgramResult& result) {
  // With no newline, find gives npos and substr keeps the whole error text.
  std::string line = result.errors.substr(0, result.errors.find('\n'));
  if (!line.empty()) return line;
  // A negative exit status marks a program that never ran, not one that failed.
  return result.exit_status < 0 ? "it could not be run"
                                : "exit status " + std::to_string(result.exit_status);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file passes; access checks execute
  // permission for the real user.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The user that process `pid` runs as (its effective user), as /proc shows it; none when it is
// not shown, as for another user's process under hidepid.
std::optional<uid_t> ProcessUser(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The Uid line holds the real, effective, saved and filesystem ids in that order; only the
    // first two are read.
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    uid_t real = 0;
    uid_t effective = 0;
    if (ids >> real >> effective) return effective;
  }
  // A process that is gone, or whose status is hidden, leaves no readable line and gives none.
  return std::nullopt;
}

// "user NAME", or "uid N" for a user without a name.
std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A nonzero return or a null result (no entry, or the 4096-byte buffer too small) falls back to
  // the number.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return std::string("user ") + found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

void LearnUser(RunningDriver& driver) {
  if (const auto uid = ProcessUser(driver.pid)) {
    // Compared with this program's effective user, the one whose signals and files count.
    driver.other_user = *uid != geteuid();
    driver.user = UserName(*uid);
    return;
  }
  // Not allowed to signal it: it is another user's.
  if (kill(driver.pid, 0) != 0 && errno == EPERM) {
    driver.other_user = true;
    driver.user = "another user";
  }
}

// The driver host on `path`, in a session of its own, its output to `output`.
std::string StartDriverHost(const std::string& path, const std::string& brumet,
                            const DriverOutput& output) {
  const std::string not_started = "The driver host " + brumet + " could not be started.";
  // Behind systemd-cat a missing host would only be found once the window has spoken.
  if (!IsExecutableFile(brumet)) return not_started;
  platform::UniqueFd sink;
  std::string where;
  if (!output.journal.empty()) {
    where = "Its output goes to the journal: journalctl -t brumet";
  } else if (!output.file.empty()) {
    // O_APPEND keeps the log of earlier runs; a new file gets mode 0664 before the umask.
    sink = platform::UniqueFd(
        open(output.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0664));
    where = sink.valid() ? "Its output goes to " + output.file + "."
                         : "Its output is discarded: " + output.file + " could not be opened (" +
                               std::strerror(errno) + ").";
  } else {
    where =
        "Its output is discarded: there is no journal, and no database file to keep a log "
        "beside.";
  }
  // With the journal, with no log file or with a file that would not open, the host's output goes
  // to /dev/null; with the journal this is only systemd-cat's own output.
  if (!sink.valid()) sink = platform::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<std::string> argv = output.journal;
  // The argument vector is either {systemd-cat's path, "--identifier=brumet", brumet, "Modbus",
  // path} or just {brumet, "Modbus", path}.
  argv.insert(argv.end(), {brumet, "Modbus", path});
  // Failing to open even /dev/null counts as not started, as does a negative answer from
  // StartDetached.
  if (!sink.valid() ||
      platform::StartDetached(argv, {.own_session = true, .output = sink.get()}) < 0) {
    return not_started;
  }
  return "The driver host was started: brumet Modbus " + path + "\n" + where;
}

}  // namespace

bool SlotRunsOn(int slot, const std::string& path) {
  char name[kDriverSlotBufferSize] = {};
  char configuration[kDriverSlotBufferSize] = {};
  GetDriverSlot(slot, name, configuration);
  // Forces a terminator in case GetDriverSlot filled a buffer to its end.
  name[kDriverSlotBufferSize - 1] = '\0';
  configuration[kDriverSlotBufferSize - 1] = '\0';
  // Only the first six letters are compared, so "MODBUS2" matches as well; the configuration must
  // equal `path` exactly, with no resolving.
  return strncasecmp(name, "Modbus", 6) == 0 && configuration == path;
}

std::vector<RunningDriver> DriversOn(const std::string& path) {
  std::vector<RunningDriver> drivers;
  for (int slot = 0; slot < kDriverSlotCount; ++slot) {
    if (!SlotRunsOn(slot, path)) continue;
    // The pid is read after the name, so the slot may have emptied in between.
    RunningDriver driver{.slot = slot, .pid = GetDriverSlotProcess(slot)};
    if (driver.pid <= 0) continue;  // gone between the two reads
    LearnUser(driver);
    drivers.push_back(driver);
  }
  return drivers;
}

std::string LeftRunningMessage(const std::vector<RunningDriver>& others, const std::string& path,
                               const std::string& folder) {
  std::string who;
  // Two drivers read "as user a (process 12, slot 0) and as uid 1001 (process 40, slot 3)".
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (i > 0) who += " and ";
    who += "as " + others[i].user + " (process " + std::to_string(others[i].pid) + ", slot " +
           std::to_string(others[i].slot) + ")";
  }
  std::string unit = DriverUnitName(path, folder);
  std::string as_unit;
  // An empty unit name means `path` is not a NAME.rt3 of the folder, so the advice is to save it
  // there first.
  if (unit.empty()) {
    as_unit = "save it as " + folder + "/NAME.rt3 and run systemctl enable --now brumet@NAME";
  } else {
    unit.resize(unit.size() - std::string_view(".service").size());
    as_unit = "systemctl restart " + unit;
  }
  return "The configuration was saved. The driver on " + path + " runs " + who +
         ", not as you: it was not stopped, and no driver was started beside it. Ask root or " +
         (others.size() == 1 ? "that user" : "those users") +
         " to restart it, or run it as a unit: " + as_unit;
}

DriverOutput ChooseDriverOutput(const std::string& systemd_cat, const std::string& journal_socket,
                                const std::string& database_file) {
  struct stat journal {};
  // The journal is used only when systemd-cat can be run and the socket path is a socket.
  if (IsExecutableFile(systemd_cat) && stat(journal_socket.c_str(), &journal) == 0 &&
      S_ISSOCK(journal.st_mode)) {
    return {.journal = {systemd_cat, "--identifier=brumet"}};
  }
  if (database_file.empty()) return {};
  // A relative file is taken from the current directory: "data/points.db" run in /home/x gives
  // /home/x/data/brumet.log.
  return {.file = (std::filesystem::absolute(database_file).parent_path() / "brumet.log").string()};
}

std::string DriverUnitName(const std::string& path, const std::string& folder) {
  if (path.empty()) return {};
  const std::filesystem::path file = Resolved(path);
  // A file in a subfolder of `folder`, or reached through a link to another folder, has a
  // different parent and gets no unit.
  if (file.parent_path() != Resolved(folder)) return {};
  const std::string name = file.filename().string();
  // "<=" rejects a bare ".rt3" with an empty instance; the match is case-sensitive, so "plant.RT3"
  // gets no unit.
  if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) return {};
  const std::string instance = name.substr(0, name.size() - kExtension.size());
  // Any other character, such as a space or "@", makes the name unusable as an instance.
  if (instance.find_first_not_of(kInstanceCharacters) != std::string::npos) return {};
  return "brumet@" + instance + ".service";
}

UnitState ParseUnitState(const std::string& show_output) {
  UnitState state;
  std::istringstream lines(show_output);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    // Each line is KEY=VALUE; the value is everything after the first '=', unknown keys are
    // ignored, and a key that is not printed leaves its field empty.
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "LoadState") state.load_state = value;
    if (key == "ActiveState") state.active_state = value;
    if (key == "UnitFileState") state.unit_file_state = value;
  }
  return state;
}

bool UnitInCharge(const UnitState& state) {
  if (state.load_state != "loaded") return false;
  // Any shown state other than inactive counts, including activating, deactivating and failed; an
  // empty state falls through to the unit-file check.
  if (!state.active_state.empty() && state.active_state != "inactive") return true;
  return state.unit_file_state == "enabled" || state.unit_file_state == "enabled-runtime";
}

std::string DriverUnitInCharge(const std::string& path, const std::string& folder,
                               const std::string& systemctl) {
  const std::string unit = DriverUnitName(path, folder);
  if (unit.empty()) return {};
  const auto shown = platform::RunProgram(
      {systemctl, "show", "--property=LoadState,ActiveState,UnitFileState", unit});
  // A failing systemctl, for example when the system was not booted with systemd, means no unit is
  // in charge, and the caller then starts the host itself.
  if (shown.exit_status != 0) return {};
  return UnitInCharge(ParseUnitState(shown.output)) ? unit : std::string();
}

std::string RestartDriver(const std::string& unit, const std::string& path,
                          const std::string& systemctl, const std::string& brumet,
                          const DriverOutput& output) {
  if (unit.empty()) return StartDriverHost(path, brumet, output);
  // A unit that failed too often in a row refuses to start until its failure is cleared.
  const auto shown = platform::RunProgram({systemctl, "show", "--property=ActiveState", unit});
  // The exit status of show is not checked: a failed call leaves the state empty and skips the
  // reset, and the reset's own result is ignored.
  if (ParseUnitState(shown.output).active_state == "failed") {
    platform::RunProgram({systemctl, "--no-ask-password", "reset-failed", unit});
  }
  // --no-ask-password makes systemctl fail rather than prompt when authorisation is needed, so the
  // window never waits on a terminal.
  const auto restarted = platform::RunProgram({systemctl, "--no-ask-password", "restart", unit});
  if (restarted.exit_status != 0) {
    return "The driver's unit " + unit + " could not be restarted: " + Reason(restarted);
  }
  return "The driver's unit " + unit + " was restarted.";
}

}  // namespace confprog
