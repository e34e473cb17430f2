#include "vomrel/row_store.h"

#include "vomrel/scan_buffer.h"

namespace vomrel {

void RowStore::RefreshCache(int64_t stored_revision) {
  if (stored_revision == cached_revision_) return;
  // A lower revision: another database took this one's place (a file replaced, a server
  // restored), and every row is read again.
  const bool whole = stored_revision < cached_revision_;
  if (whole) cache_.clear();
  ReadChangedRows(whole ? int64_t{-1} : cached_revision_,
                  [&](int point, const CachedPoint& row, std::string text) {
                    cache_[point] = row;
                    cache_.Text(point) = std::move(text);
                  });
  cached_revision_ = stored_revision;
}

std::vector<int> RowStore::CommitPointWrites(const ScanBuffer& writes, bool end_of_scan) {
  std::vector<int> lost_claims;
  if (writes.empty() && !end_of_scan) return lost_claims;
  bool tried = false;
  try {
    RunCommit([&] {
      // A try that was rolled back may have changed the cache.
      if (tried) ForgetCache();
      tried = true;
      lost_claims.clear();
      new_values_.clear();
      new_rows_.clear();
      const int slot = CommitSlot();
      const int64_t stored_revision = StoredRevision();
      RefreshCache(stored_revision);
      const int64_t revision = stored_revision + 1;
      const int64_t now = NowMs();
      const auto keep_change = [&](const PointChange& change) {
        if (change.value_only) {
          new_values_.push_back({change.point, change.after.value, change.after.time});
        } else {
          new_rows_.push_back({change.point, change.after.value, change.after.status, change.text,
                               change.after.owner, change.after.time});
        }
      };
      writes.ForEach([&](const PointWrite& given) {
        PointWrite mended;
        std::string text;
        WalkWrite(cache_, AsStored(given, mended, text), slot, now, lost_claims, keep_change);
      });
      if (!new_values_.empty()) WriteValues(new_values_, revision);
      if (!new_rows_.empty()) WriteRows(new_rows_, revision);
      if (!new_values_.empty() || !new_rows_.empty()) {
        StoreRevision(revision);
        cached_revision_ = revision;
      }
      if (end_of_scan) CountScan();
    });
  } catch (...) {
    // The cache may hold values of the rolled-back transaction.
    ForgetCache();
    throw;
  }
  RenewLease();
  return lost_claims;
}

}  // namespace vomrel
