#include "vomrel/change_feed.h"

#include <algorithm>

namespace vomrel {

FeedChanges ChangeFeed::Next() {
  FeedChanges changes = store_.ReadChanges(mark_);
  mark_ = changes.mark;
  return changes;
}

bool ChangeFeed::Came(const FeedMark& now, Wake wake) const {
  if (wake == Wake::kScanEnd) return now.scan != mark_.scan;
  return now.revision != mark_.revision || now.message != mark_.message ||
         now.change != mark_.change;
}

bool ChangeFeed::Wait(std::chrono::milliseconds timeout, Wake wake) {
  // How often a wait looks at its stop condition.
  constexpr auto kStopLook = std::chrono::milliseconds(100);
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The mark is read at first and after each word of a commit, never in between.
  bool look = true;
  for (;;) {
    if (look && Came(store_.ReadMark(), wake)) return true;
    if (stop_ && stop_()) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    look = store_.AwaitCommit(std::min(left, kStopLook));
  }
}

}  // namespace vomrel
