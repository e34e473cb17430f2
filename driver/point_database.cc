/*
 * Binds the PointDatabase and Clock interfaces to the process's database client library and to the
 * platform tick counter. Vomrel passes each call straight to the global library function of the
 * same name. On the way it turns spans into a pointer and an int count, and the delivery flag into
 * 1 or 0. Monotonic takes milliseconds from the platform tick count and microseconds from the
 * steady clock, cut to 32 bits. VomrelPoints and MonotonicClock each return one function-local
 * static instance, so every caller shares the same object.
 */
#include "driver/point_database.h"

#include <chrono>

#include "dbclient/vomrel_client.h"
#include "platform/ticks.h"

namespace driver {
namespace {

class Vomrel final : public PointDatabase {
 public:
  int InitDriverClient(int kind, int reserved) override {
    return ::InitDriverClient(kind, reserved);
  }
  void WritePointValue(int point, float value) override { ::WritePointValue(point, value); }
  // One library call covers the whole block, where the base class would make one single-point
  // write per value.
  void WritePointValues(int first_point, std::span<const float> values) override {
    ::WritePointValues(first_point, values.data(), static_cast<int>(values.size()));
  }
  double ReadPointValue(int point) override { return ::ReadPointValue(point); }
  void WritePointText(int point, const char* text) override { ::WritePointText(point, text); }
  void GetPointDescriptor(int point, char* buffer) override { ::GetPointDescriptor(point, buffer); }
  void GetPointTag(int point, char* buffer) override { ::GetPointTag(point, buffer); }
  void GetPointUnits(int point, char* buffer) override { ::GetPointUnits(point, buffer); }
  void SetPointStatus(int point, int status) override { ::SetPointStatus(point, status); }
  int GetPointStatus(int point) override { return ::GetPointStatus(point); }
  unsigned char GetPointAlarmState(int point) override { return ::GetPointAlarmState(point); }
  void SignalEndOfScan() override { ::SignalEndOfScan(); }
  void WaitMilliseconds(int ms) override { ::WaitMilliseconds(ms); }
  int FirstWriteRequest() override { return ::FirstWriteRequest(); }
  int NextWriteRequest(int point) override { return ::NextWriteRequest(point); }
  // The library takes the outcome as an int flag: 1 for delivered, 0 otherwise.
  void ReportWriteResult(int point, bool delivered) override {
    ::ReportWriteResult(point, delivered ? 1 : 0);
  }
  void PostSystemMessage(const char* text) override { ::PostSystemMessage(text); }
  int GetEventQueueHead() override { return ::GetEventQueueHead(); }
  void ReadEventQueueEntry(int position, void* record) override {
    ::ReadEventQueueEntry(position, record);
  }
  int TerminationRequested() override { return ::TerminationRequested(); }
  void PublishDeviceStatistics(std::span<const DeviceStatistics> devices) override {
    ::PublishDeviceStatistics(devices.data(), static_cast<int>(devices.size()));
  }
};

class Monotonic final : public Clock {
 public:
  uint32_t TickCountMs() override { return platform::TickCountMs(); }
  // Keeping only the low 32 bits makes the count wrap every 2^32 µs, about 71.6 minutes, so the
  // difference of two readings is valid only for shorter spans.
  uint32_t TickCountUs() override {
    // The steady clock is the monotonic clock the tick count reads.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

}  // namespace

PointDatabase& VomrelPoints() {
  // A function-local static is built on the first call, once even with concurrent callers, and
  // lives until the process exits.
  static Vomrel points;
  return points;
}

Clock& MonotonicClock() {
  static Monotonic clock;
  return clock;
}

}  // namespace driver
