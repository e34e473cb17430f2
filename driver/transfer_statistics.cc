/*
 * Per-device transfer statistics. ClassifyFailure turns the engine's result and the kit's last
 * attempt code into a failure kind and a text. AssignEntry maps each runtime entry to a device
 * index, adding a device the first time its identity is met; the counting calls take that index.
 * CountSuccess and CountFailure update a device and mark it changed. TakeChanged turns the changed
 * devices into snapshots with times in milliseconds and clears their marks.
 */
#include "driver/transfer_statistics.h"

#include "mbmaster/mbus_master.h"
#include "protocol/modbus_main_protocol.h"

namespace driver {
namespace {

// Exception replies carry kMbusException plus the code, which is one byte.
constexpr int kLastExceptionResult = kMbusException + 255;

// Divides microseconds into milliseconds, so 2500 us becomes 2.5 ms.
constexpr double kUsPerMs = 1000.0;

}  // namespace

// The cases are checked in order. A lost channel comes first. Any other result than
// TransferFailed, or a failure with no attempt made, counts as an unopened channel. Exception
// codes are reported as their offset from kMbusException, so kMbusException + 2 gives "Exception
// 2: ...". The generic exception text replaces "Unknown error" when the kit has no text for that
// code.
TransferFailure ClassifyFailure(int result, int attempt_result) {
  if (result == ChannelNotOpen) {
    return {FailureKind::kError, "Channel not open: the connection was lost"};
  }
  if (result != TransferFailed || attempt_result == kMbusSuccess) {
    return {FailureKind::kError, "No channel: the connection could not be opened"};
  }
  if (attempt_result == kMbusReplyTimeout || attempt_result == kMbusSendTimeout) {
    return {FailureKind::kTimeout, MbusErrorText(attempt_result)};
  }
  if (attempt_result > kMbusException && attempt_result <= kLastExceptionResult) {
    const std::string text = MbusErrorText(attempt_result);
    return {FailureKind::kException,
            "Exception " + std::to_string(attempt_result - kMbusException) + ": " +
                (text == "Unknown error" ? MbusErrorText(kMbusException) : text)};
  }
  return {FailureKind::kError, MbusErrorText(attempt_result)};
}

// The device list is searched linearly by identity, so entries with the same identity share one
// index. Assigning an entry again overwrites its earlier device.
int TransferStatistics::AssignEntry(int entry, const DeviceIdentity& device) {
  int index = 0;
  while (index < static_cast<int>(devices_.size()) &&
         devices_[static_cast<std::size_t>(index)].identity != device) {
    ++index;
  }
  if (index == static_cast<int>(devices_.size())) {
    devices_.emplace_back();
    devices_.back().identity = device;
  }
  device_of_entry_[static_cast<std::size_t>(entry)] = index;
  return index;
}

// rtt_us_total feeds the mean that TakeChanged divides by good.
void TransferStatistics::CountSuccess(int device, uint32_t round_trip_us, int64_t utc_ms) {
  Device& d = devices_[static_cast<std::size_t>(device)];
  ++d.requests;
  ++d.good;
  d.last_good_time = utc_ms;
  d.rtt_us_last = round_trip_us;
  if (round_trip_us > d.rtt_us_max) d.rtt_us_max = round_trip_us;
  d.rtt_us_total += round_trip_us;
  d.changed = true;
}

void TransferStatistics::CountFailure(int device, const TransferFailure& failure, int64_t utc_ms) {
  Device& d = devices_[static_cast<std::size_t>(device)];
  ++d.requests;
  switch (failure.kind) {
    case FailureKind::kTimeout:
      ++d.timeouts;
      break;
    case FailureKind::kException:
      ++d.exceptions;
      break;
    case FailureKind::kError:
      ++d.errors;
      break;
  }
  d.last_error = failure.text;
  d.last_error_time = utc_ms;
  d.changed = true;
}

// The snapshot's text pointers refer to strings held in devices_. A mean of 9000 us over 3 good
// transfers gives 3.0 ms, and a device with no success gives 0.
std::vector<DeviceStatistics> TransferStatistics::TakeChanged() {
  std::vector<DeviceStatistics> changed;
  for (Device& d : devices_) {
    if (!d.changed) continue;
    d.changed = false;
    changed.push_back({
        .device = d.identity.link.c_str(),
        .unit = d.identity.unit,
        .requests = d.requests,
        .good = d.good,
        .timeouts = d.timeouts,
        .exceptions = d.exceptions,
        .errors = d.errors,
        .last_error = d.last_error.c_str(),
        .last_error_time = d.last_error_time,
        .last_good_time = d.last_good_time,
        .rtt_ms_last = d.rtt_us_last / kUsPerMs,
        .rtt_ms_mean = d.good > 0 ? static_cast<double>(d.rtt_us_total) /
                                        static_cast<double>(d.good) / kUsPerMs
                                  : 0.0,
        .rtt_ms_max = d.rtt_us_max / kUsPerMs,
    });
  }
  return changed;
}

}  // namespace driver
