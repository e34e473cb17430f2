// Start-up of the driver: configuration, channels, priorities, point claims, text-write
// slots and the event queue position, then the scan loop.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "config/function_kind.h"
#include "dbclient/vomrel_client.h"
#include "driver/driver.h"
#include "driver/legacy_reader.h"
#include "driver/messages.h"
#include "driver/priority.h"
#include "platform/descriptors.h"

namespace driver {
namespace {

// A command whose first point lies above this claims no point.
constexpr int kClaimablePointLimit = 10000;

// Each Modbus TCP device holds its connection and the eventfd that ends its waits.
constexpr int kDescriptorsPerTcpDevice = 2;
// For the rest: standard streams, the point database's files, the frame trace, and the
// second connection a device holds for a moment while it is re-opened.
constexpr int kDescriptorMargin = 64;

}  // namespace

ModbusDriver::ModbusDriver(ModbusMainProtocol& engine, const DriverOptions& options,
                           PointDatabase& points, Clock& clock)
    : engine_(engine), options_(options), points_(points), clock_(clock) {
  tcp_index_.fill(-1);
  backoff_.Configure(options.backoff);
}

// Start-up runs in a fixed order: the driver client is set up, the configuration is read, channels
// are opened, priority is raised, points are claimed, text slots are filled and the event position
// is taken. Only then does the scan loop begin. A failed Configure returns -1 before any channel
// is opened or any point is claimed.
int ModbusDriver::Main(const char* config_name) {
  points_.InitDriverClient(3, 0);
  if (!Configure(config_name)) return -1;
  OpenChannelsWithinFileLimit();
  RaiseProcessAndThreadPriority();
  // The pacing reference is the tick count at this point, so the time spent configuring and
  // opening channels lies before it.
  pacing_reference_ = clock_.TickCountMs();
  ClaimPoints();
  PrepareTextSlots();
  // Events queued before the start are not sent.
  event_read_position_ = points_.GetEventQueueHead();
  // Each pass runs a cycle unless the driver is stopping, then returns 0 if the point database
  // requests termination or the driver is stopping. Otherwise it waits 50 before the next pass.
  // Stopping is checked again after the cycle, so a stop raised during a cycle ends the loop
  // without another pause.
  for (;;) {
    if (!Stopping()) RunCycle();
    if (points_.TerminationRequested() != 0 || Stopping()) return 0;
    Pause(50);
  }
}

// The open-file limit is sized from the number of distinct Modbus TCP addresses before the
// channels are opened. For RTU the set stays empty and only the margin is asked for. For example,
// 10 distinct addresses ask for 2 * 10 + 64 = 84 descriptors.
void ModbusDriver::OpenChannelsWithinFileLimit() {
  std::set<std::string> addresses;
  if (settings_.Protocol == kProtocolTcp) {
    for (const RuntimeCommand& entry : commands_) {
      // Only commands with a database point count, and the set makes repeated addresses count
      // once.
      if (entry.DatabasePoint != 0) addresses.insert(entry.Address);
    }
  }
  const int devices = std::min(static_cast<int>(addresses.size()), kMaxTcpAddresses);
  const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit(
      static_cast<uint64_t>(kDescriptorsPerTcpDevice * devices + kDescriptorMargin));
  // Only the rise of the engine's counter across OpenChannels is reported, so opens that ran short
  // before this call are not counted again.
  const int short_before = engine_.OpensShortOfDescriptors();
  OpenChannels();
  const int not_opened = engine_.OpensShortOfDescriptors() - short_before;
  if (not_opened == 0) return;
  ShowMessageBox(FormatText(
      "Modbus: %d of %d Modbus TCP devices could not be opened: no file descriptor left (each "
      "device takes %d; the open-file limit is %llu, its hard limit %llu)",
      not_opened, devices, kDescriptorsPerTcpDevice, static_cast<unsigned long long>(limit.soft),
      static_cast<unsigned long long>(limit.hard)));
}

bool ModbusDriver::Configure(const char* config_name) {
  const std::size_t length = std::strlen(config_name);
  if (length > kMaxConfigNameLength) {
    ShowMessageBox(
        FormatText("Modbus: Configuration name of %zu characters is too long (at most %zu)", length,
                   kMaxConfigNameLength));
    return false;
  }
  ConfigSource source = ChooseConfigSource(config_name);
  // When the path as given does not exist, a lower-cased path is loaded instead, and the user is
  // told which one.
  if (auto lower_cased = LowerCasedConfigPath(source.path)) {
    ShowMessageBox(FormatText("Modbus: Configuration %s does not exist: loading %s",
                              source.path.c_str(), lower_cased->c_str()));
    source.path = std::move(*lower_cased);
  }
  if (const std::string problem = ConfigFileProblem(source.path); !problem.empty()) {
    ShowMessageBox(problem);
    return false;
  }
  Notices notices;
  if (source.format == ConfigFormat::kLegacyText) {
    // After the legacy reader runs, Protocol is always forced to RTU and NetworkPort to the
    // default, whatever the reader left in them.
    if (!ReadLegacyDriverFile(source.path, settings_, commands_, notices)) return false;
    settings_.Protocol = kProtocolRtu;
    settings_.NetworkPort = kDefaultNetworkPort;
  } else {
    auto conf = std::make_unique<MODBUSConf>();
    // Load reports an unreadable file by throwing. The message shows the exception's text, and
    // start-up stops.
    try {
      conf->Load(source.path);
    } catch (const std::exception& error) {
      ShowMessageBox(FormatText("Modbus: Cannot read configuration: %s", error.what()));
      return false;
    }
    ConvertConfiguration(*conf, source.format, settings_, commands_, notices);
  }
  TakeSlaveAddresses(settings_.Protocol, commands_);
  CheckRuntimeLimits(settings_, commands_, notices);
  // Notices from reading, converting and checking are shown only after the limits are checked,
  // each in its own message box.
  for (const std::string& notice : notices) ShowMessageBox(notice);
  AssignStatisticsDevices();
  abort_protocol_ = settings_.Protocol;
  // Only rows whose Code is not kCodeUnused count, so a table with three used rows gives 3.
  // configured_devices_ depends on AssignStatisticsDevices having run on the line before.
  configured_commands_ = static_cast<int>(
      std::count_if(commands_.begin(), commands_.end(),
                    [](const RuntimeCommand& entry) { return entry.Code != kCodeUnused; }));
  configured_devices_ = statistics_.DeviceCount();
  return true;
}

// Each command with a claiming code and a first point from 1 to 10000 marks its block first, first
// + 1, and so on for the block's point count. For example, first point 100 with Count 4 and no
// kind claims 100 to 103 for read. A point that already carries the owned bit gets a posted
// conflict and keeps its status.
void ModbusDriver::ClaimPoints() {
  for (const RuntimeCommand& entry : commands_) {
    if (!ClaimsPoints(entry.Code)) continue;
    const int first = entry.DatabasePoint;
    if (first < 1 || first > kClaimablePointLimit) continue;
    // A code without a kind reads, one point per value.
    const FunctionKindInfo* kind = FindDriverCode(entry.Code);
    const int points = kind != nullptr ? PointsOfBlock(*kind, entry.Count) : entry.Count;
    const int status = kind != nullptr && kind->is_write ? kClaimedForWrite : kClaimedForRead;
    for (int point = first; point < first + points; ++point) {
      if ((points_.GetPointStatus(point) & kPointStatusOwned) != 0) {
        Post(FormatText("Point %d: ownership conflict", point));
      } else {
        points_.SetPointStatus(point, status);
      }
    }
  }
}

// Text slots share their index with the runtime entry, and only entries whose kind is kPointText
// fill theirs. highest_text_index_ ends at the last such index, and it is 0 both when there is
// none and when only entry 0 has one.
void ModbusDriver::PrepareTextSlots() {
  highest_text_index_ = 0;
  for (int i = 0; i < kRuntimeEntries; ++i) {
    const RuntimeCommand& entry = commands_[static_cast<std::size_t>(i)];
    const FunctionKindInfo* kind = FindDriverCode(entry.Code);
    if (kind == nullptr || kind->phase != DriverPhase::kPointText) continue;
    TextWriteSlot& slot = text_slots_[static_cast<std::size_t>(i)];
    slot.Code = entry.Code;
    slot.DatabasePoint = entry.DatabasePoint;
    highest_text_index_ = i;
  }
}

}  // namespace driver
