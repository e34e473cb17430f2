#include "vomrel/scan_buffer.h"

#include <algorithm>

namespace vomrel {

PointWrite& ScanBuffer::FarAt(int point) {
  auto [entry, inserted] = far_.try_emplace(point, PointWrite{.point = point});
  if (inserted) ++size_;
  return entry->second;
}

void ScanBuffer::Grow(std::size_t index) {
  values_.resize(index + 1);
  table_.resize(index + 1);
  plain_values_.resize(index / 64 + 1, 0);
  entries_.resize(index / 64 + 1, 0);
}

std::optional<PointWrite> ScanBuffer::Find(int point) const {
  if (point >= kDirectPoints) {
    auto entry = far_.find(point);
    if (entry == far_.end()) return std::nullopt;
    return entry->second;
  }
  const auto index = static_cast<std::size_t>(point);
  if (index >= values_.size()) return std::nullopt;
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
