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
  // A scan's writes come in a few rising runs: the reads' points, and before them what was
  // written after the last flush (the scan-period point, written after the end of the
  // scan). Such runs are merged in linear time; many runs are sorted.
  constexpr std::size_t kMostRunsMerged = 8;
  std::vector<std::size_t> run_ends;
  for (std::size_t i = 1; i < writes_.size() && run_ends.size() <= kMostRunsMerged; ++i) {
    if (writes_[i].point < writes_[i - 1].point) run_ends.push_back(i);
  }
  if (run_ends.empty()) return writes_;
  if (run_ends.size() > kMostRunsMerged) {
    std::sort(writes_.begin(), writes_.end(), by_point);
  } else {
    run_ends.push_back(writes_.size());
    for (std::size_t k = 1; k < run_ends.size(); ++k) {
      std::inplace_merge(writes_.begin(),
                         writes_.begin() + static_cast<std::ptrdiff_t>(run_ends[k - 1]),
                         writes_.begin() + static_cast<std::ptrdiff_t>(run_ends[k]), by_point);
    }
  }
  Reindex();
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
