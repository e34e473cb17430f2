// What changed in the point database, for whatever must follow it (a view of the points, a
// publisher): the points whose rows a commit wrote, with every field a reader sees, and the
// system messages and change lines added, each since the last look; and a wait for the
// next change. A scan that stores nothing new (every value steady) and a commit that was
// rolled back change nothing, so the feed shows nothing of them.
//
// The feed follows the revision that every commit which writes a point's row raises and
// stamps on the row. A point that changes only in how it reads (its driver is found gone)
// shows once a writer frees the driver's slot; a write request taken or given back, which
// stamps no revision, shows with the point's next change.
#ifndef VOMREL_CHANGE_FEED_H_
#define VOMREL_CHANGE_FEED_H_

#include <chrono>
#include <functional>

#include "vomrel/store.h"

namespace vomrel {

class ChangeFeed {
 public:
  // Follows the database `store` reads, from `since` on: FeedMark{} for everything it
  // holds, store.ReadMark() for what is committed from now on.
  explicit ChangeFeed(Store& store, FeedMark since = {}) : store_(store), mark_(since) {}

  // What was committed after the feed's mark; the feed moves past it.
  FeedChanges Next();

  // What a wait waits for: any change (a point, a message, a change line), or the end of
  // a scan, whether or not it changed anything.
  enum class Wake { kChange, kScanEnd };
  // Waits until what `wake` names was committed after the feed's mark (true), `timeout`
  // passes, or the stop condition holds (false). Another process's or connection's
  // commit wakes it at once: an SQLite file is looked at every few milliseconds (its
  // data_version, which costs no read of the tables), a server sends word.
  bool Wait(std::chrono::milliseconds timeout, Wake wake = Wake::kChange);
  // A wait also ends within a tenth of a second once `stop` holds (a signal arrived).
  void StopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

  const FeedMark& mark() const { return mark_; }

 private:
  bool Came(const FeedMark& now, Wake wake) const;

  Store& store_;
  FeedMark mark_;
  std::function<bool()> stop_;
};

}  // namespace vomrel

#endif  // VOMREL_CHANGE_FEED_H_
