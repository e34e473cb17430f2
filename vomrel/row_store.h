// The frame of a scan's commit, written once for every storage that keeps points as rows:
// the cache of stored points brought up to what others committed, the revision the
// changed rows carry, the scan counter, the cache forgotten when a commit is rolled back,
// and the steady-value rule that decides which points a scan changes. A storage supplies
// only its transaction and how rows are read and written.
#ifndef VOMREL_ROW_STORE_H_
#define VOMREL_ROW_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vomrel/point_writes.h"
#include "vomrel/store.h"

namespace vomrel {

class RowStore : public Store {
 public:
  using Store::CommitPointWrites;
  std::vector<int> CommitPointWrites(const ScanBuffer& writes, bool end_of_scan) final;

  // A stored point's new value and time: the usual change in a scan.
  struct NewValue {
    int point;
    double value;
    std::optional<int64_t> time;
  };
  // Any other change, or a point not stored yet. `owner` is the storage's key of the slot.
  struct NewRow {
    int point;
    double value;
    int status;
    std::string text;
    int owner;
    std::optional<int64_t> time;
  };

 protected:
  // Runs `body` in one transaction that writes; a storage may run it again from the start
  // after a try it rolled back.
  virtual void RunCommit(const std::function<void()>& body) = 0;
  // Inside the commit: throws FencedError unless the bound slot is still this store's; the
  // storage's key of the bound slot, kNoSlot when none is bound.
  virtual int CommitSlot() = 0;
  virtual int64_t StoredRevision() = 0;
  // Hands each point whose row carries a revision above `revision` to `visit`.
  virtual void ReadChangedRows(
      int64_t revision,
      const std::function<void(int point, const CachedPoint& row, std::string text)>& visit) = 0;
  // The write as the storage can keep it: a copy in `mended` whose text is kept in `text`
  // where the storage takes the text as given only in another form.
  virtual const PointWrite& AsStored(const PointWrite& write, PointWrite& /*mended*/,
                                     std::string& /*text*/) {
    return write;
  }
  virtual void WriteValues(std::span<const NewValue> values, int64_t revision) = 0;
  virtual void WriteRows(std::span<const NewRow> rows, int64_t revision) = 0;
  // The point revision counter, risen to `revision` by a commit that changed points.
  virtual void StoreRevision(int64_t revision) = 0;
  // The scan counter that watchers follow rises by one.
  virtual void CountScan() = 0;

  // Rows the cache holds may have changed behind it: the next commit reads them afresh.
  void ForgetCache() {
    cache_.clear();
    cached_revision_ = -1;
  }

 private:
  // Brings the cache up to what other processes committed since it was last in step.
  void RefreshCache(int64_t stored_revision);

  PointCache cache_;
  // The point revision the cache reflects; -1 until the first commit loads it.
  int64_t cached_revision_ = -1;
  // The changes of the commit in progress, kept between commits for their memory.
  std::vector<NewValue> new_values_;
  std::vector<NewRow> new_rows_;
};

}  // namespace vomrel

#endif  // VOMREL_ROW_STORE_H_
