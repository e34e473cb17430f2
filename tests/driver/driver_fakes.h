// A clock and a point database in memory for in-process tests of the driver's scan cycle:
// the clock moves only when the driver waits, and the points record every write.
#ifndef TESTS_DRIVER_DRIVER_FAKES_H_
#define TESTS_DRIVER_DRIVER_FAKES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dbclient/vomrel_client.h"
#include "driver/point_database.h"

namespace driver_fakes {

class FakeClock : public driver::Clock {
 public:
  uint32_t TickCountMs() override { return now; }
  uint32_t now = 0xFFFFF000u;  // close to the wrap of the 32-bit counter
};

// Every wait moves the clock by its length. Write requests are handed out once: the pending
// points when FirstWriteRequest is called, in point order.
class FakePoints : public driver::PointDatabase {
 public:
  explicit FakePoints(FakeClock& clock) : clock_(clock) {}

  int InitDriverClient(int, int) override { return 0; }
  void WritePointValue(int point, float value) override { values[point].push_back(value); }
  double ReadPointValue(int point) override { return setpoints[point]; }
  void WritePointText(int point, const char* text) override { texts[point].emplace_back(text); }
  void GetPointDescriptor(int point, char* buffer) override { Copy(descriptors[point], buffer); }
  void GetPointTag(int point, char* buffer) override { Copy(tags[point], buffer); }
  void GetPointUnits(int point, char* buffer) override { Copy(units[point], buffer); }
  void SetPointStatus(int point, int status) override { statuses[point] = status; }
  int GetPointStatus(int point) override { return statuses[point]; }
  unsigned char GetPointAlarmState(int point) override { return alarm_states[point]; }
  void SignalEndOfScan() override { ++ends_of_scan; }
  void WaitMilliseconds(int ms) override {
    waits.push_back(ms);
    clock_.now += static_cast<uint32_t>(ms);
  }
  int FirstWriteRequest() override {
    serving_ = write_requests;
    write_requests.clear();
    return NextWriteRequest(0);
  }
  int NextWriteRequest(int point) override {
    const auto next = serving_.upper_bound(point);
    return next == serving_.end() ? 0 : *next;
  }
  void ReportWriteResult(int point, bool delivered) override {
    write_results.emplace_back(point, delivered);
  }
  void PostSystemMessage(const char* text) override { messages.emplace_back(text); }
  int GetEventQueueHead() override { return static_cast<int>(events.size()) % kEventQueueLength; }
  void ReadEventQueueEntry(int position, void* record) override {
    std::memset(record, 0, kEventRecordSize);
    const int32_t point = events.at(static_cast<std::size_t>(position));
    std::memcpy(record, &point, sizeof point);
  }
  int TerminationRequested() override { return 0; }
  // What a scan publishes is checked by the statistics tests on their own fakes.
  void PublishDeviceStatistics(std::span<const DeviceStatistics>) override {}

  // What the driver wrote.
  std::map<int, std::vector<float>> values;
  std::map<int, std::vector<std::string>> texts;
  std::map<int, int> statuses;
  std::vector<int> waits;
  std::vector<std::string> messages;
  std::vector<std::pair<int, bool>> write_results;  // point, delivered
  int ends_of_scan = 0;
  // What the driver reads.
  std::map<int, double> setpoints;
  std::map<int, std::string> descriptors;
  std::map<int, std::string> tags;
  std::map<int, std::string> units;
  std::map<int, unsigned char> alarm_states;
  std::set<int> write_requests;
  std::vector<int32_t> events;  // the points of queued events, from position 0

 protected:
  FakeClock& clock_;

 private:
  // The database hands out 43 characters and a zero.
  static void Copy(const std::string& text, char* buffer) {
    const std::size_t n = std::min<std::size_t>(text.size(), 43);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }

  std::set<int> serving_;
};

}  // namespace driver_fakes

#endif  // TESTS_DRIVER_DRIVER_FAKES_H_
