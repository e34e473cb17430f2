// What a scan's write does to a stored point, the same for every kind of storage: the
// owner a status makes, the failed-value bit and the time a fresh write leaves, and when a
// write changes nothing at all; the stored points a commit compares with. Also the event
// record an alarm change queues.
#ifndef VOMREL_POINT_WRITES_H_
#define VOMREL_POINT_WRITES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vomrel/store.h"

namespace vomrel {

// A steady value is stamped again only when its time is this much older than the write, so
// that scans of unchanging values do not rewrite every point: a point read at least once a
// second never looks older than about a second.
constexpr int64_t kTimeResolutionMs = 1000;

// What a scan's commit compares with and computes from: a stored point's fields that
// drivers write. `owner` is the storage's own key of the owning slot.
struct CachedPoint {
  double value = 0.0;
  int status = 0;
  std::string text;
  int owner = kNoSlot;
  std::optional<int64_t> time;
};

// Points below this are kept in tables indexed by the point: every point a driver's command
// can reach (16-bit point numbers plus a read's count). Points above it are rare and kept
// in maps.
constexpr int kDirectPoints = 1 << 17;

// The stored points as a commit last saw them, by point. A scan's commit looks up every
// point it writes, in point order, so the common points sit in a table rather than behind a
// hash.
class PointCache {
 public:
  // The point's entry, and true when it was not there and was made (a default entry).
  std::pair<CachedPoint*, bool> try_emplace(int point);
  CachedPoint& operator[](int point) { return *try_emplace(point).first; }
  void clear();

 private:
  std::vector<CachedPoint> near_;
  std::vector<bool> present_;
  std::unordered_map<int, CachedPoint> far_;
};

// The fields of a point that a scan's write leaves, but its text.
struct Outcome {
  double value;
  int status;
  int owner;
  std::optional<int64_t> time;
};

// `known`: the point is stored; `slot`: the storage's key of the writing driver's slot.
Outcome Apply(const CachedPoint& before, bool known, const PointWrite& write, int slot,
              int64_t now);

// The most common write of all, a good reading equal to the one stored less than the time
// resolution ago, changes nothing.
bool SteadyValue(const CachedPoint& point, const PointWrite& write, int64_t now);

// Milliseconds since 1970, UTC.
int64_t NowMs();
// Local time as log lines carry it, "YYYY-MM-DD HH:MM:SS.mmm".
std::string LocalTimeText();

// An event record: bytes 0-3 the point (int32, host order), byte 4 the new alarm flags,
// bytes 8-15 the time of the change (int64 milliseconds since 1970), the rest zero.
EventRecord MakeEventRecord(int point, int flags);

}  // namespace vomrel

#endif  // VOMREL_POINT_WRITES_H_
