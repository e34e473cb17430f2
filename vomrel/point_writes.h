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
// drivers write, but its text, which the cache keeps apart. `owner` is the storage's own key
// of the owning slot.
struct CachedPoint {
  double value = 0.0;
  std::optional<int64_t> time;
  int status = 0;
  int owner = kNoSlot;
};

// Points below this are kept in tables indexed by the point: every point a driver's command
// can reach (16-bit point numbers plus a read's count). Points above it are rare and kept
// in maps.
constexpr int kDirectPoints = 1 << 17;

// The stored points as a commit last saw them, by point. A scan's commit looks up every
// point it writes, in point order, so the common points sit in a table rather than behind a
// hash, and their texts, rarely looked at, in a table of their own.
class PointCache {
 public:
  // The point's entry, and true when it was not there and was made (a default entry with
  // an empty text).
  std::pair<CachedPoint*, bool> try_emplace(int point) {
    if (point >= 0 && point < kDirectPoints) {
      const auto index = static_cast<std::size_t>(point);
      if (index < present_.size() && present_[index]) return {&near_[index], false};
    }
    return Emplace(point);
  }
  CachedPoint& operator[](int point) { return *try_emplace(point).first; }
  // The text of a point that has an entry.
  std::string& Text(int point);
  void clear();

 private:
  std::pair<CachedPoint*, bool> Emplace(int point);

  std::vector<CachedPoint> near_;
  std::vector<std::string> near_texts_;
  std::vector<unsigned char> present_;
  struct FarPoint {
    CachedPoint point;
    std::string text;
  };
  std::unordered_map<int, FarPoint> far_;
};

// The fields of a point that a scan's write leaves, but its text.
struct Outcome {
  double value;
  int status;
  int owner;
  std::optional<int64_t> time;
};

// `known`: the point is stored; `new_text`: the write changes its text; `slot`: the
// storage's key of the writing driver's slot.
Outcome Apply(const CachedPoint& before, bool known, bool new_text, const PointWrite& write,
              int slot, int64_t now);

// The most common write of all, a good reading equal to the one stored less than the time
// resolution ago, changes nothing.
inline bool SteadyValue(const CachedPoint& point, const PointWrite& write, int64_t now) {
  return write.fresh && write.value && !write.text && !write.status &&
         *write.value == point.value && (point.status & kPointStatusFailed) == 0 && point.time &&
         now - *point.time < kTimeResolutionMs;
}

// One write that changes a stored point, as a commit is to store it.
struct PointChange {
  int point;
  const Outcome& after;
  const std::string& text;  // the point's text after the write
  // Only the value or the time of a stored point changes: the usual change in a scan,
  // which storage may write in a cheaper way.
  bool value_only;
};

// Compares one of a scan's writes with the stored point in `cache`: hands what it changes
// to `store_change` and keeps the cache in step with what is stored, or leaves it out when
// it changes nothing. Adds the point to lost_claims when another slot won its claim first.
// True when the write changes the point. A point not stored yet enters the cache; should
// the commit fail, the cache is to be emptied.
template <typename StoreChange>
bool WalkWrite(PointCache& cache, const PointWrite& write, int slot, int64_t now,
               std::vector<int>& lost_claims, StoreChange&& store_change) {
  auto [point, inserted] = cache.try_emplace(write.point);
  const bool known = !inserted;
  if (known && SteadyValue(*point, write, now)) return false;
  std::string& text = cache.Text(write.point);
  const bool new_text = write.text && *write.text != text;
  const Outcome after = Apply(*point, known, new_text, write, slot, now);
  if (write.claim && after.owner != slot) lost_claims.push_back(write.point);
  const bool value = !known || after.value != point->value;
  const bool time = after.time != point->time;
  const bool rest =
      !known || new_text || after.status != point->status || after.owner != point->owner;
  if (!value && !time && !rest) return false;
  if (new_text) text = *write.text;
  store_change(PointChange{write.point, after, text, !rest});
  point->value = after.value;
  point->status = after.status;
  point->owner = after.owner;
  point->time = after.time;
  return true;
}

// A value or text from a device makes a write fresh, and takes the failed-value bit off a
// status written before it in the same scan.
inline void MarkFresh(PointWrite& write) {
  write.fresh = true;
  if (write.status) *write.status &= ~kPointStatusFailed;
}

// A driver's word on a write request as storage keeps it with the point.
enum StoredDelivery : int { kNoWordOfDelivery = 0, kDelivered = 1, kNotDelivered = 2 };
inline std::optional<bool> DeliveryWord(int64_t stored) {
  if (stored == kNoWordOfDelivery) return std::nullopt;
  return stored == kDelivered;
}

// The statement that sets a point's descriptor, tag or units to $2 under the point revision
// $3, storing the point $1 when it was never written; every kind of storage takes it.
std::string PointTextSql(PointTextField field);

// Milliseconds since 1970, UTC.
int64_t NowMs();
// Local time as log lines carry it, "YYYY-MM-DD HH:MM:SS.mmm".
std::string LocalTimeText();

// An event record: bytes 0-3 the point (int32, host order), byte 4 the new alarm flags,
// bytes 8-15 the time of the change (int64 milliseconds since 1970), the rest zero.
EventRecord MakeEventRecord(int point, int flags);

}  // namespace vomrel

#endif  // VOMREL_POINT_WRITES_H_
