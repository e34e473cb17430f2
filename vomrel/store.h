// The point database's storage, behind one interface so that a server database can take
// the embedded file's place. Every call is one transaction; failures throw StoreError.
// A Store serves one thread at a time; the client library serialises its callers.
#ifndef VOMREL_STORE_H_
#define VOMREL_STORE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbclient/vomrel_client.h"

namespace vomrel {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A point as stored. A point never written reads as this default.
struct PointState {
  int point = 0;
  double value = 0.0;
  int status = 0;
  std::string text{};
  std::string descriptor{};
  std::string tag{};
  std::string units{};
  int alarm = 0;
};

// One point's share of a scan: only the fields that were written are set.
struct PointWrite {
  int point = 0;
  std::optional<double> value{};
  std::optional<std::string> text{};
  std::optional<int> status{};
};

enum class PointTextField { kDescriptor, kTag, kUnits };

struct DriverSlot {
  int slot = 0;
  std::string name{};  // empty: the slot is free
  std::string configuration{};
  int pid = 0;
  bool terminate = false;
};

enum class LogKind { kSystemMessage, kChange };

struct LogLine {
  int64_t id = 0;      // rises with every line, so a reader can ask for the lines after it
  std::string time{};  // local time, "YYYY-MM-DD HH:MM:SS.mmm"
  std::string origin{};
  std::string text{};
};

using EventRecord = std::array<unsigned char, kEventRecordSize>;

class Store {
 public:
  virtual ~Store() = default;

  virtual PointState ReadPoint(int point) = 0;
  // Points that exist (were ever written) from `from` to `to`, in point order.
  virtual std::vector<PointState> ListPoints(int from, int to) = 0;
  // Commits one scan's writes together. A field equal to the stored one is not written
  // again. With end_of_scan the scan counter that watchers follow rises.
  virtual void CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan) = 0;
  // An operator's output value: stores it and marks the point as a pending write request.
  virtual void SetOutputValue(int point, double value) = 0;
  virtual void SetPointText(int point, PointTextField field, const std::string& text) = 0;
  // An operator's alarm change: sets the flags and queues an event for the point.
  virtual void SetAlarm(int point, int flags) = 0;
  // The pending write requests in point order; they are no longer pending afterwards.
  virtual std::vector<int> TakeWriteRequests() = 0;
  virtual int EventQueueHead() = 0;
  virtual EventRecord ReadEvent(int position) = 0;
  virtual int64_t ScanCount() = 0;

  virtual void AppendLine(LogKind kind, const std::string& origin, const std::string& text) = 0;
  virtual std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) = 0;

  // Claims the first free slot (free, or held by a process that is gone) for `pid`.
  virtual std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration,
                                       int pid) = 0;
  // Frees the slot if `pid` still holds it.
  virtual void ReleaseSlot(int slot, int pid) = 0;
  // All kDriverSlotCount slots; a slot whose process is gone reads as free.
  virtual std::vector<DriverSlot> ListSlots() = 0;
  virtual void SetTerminate(int slot) = 0;
};

// Opens (creating on first use) the database file at `path`.
std::unique_ptr<Store> OpenStore(const std::string& path);

// The database file named by VOMREL_DB, else the machine's default.
std::string DefaultDatabasePath();

}  // namespace vomrel

#endif  // VOMREL_STORE_H_
