/*
 * Turns a configuration name into a format and file path, finds a lower-cased file when the named
 * one is missing, and checks without blocking that the path is a readable regular file. A loaded
 * MODBUSConf is then converted into DriverSettings and the runtime command table, with counts
 * scaled to the 16-bit runtime field. Conversion and the runtime limit checks push operator
 * messages onto the same Notices vector rather than stopping, so one pass can report several
 * unusable settings.
 */
#include "driver/config_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/conf_check.h"
#include "config/function_kind.h"
#include "driver/messages.h"

namespace driver {
namespace {

// Each byte goes through std::tolower as unsigned char, since a negative char value would be
// outside what tolower accepts.
std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

ConfigSource ChooseConfigSource(std::string_view name) {
  const std::string lower = LowerCase(name);
  // File names tell case apart here: the name as given is the file.
  if (lower.find(".rt3") != std::string::npos) return {ConfigFormat::kCurrent, std::string(name)};
  if (PathSelectsRt2(name)) return {ConfigFormat::kOlder, std::string(name)};
  // The cut is at the first dot of the file's own name, not of a folder's ("./plant",
  // "/srv/v1.2/plant"); a leading dot belongs to a hidden file's name.
  const std::size_t own_name = name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1;
  // The search starts one past the own name's first character, so a hidden file's leading dot is
  // kept. For "/srv/v1.2/plant.cfg" the own name starts at 10 and the dot is found at 15, giving
  // "/srv/v1.2/plant.rtu"; a name without a dot keeps all of it and gets ".rtu" appended.
  const std::size_t dot = name.find('.', own_name + 1);
  return {ConfigFormat::kLegacyText, std::string(name.substr(0, dot)) + ".rtu"};
}

std::optional<std::string> LowerCasedConfigPath(const std::string& path) {
  struct stat status {};
  // No substitute is looked for when the file exists, or when stat failed for a reason other than
  // a missing file, such as a denied search permission.
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
  const std::size_t own_name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  // The whole path lower-cased is tried first, then only the own name lower-cased; a candidate
  // equal to the path is skipped, since that file is known to be missing.
  for (const std::string& candidate :
       {LowerCase(path), path.substr(0, own_name) + LowerCase(path.substr(own_name))}) {
    if (candidate != path && ::stat(candidate.c_str(), &status) == 0) return candidate;
  }
  return std::nullopt;
}

std::string ConfigFileProblem(const std::string& path) {
  // Opened without blocking, so that a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The open failure's errno text goes into the message, so a missing file and a denied one read
  // differently.
  if (fd < 0)
    return FormatText("Modbus: Cannot read configuration %s: %s", path.c_str(),
                      std::strerror(errno));
  struct stat status {};
  // fstat on the opened descriptor checks the very file that was opened, not whatever the name
  // points to afterwards.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (regular) return {};
  // If fstat failed, status stays zero-filled, matches none of these types and reads "not a
  // regular file".
  const char* kind = S_ISDIR(status.st_mode)                              ? "a folder"
                     : S_ISFIFO(status.st_mode)                           ? "a FIFO"
                     : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                                                                          : "not a regular file";
  return FormatText("Modbus: Cannot read configuration %s: it is %s", path.c_str(), kind);
}

void ConvertConfiguration(const MODBUSConf& conf, ConfigFormat format, DriverSettings& settings,
                          RuntimeCommandTable& commands, Notices& notices) {
  // Only the current format carries protocol, network port, float type and slave ID; older formats
  // get RTU, the default port, float type 0 and slave 1.
  const bool current = format == ConfigFormat::kCurrent;
  settings.ComPort = conf.ComPort;
  settings.ScanInterval = static_cast<unsigned>(conf.ScanInterval);
  settings.BaudIndex = conf.BaudIndex;
  settings.ParityIndex = conf.ParityIndex;
  settings.FailPoint = conf.FailPoint;
  settings.ScanPeriodPoint = conf.ScanPeriodPoint;
  // The stored indices are offsets: data bits index 0 gives 7 bits and 1 gives 8, stop bits index
  // 0 gives 1 and 1 gives 2.
  settings.DataBits = conf.DataBitsIndex + 7;
  settings.StopBits = conf.StopBitsIndex + 1;
  settings.SignalEOS = conf.SignalEOS != 0;
  settings.Protocol = current ? conf.Protocol : kProtocolRtu;
  settings.NetworkPort = current ? conf.NetworkPort : kDefaultNetworkPort;

  for (int i = 0; i < kRuntimeEntries; ++i) {
    const MOD_COMMAND& row = conf.Commands[static_cast<std::size_t>(i)];
    RuntimeCommand& entry = commands[static_cast<std::size_t>(i)];
    // Each entry is cleared first, so an unused or rejected row leaves nothing from an earlier
    // table.
    entry = RuntimeCommand{};
    if (!row.InUse()) continue;
    const FunctionKindInfo* kind = FindFunctionKind(row.Function);
    entry.Address = row.Address;
    entry.DatabasePoint = static_cast<uint16_t>(row.DatabasePoint);
    entry.Count = static_cast<uint16_t>(row.Count);
    if (kind == nullptr) {
      // No runtime code to give it; the entry stays unused rather than failing (and
      // re-opening the channel) in every cycle.
      notices.push_back(*UnsupportedFunctionNotice(i, row.Function));
      // Address, point and count copied above are discarded again, so the rejected row ends up
      // exactly like an unused one.
      entry = RuntimeCommand{};
      continue;
    }
    entry.Code = static_cast<uint16_t>(kind->driver_code);
    entry.Count = RuntimeCount(row.Count, kind);
    entry.StartRegister = static_cast<uint16_t>(RegisterNumber(row.Register, row.RegisterIsHex));
    entry.FailPoint = static_cast<uint16_t>(row.FailPoint);
    entry.FloatType = current ? static_cast<uint16_t>(row.FloatType) : 0;
    entry.SlaveID = current ? static_cast<uint16_t>(row.SlaveID) : 1;
  }
}

uint16_t ScaledCount(int32_t count, int factor) {
  // The product is taken in unsigned 32-bit arithmetic, which wraps instead of overflowing, and
  // then cut to 16 bits: count 40000 with factor 2 gives 80000, stored as 14464; count -1 with
  // factor 1 gives 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(count) * static_cast<uint32_t>(factor));
}

uint16_t RuntimeCount(int32_t count, const FunctionKindInfo* kind) {
  // A missing kind, or a factor of 0 or 1, multiplies by 1.
  return ScaledCount(count, kind != nullptr && kind->count_factor > 1 ? kind->count_factor : 1);
}

void CheckRuntimeLimits(const DriverSettings& settings, const RuntimeCommandTable& commands,
                        Notices& notices) {
  if (const auto notice = BaudIndexNotice(settings.Protocol, settings.BaudIndex)) {
    notices.push_back(*notice);
  }
  for (int i = 0; i < kRuntimeEntries; ++i) {
    const RuntimeCommand& entry = commands[static_cast<std::size_t>(i)];
    if (entry.Code == kCodeUnused) continue;
    // A code without a Modbus function gets this one notice, and its register and count checks are
    // skipped.
    if (FindDriverCode(entry.Code) == nullptr) {
      notices.push_back(
          FormatText("Modbus: Command %d: code %d has no Modbus function", i, entry.Code));
      continue;
    }
    if (const auto notice = StartRegisterNotice(i, entry.StartRegister)) notices.push_back(*notice);
    if (const auto notice = TransferCountNotice(i, entry.Code, entry.Count)) {
      notices.push_back(*notice);
    }
  }
}

}  // namespace driver
