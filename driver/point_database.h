// What the driver asks of the point database and of time: the point operations of the scan
// cycle and the start-up, its pauses, and the millisecond tick counter. The plug-in binds
// them to libvomrel and the monotonic clock; tests hand in their own.
#ifndef DRIVER_POINT_DATABASE_H_
#define DRIVER_POINT_DATABASE_H_

#include <chrono>
#include <cstdint>
#include <span>

#include "dbclient/device_statistics.h"

namespace driver {

class PointDatabase {
 public:
  virtual ~PointDatabase() = default;

  virtual int InitDriverClient(int kind, int reserved) = 0;
  virtual void WritePointValue(int point, float value) = 0;
  // The values of consecutive points from first_point on; by default one write each.
  virtual void WritePointValues(int first_point, std::span<const float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      WritePointValue(first_point + static_cast<int>(i), values[i]);
    }
  }
  virtual double ReadPointValue(int point) = 0;
  virtual void WritePointText(int point, const char* text) = 0;
  // Each buffer holds 44 bytes: 43 characters and a zero.
  virtual void GetPointDescriptor(int point, char* buffer) = 0;
  virtual void GetPointTag(int point, char* buffer) = 0;
  virtual void GetPointUnits(int point, char* buffer) = 0;
  virtual void SetPointStatus(int point, int status) = 0;
  virtual int GetPointStatus(int point) = 0;
  virtual unsigned char GetPointAlarmState(int point) = 0;
  virtual void SignalEndOfScan() = 0;
  // The driver's pauses: the database commits what the scan wrote so far.
  virtual void WaitMilliseconds(int ms) = 0;
  // Write requests of the driver's slot in point order; 0 ends the sequence.
  virtual int FirstWriteRequest() = 0;
  virtual int NextWriteRequest(int point) = 0;
  // The driver's word on a write request it took: delivered, or not sent or not taken.
  virtual void ReportWriteResult(int point, bool delivered) = 0;
  virtual void PostSystemMessage(const char* text) = 0;
  virtual int GetEventQueueHead() = 0;
  // `record` receives one event record (kEventRecordSize bytes).
  virtual void ReadEventQueueEntry(int position, void* record) = 0;
  virtual int TerminationRequested() = 0;
  // The devices whose statistics changed in this scan, once at its end.
  virtual void PublishDeviceStatistics(std::span<const DeviceStatistics> devices) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
  virtual uint32_t TickCountMs() = 0;
  // Microseconds on the same clock, wrapping at 32 bits: for spans shorter than an hour,
  // such as a request's round trip. By default the tick count's resolution.
  virtual uint32_t TickCountUs() { return TickCountMs() * 1000u; }
  // The time of day, milliseconds since 1970 UTC.
  virtual int64_t UtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The database client library of the process and the monotonic clock.
PointDatabase& VomrelPoints();
Clock& MonotonicClock();

}  // namespace driver

#endif  // DRIVER_POINT_DATABASE_H_
