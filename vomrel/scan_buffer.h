// The point writes of the current scan, one per point, as the client library keeps them
// until a flush commits them together.
#ifndef VOMREL_SCAN_BUFFER_H_
#define VOMREL_SCAN_BUFFER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vomrel/point_writes.h"
#include "vomrel/store.h"

namespace vomrel {

class ScanBuffer {
 public:
  // A value from a device for `point` (positive), a fresh write. Most of a scan's writes are
  // such values, so while a point has no other write in the scan its value is kept on its
  // own, in little room.
  void WriteValue(int point, double value) {
    if (point < kDirectPoints) {
      const auto index = static_cast<std::size_t>(point);
      if (index >= values_.size()) Grow(index);
      const uint64_t bit = Bit(index);
      if ((entries_[index / 64] & bit) == 0) {
        uint64_t& values = plain_values_[index / 64];
        if ((values & bit) == 0) {
          values |= bit;
          ++size_;
        }
        values_[index] = value;
        return;
      }
    }
    PointWrite& write = At(point);
    write.value = value;
    MarkFresh(write);
  }

  // About to write the values of `count` points from `first` (positive) on: their places
  // are fetched together rather than one after another as each write misses them.
  void WillWriteValues(int first, std::size_t count);

  // The entry of `point` (positive) for a write of another kind, made on the point's first
  // such write in the scan; it takes in a value written before.
  PointWrite& At(int point) {
    if (point >= kDirectPoints) return FarAt(point);
    const auto index = static_cast<std::size_t>(point);
    if (index >= values_.size()) Grow(index);
    const uint64_t bit = Bit(index);
    uint64_t& entries = entries_[index / 64];
    PointWrite& entry = table_[index];
    if ((entries & bit) == 0) {
      entries |= bit;
      uint64_t& values = plain_values_[index / 64];
      if ((values & bit) != 0) {
        values &= ~bit;
        entry = PointWrite{.point = point, .fresh = true, .value = values_[index]};
      } else {
        entry = PointWrite{.point = point};
        ++size_;
      }
    }
    return entry;
  }

  // What the scan wrote for `point`, or none when it wrote nothing.
  std::optional<PointWrite> Find(int point) const;
  // A text for an entry to refer to, kept until the scan's writes are forgotten.
  const std::string* KeepText(const char* text) { return &texts_.emplace_back(text); }

  // Hands each of the scan's writes to `visit`, in point order. The points written are read
  // off bits, one for each point: nothing is sorted.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (std::size_t word = 0; word < entries_.size(); ++word) {
      const uint64_t entries = entries_[word];
      for (uint64_t bits = entries | plain_values_[word]; bits != 0; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        const std::size_t index = word * 64 + static_cast<std::size_t>(bit);
        if ((entries >> bit & 1) != 0) {
          visit(table_[index]);
        } else {
          visit(
              PointWrite{.point = static_cast<int>(index), .fresh = true, .value = values_[index]});
        }
      }
    }
    for (const auto& [point, write] : far_) visit(write);
  }
  // Forgets the scan's writes once they are committed.
  void Clear();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  static uint64_t Bit(std::size_t index) { return uint64_t{1} << (index % 64); }
  PointWrite& FarAt(int point);
  void Grow(std::size_t index);

  // For points below kDirectPoints, up to the highest written so far, by point: the values
  // kept on their own and the entries, each with a bit for each point that says whether the
  // scan wrote it so.
  std::vector<double> values_;
  std::vector<uint64_t> plain_values_;
  std::vector<PointWrite> table_;
  std::vector<uint64_t> entries_;
  // Points from kDirectPoints up, which are rare.
  std::map<int, PointWrite> far_;
  std::deque<std::string> texts_;
  std::size_t size_ = 0;
};

}  // namespace vomrel

#endif  // VOMREL_SCAN_BUFFER_H_
