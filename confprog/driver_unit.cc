#include "confprog/driver_unit.h"

#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace confprog {
namespace {

constexpr std::string_view kExtension = ".rt3";
constexpr std::string_view kInstanceCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:-";

std::filesystem::path Resolved(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal() : resolved;
}

// The first line of a program's error output, or its exit status when it wrote none.
std::string Reason(const platform::ProgramResult& result) {
  std::string line = result.errors.substr(0, result.errors.find('\n'));
  if (!line.empty()) return line;
  return result.exit_status < 0 ? "it could not be run"
                                : "exit status " + std::to_string(result.exit_status);
}

}  // namespace

std::string DriverUnitName(const std::string& path, const std::string& folder) {
  if (path.empty()) return {};
  const std::filesystem::path file = Resolved(path);
  if (file.parent_path() != Resolved(folder)) return {};
  const std::string name = file.filename().string();
  if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) return {};
  const std::string instance = name.substr(0, name.size() - kExtension.size());
  if (instance.find_first_not_of(kInstanceCharacters) != std::string::npos) return {};
  return "brumet@" + instance + ".service";
}

UnitState ParseUnitState(const std::string& show_output) {
  UnitState state;
  std::istringstream lines(show_output);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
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
  if (!state.active_state.empty() && state.active_state != "inactive") return true;
  return state.unit_file_state == "enabled" || state.unit_file_state == "enabled-runtime";
}

std::string DriverUnitInCharge(const std::string& path, const std::string& folder,
                               const std::string& systemctl) {
  const std::string unit = DriverUnitName(path, folder);
  if (unit.empty()) return {};
  const auto shown = platform::RunProgram(
      {systemctl, "show", "--property=LoadState,ActiveState,UnitFileState", unit});
  if (shown.exit_status != 0) return {};
  return UnitInCharge(ParseUnitState(shown.output)) ? unit : std::string();
}

std::string RestartDriver(const std::string& unit, const std::string& path,
                          const std::string& systemctl, const std::string& brumet) {
  if (unit.empty()) {
    if (platform::StartDetached({brumet, "Modbus", path}) < 0) {
      return "The driver host " + brumet + " could not be started.";
    }
    return "The driver host was started: brumet Modbus " + path;
  }
  // A unit that failed too often in a row refuses to start until its failure is cleared.
  const auto shown = platform::RunProgram({systemctl, "show", "--property=ActiveState", unit});
  if (ParseUnitState(shown.output).active_state == "failed") {
    platform::RunProgram({systemctl, "--no-ask-password", "reset-failed", unit});
  }
  const auto restarted = platform::RunProgram({systemctl, "--no-ask-password", "restart", unit});
  if (restarted.exit_status != 0) {
    return "The driver's unit " + unit + " could not be restarted: " + Reason(restarted);
  }
  return "The driver's unit " + unit + " was restarted.";
}

}  // namespace confprog
