/*
 * Keeps one write per point for a scan. Points below kDirectPoints live in vectors indexed by
 * point, with one bit word per 64 points saying whether a point holds a plain value (values_) or a
 * full entry (table_); higher points live in far_. WriteValue sets only the plain bit until At
 * turns the point into an entry.
 */
#include "vomrel/scan_buffer.h"

#include <algorithm>

namespace vomrel {

// size_ counts points, so it grows only when try_emplace made a new entry.
PointWrite& ScanBuffer::FarAt(int point) {
  auto [entry, inserted] = far_.try_emplace(point, PointWrite{.point = point});
  if (inserted) ++size_;
  return entry->second;
}

// A bit word covers 64 points: index 130 gives 131 places and 130 / 64 + 1 = 3 words. New words
// start at zero, so new points read as unwritten.
void ScanBuffer::Grow(std::size_t index) {
  values_.resize(index + 1);
  table_.resize(index + 1);
  plain_values_.resize(index / 64 + 1, 0);
  entries_.resize(index / 64 + 1, 0);
}

void ScanBuffer::WillWriteValues(int first, std::size_t count) {
  // Points from kDirectPoints up go to far_, where there is nothing to fetch ahead.
  if (count == 0 || first >= kDirectPoints) return;
  const auto begin = static_cast<std::size_t>(first);
  const std::size_t end = std::min(begin + count, static_cast<std::size_t>(kDirectPoints));
  if (end > values_.size()) Grow(end - 1);
  constexpr std::size_t kLine = 64;
  // Each 64-byte line of the values is fetched for writing, then each bit word the range touches.
  const auto* to = reinterpret_cast<const char*>(values_.data() + end);
  for (auto* line = reinterpret_cast<const char*>(values_.data() + begin); line < to;
       line += kLine) {
    __builtin_prefetch(line, 1);
  }
  for (std::size_t word = begin / 64; word <= (end - 1) / 64; ++word) {
    __builtin_prefetch(&plain_values_[word], 1);
    __builtin_prefetch(&entries_[word]);
  }
}

std::optional<PointWrite> ScanBuffer::Find(int point) const {
  if (point >= kDirectPoints) {
    auto entry = far_.find(point);
    if (entry == far_.end()) return std::nullopt;
    return entry->second;
  }
  const auto index = static_cast<std::size_t>(point);
  if (index >= values_.size()) return std::nullopt;
  // The entry bit is checked first, since At clears the plain bit when it makes an entry.
  if ((entries_[index / 64] & Bit(index)) != 0) return table_[index];
  if ((plain_values_[index / 64] & Bit(index)) != 0) {
    return PointWrite{.point = point, .fresh = true, .value = values_[index]};
  }
  return std::nullopt;
}

void ScanBuffer::Clear() {
  std::fill(plain_values_.begin(), plain_values_.end(), 0);
  std::fill(entries_.begin(), entries_.end(), 0);
  far_.clear();
  texts_.clear();
  size_ = 0;
}

}  // namespace vomrel
