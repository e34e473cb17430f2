/*
 * Implements the point cache, the rule for what one write leaves in a stored point, the text
 * upsert, the clocks and event records. PointCache keeps points 0 to kDirectPoints-1 in vectors
 * indexed by point, each with a presence byte, and all other points in a hash map. clear only
 * zeroes the presence bytes, so the vectors keep their memory and an entry is reset when it is
 * next made. Apply works from the cached point and the write, and WalkWrite in the header acts on
 * its result.
 */
#include "vomrel/point_writes.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace vomrel {

std::pair<CachedPoint*, bool> PointCache::Emplace(int point) {
  if (point < 0 || point >= kDirectPoints) {
    auto [entry, inserted] = far_.try_emplace(point);
    return {&entry->second.point, inserted};
  }
  const auto index = static_cast<std::size_t>(point);
  // The three vectors grow together: the first write to point 5 on an empty cache sizes each of
  // them to 6.
  if (index >= near_.size()) {
    near_.resize(index + 1);
    near_texts_.resize(index + 1);
    present_.resize(index + 1, 0);
  }
  if (present_[index]) return {&near_[index], false};
  present_[index] = 1;
  // clear leaves old data behind the presence byte, so a remade entry is reset here.
  near_[index] = CachedPoint{};
  near_texts_[index].clear();
  return {&near_[index], true};
}

std::string& PointCache::Text(int point) {
  if (point < 0 || point >= kDirectPoints) return far_.at(point).text;
  return near_texts_[static_cast<std::size_t>(point)];
}

void PointCache::clear() {
  present_.assign(present_.size(), 0);
  far_.clear();
}

Outcome Apply(const CachedPoint& before, bool known, bool new_text, const PointWrite& write,
              int slot, int64_t now) {
  // A claim that came too late leaves the winner's status.
  bool lost_claim = write.claim && before.owner != kNoSlot && before.owner != slot;
  Outcome after{write.value.value_or(before.value),
                lost_claim ? before.status : write.status.value_or(before.status), before.owner,
                before.time};
  // A fresh write with no status of its own still clears the failed bit left from before.
  if (!write.status && write.fresh) after.status &= ~kPointStatusFailed;
  if (write.status && slot != kNoSlot) {
    bool owned = (after.status & kPointStatusOwned) != 0;
    // Only an unowned point can be taken, and only its owner can release it; a status from another
    // slot changes no owner.
    if (owned && before.owner == kNoSlot) {
      after.owner = slot;
      after.time.reset();  // claimed, not yet read
    } else if (!owned && before.owner == slot) {
      after.owner = kNoSlot;
    }
  }
  if (write.fresh) {
    bool changed = !known || after.value != before.value || new_text;
    // A steady value keeps its time until it is a full resolution old: stored at 1000, a write at
    // 1800 keeps 1000, while one at 2000 stamps 2000.
    if (changed || !after.time || now - *after.time >= kTimeResolutionMs) after.time = now;
  }
  return after;
}

std::string PointTextSql(PointTextField field) {
  const std::string column = field == PointTextField::kDescriptor ? "descriptor"
                             : field == PointTextField::kTag      ? "tag"
                                                                  : "units";
  return "INSERT INTO points(point, " + column + ", rev) VALUES($1, $2, $3) ON CONFLICT(point) " +
         "DO UPDATE SET " + column + " = excluded." + column + ", rev = excluded.rev";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalTimeText() {
  const int64_t ms = NowMs();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

EventRecord MakeEventRecord(int point, int flags) {
  // Zeroed first, so bytes 5-7 and those after 15 stay zero.
  EventRecord record{};
  int32_t point32 = point;
  std::memcpy(record.data(), &point32, sizeof point32);
  record[4] = static_cast<unsigned char>(flags);
  int64_t ms = NowMs();
  std::memcpy(record.data() + 8, &ms, sizeof ms);
  return record;
}

}  // namespace vomrel
