// The point writes of the current scan, one entry per point, as the client library keeps
// them until a flush commits them together.
#ifndef VOMREL_SCAN_BUFFER_H_
#define VOMREL_SCAN_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vomrel/point_writes.h"
#include "vomrel/store.h"

namespace vomrel {

class ScanBuffer {
 public:
  // The entry of `point` (positive), made empty on its first write of the scan.
  PointWrite& At(int point);
  // The entry of `point`, or none when the scan has not written it.
  const PointWrite* Find(int point) const;

  // The entries in point order, as a commit takes them. A driver writes its points mostly
  // in rising order, so they are put in order from the rising runs they came in.
  const std::vector<PointWrite>& InPointOrder();
  // Forgets the scan's writes once they are committed.
  void Clear();

  bool empty() const { return writes_.empty(); }
  std::size_t size() const { return writes_.size(); }

 private:
  void Reindex();

  std::vector<PointWrite> writes_;
  // Position + 1 of each point's entry in writes_, 0 for none, for points below
  // kDirectPoints; grows to the highest such point written so far.
  std::vector<uint32_t> direct_;
  std::unordered_map<int, std::size_t> far_;
};

}  // namespace vomrel

#endif  // VOMREL_SCAN_BUFFER_H_
