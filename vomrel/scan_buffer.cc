#include "vomrel/scan_buffer.h"

#include <algorithm>

namespace vomrel {

PointWrite& ScanBuffer::At(int point) {
  if (point < kDirectPoints) {
    const auto index = static_cast<std::size_t>(point);
    if (index >= direct_.size()) direct_.resize(index + 1, 0);
    uint32_t& slot = direct_[index];
    if (slot == 0) {
      writes_.emplace_back();
      writes_.back().point = point;
      slot = static_cast<uint32_t>(writes_.size());
    }
    return writes_[slot - 1];
  }
  auto [entry, inserted] = far_.try_emplace(point, writes_.size());
  if (inserted) {
    writes_.emplace_back();
    writes_.back().point = point;
  }
  return writes_[entry->second];
}

const PointWrite* ScanBuffer::Find(int point) const {
  if (point < kDirectPoints) {
    const auto index = static_cast<std::size_t>(point);
    if (index >= direct_.size() || direct_[index] == 0) return nullptr;
    return &writes_[direct_[index] - 1];
  }
  auto entry = far_.find(point);
  return entry == far_.end() ? nullptr : &writes_[entry->second];
}

const std::vector<PointWrite>& ScanBuffer::InPointOrder() {
  const auto by_point = [](const PointWrite& a, const PointWrite& b) { return a.point < b.point; };
  if (!std::is_sorted(writes_.begin(), writes_.end(), by_point)) {
    std::sort(writes_.begin(), writes_.end(), by_point);
    Reindex();
  }
  return writes_;
}

void ScanBuffer::Clear() {
  // Only the slots in use are reset: a scan touches far fewer points than the table holds.
  for (const PointWrite& write : writes_) {
    if (write.point < kDirectPoints) direct_[static_cast<std::size_t>(write.point)] = 0;
  }
  far_.clear();
  writes_.clear();
}

void ScanBuffer::Reindex() {
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    const int point = writes_[i].point;
    if (point < kDirectPoints) {
      direct_[static_cast<std::size_t>(point)] = static_cast<uint32_t>(i + 1);
    } else {
      far_[point] = i;
    }
  }
}

}  // namespace vomrel
