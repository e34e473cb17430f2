// The change feed on both kinds of database: what a follower of the points, messages and
// change lines is shown after a mark, and its wait for the next change, woken by other
// processes and connections and by nothing that changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/vomrel/backends.h"
#include "vomrel/change_feed.h"
#include "vomrel/client.h"
#include "vomrel/forwarding_store.h"

namespace vomrel {
namespace {

using std::chrono::milliseconds;

// Long enough that a wait that should wake never runs out before the change comes, even
// on a loaded machine; a wait that must not wake is given kQuiet.
constexpr milliseconds kPatience{20000};
constexpr milliseconds kQuiet{300};

class FeedTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (Path().empty()) GTEST_SKIP() << database_.why();
    ASSERT_EQ(driver_.InitDriverClient(), 0);
    reader_ = OpenStore(Path());
  }
  const std::string& Path() const { return database_.path(); }
  // A feed of what is committed from now on.
  ChangeFeed FromNow() { return ChangeFeed(*reader_, reader_->ReadMark()); }
  // The driver's scan of `values` for points 1, 2, ...
  void Scan(const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      driver_.WritePointValue(static_cast<int>(i) + 1, values[i]);
    }
    driver_.SignalEndOfScan();
  }
  static std::vector<int> PointsOf(const FeedChanges& changes) {
    std::vector<int> points;
    for (const PointState& p : changes.points) points.push_back(p.point);
    return points;
  }
  static std::vector<std::string> TextsOf(const std::vector<LogLine>& lines) {
    std::vector<std::string> texts;
    for (const LogLine& l : lines) texts.push_back(l.text);
    return texts;
  }

  BackendDatabase database_{GetParam()};
  Client driver_{Path()};
  std::unique_ptr<Store> reader_;
};

// A point in the feed reads as a reader of the point sees it, every field.
void ExpectSameAsRead(const PointState& fed, const PointState& read) {
  SCOPED_TRACE("point " + std::to_string(read.point));
  EXPECT_EQ(fed.point, read.point);
  EXPECT_EQ(fed.value, read.value);
  EXPECT_EQ(fed.status, read.status);
  EXPECT_EQ(fed.text, read.text);
  EXPECT_EQ(fed.time, read.time);
  EXPECT_EQ(fed.owner, read.owner);
  EXPECT_EQ(fed.owner_host, read.owner_host);
  EXPECT_EQ(fed.pending, read.pending);
  EXPECT_EQ(fed.delivered, read.delivered);
  EXPECT_EQ(fed.descriptor, read.descriptor);
  EXPECT_EQ(fed.tag, read.tag);
  EXPECT_EQ(fed.units, read.units);
  EXPECT_EQ(fed.alarm, read.alarm);
  EXPECT_EQ(fed.owner_gone, read.owner_gone);
}

TEST_P(FeedTest, PointsChangedSinceAMarkCarryWhatAReaderSees) {
  const int slot = driver_.ClaimDriverSlot("Modbus", "plant.rt3");
  ASSERT_GE(slot, 0);
  ChangeFeed feed = FromNow();
  driver_.SetPointStatus(5, 0x19);
  driver_.WritePointValue(5, 12.5f);
  driver_.WritePointText(5, "RUN");
  driver_.WritePointValue(6, 3.0f);
  driver_.SignalEndOfScan();

  const FeedChanges first = feed.Next();
  ASSERT_EQ(PointsOf(first), (std::vector<int>{5, 6}));
  const PointState& pump = first.points[0];
  EXPECT_EQ(pump.value, 12.5);
  EXPECT_EQ(pump.status, 0x09) << "a fresh value clears the failed bit of the claim";
  EXPECT_EQ(pump.text, "RUN");
  EXPECT_EQ(pump.owner, slot);
  EXPECT_TRUE(pump.time.has_value());
  for (const PointState& p : first.points) ExpectSameAsRead(p, reader_->ReadPoint(p.point));
  EXPECT_EQ(feed.mark().revision, first.mark.revision);

  // Each kind of change shows only the points it changed, as they now read.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a driver's new value",
       [&] {
         Scan({0.0f, 0.0f, 0.0f, 0.0f, 12.5f, 4.0f});
       }},
      {"an operator's descriptor",
       [&] { OpenStore(Path())->SetPointText(5, PointTextField::kDescriptor, "Pump"); }},
      {"an operator's output value", [&] { OpenStore(Path())->SetOutputValue(7, 60.0); }},
      {"an operator's alarm flags", [&] { OpenStore(Path())->SetAlarm(6, 1); }},
  };
  const std::vector<std::vector<int>> shown = {{1, 2, 3, 4, 6}, {5}, {7}, {6}};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].first);
    const int64_t before = feed.mark().revision;
    changes[i].second();
    const FeedChanges next = feed.Next();
    EXPECT_EQ(PointsOf(next), shown[i]);
    EXPECT_GT(next.mark.revision, before);
    for (const PointState& p : next.points) ExpectSameAsRead(p, reader_->ReadPoint(p.point));
  }
  EXPECT_TRUE(feed.Next().points.empty()) << "nothing committed since the last look";
}

TEST_P(FeedTest, MessagesAndChangeLinesSinceTheirLastNumber) {
  ChangeFeed feed(*reader_);
  driver_.PostSystemMessage("Modbus: first");
  driver_.LogChangeMessage("plant.rt3: channel 1 added");
  FeedChanges changes = feed.Next();
  EXPECT_EQ(TextsOf(changes.messages), (std::vector<std::string>{"Modbus: first"}));
  EXPECT_EQ(TextsOf(changes.changes), (std::vector<std::string>{"plant.rt3: channel 1 added"}));
  ASSERT_EQ(changes.messages.size(), 1u);
  EXPECT_EQ(feed.mark().message, changes.messages.back().id);

  driver_.PostSystemMessage("Modbus: second");
  driver_.PostSystemMessage("Modbus: third");
  changes = feed.Next();
  EXPECT_EQ(TextsOf(changes.messages),
            (std::vector<std::string>{"Modbus: second", "Modbus: third"}));
  EXPECT_TRUE(changes.changes.empty());
  ASSERT_EQ(changes.messages.size(), 2u);
  EXPECT_LT(changes.messages[0].id, changes.messages[1].id);

  // A feed that starts at a line's number shows only the lines after it.
  ChangeFeed later(*reader_, {.revision = feed.mark().revision,
                              .message = changes.messages[0].id,
                              .change = feed.mark().change});
  EXPECT_EQ(TextsOf(later.Next().messages), (std::vector<std::string>{"Modbus: third"}));
}

// The wait wakes on what another process (the operators' tool) or another connection (a
// driver in another thread) commits, while it waits.
TEST_P(FeedTest, WaitWakesOnAChangeFromAnotherProcessOrConnection) {
  const std::vector<std::pair<const char*, std::function<void()>>> others = {
      {"the tool sets an output value",
       [&] {
         EXPECT_EQ(test_support::Vomrel({"--db", Path(), "set", "8", "4"}).exit_code, 0);
       }},
      {"the tool sets a status",
       [&] {
         EXPECT_EQ(test_support::Vomrel({"--db", Path(), "status", "8", "0x11"}).exit_code, 0);
       }},
      {"a driver posts a message",
       [&] {
         Client other(Path());
         other.PostSystemMessage("Modbus: from the other connection");
       }},
      {"a driver logs a change line",
       [&] {
         Client other(Path());
         other.LogChangeMessage("plant.rt3: unit 2 removed");
       }},
  };
  for (const auto& [what, change] : others) {
    SCOPED_TRACE(what);
    ChangeFeed feed = FromNow();
    // Started once the wait has begun, most likely: either way the wait has to see it.
    std::thread other([&] {
      std::this_thread::sleep_for(kQuiet);
      change();
    });
    const bool woke = feed.Wait(kPatience);
    other.join();
    EXPECT_TRUE(woke);
    const FeedChanges changes = feed.Next();
    EXPECT_FALSE(changes.points.empty() && changes.messages.empty() && changes.changes.empty());
  }
}

// Nothing committed, or a scan of steady values: the wait runs out and nothing is shown;
// the end of the steady scan is there for a wait on scans. A new value then wakes it.
TEST_P(FeedTest, SteadyScanPublishesNothingAndTheWaitRunsOut) {
  Scan({1.0f, 2.0f, 3.0f});
  ChangeFeed feed = FromNow();
  EXPECT_FALSE(feed.Wait(kQuiet)) << "nothing was committed";
  Scan({1.0f, 2.0f, 3.0f});
  EXPECT_FALSE(feed.Wait(kQuiet)) << "a steady scan woke the wait";
  EXPECT_TRUE(feed.Wait(kQuiet, ChangeFeed::Wake::kScanEnd));
  const FeedChanges steady = feed.Next();
  EXPECT_TRUE(steady.points.empty());
  EXPECT_TRUE(steady.messages.empty());
  Scan({1.0f, 2.5f, 3.0f});
  EXPECT_TRUE(feed.Wait(kPatience));
  EXPECT_EQ(PointsOf(feed.Next()), (std::vector<int>{2}));
}

// A commit that the database refuses half-way (a trigger refuses point 99, written after
// the others) is rolled back whole: no point of it is shown and no wait wakes. Once the
// trigger is gone the driver's kept writes are committed, and shown.
TEST_P(FeedTest, RolledBackCommitPublishesNothing) {
  const std::string refusal = database_.Execute(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON points WHEN NEW.point = 99 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON points WHEN NEW.point = 99 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON points FOR EACH ROW "
      "WHEN (NEW.point = 99) EXECUTE FUNCTION refuse();");
  ASSERT_EQ(refusal, "");
  ChangeFeed feed = FromNow();
  driver_.WritePointValue(99, 9.0f);
  Scan({1.0f, 2.0f, 3.0f});
  EXPECT_FALSE(feed.Wait(kQuiet)) << "a rolled-back commit woke the wait";
  EXPECT_TRUE(feed.Next().points.empty());
  EXPECT_TRUE(reader_->ListPoints(1, 100).empty()) << "the commit was not rolled back";

  ASSERT_EQ(database_.Execute("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;",
                              "DROP TRIGGER refuse ON points;"),
            "");
  driver_.SignalEndOfScan();
  EXPECT_TRUE(feed.Wait(kPatience));
  EXPECT_EQ(PointsOf(feed.Next()), (std::vector<int>{1, 2, 3, 99}));
}

// A store that refuses commits on purpose, wrapped around a real one: a feed shows nothing
// of what it refused, and everything else it passes on reaches the database.
class RefusingStore : public ForwardingStore {
 public:
  using ForwardingStore::CommitPointWrites;
  using ForwardingStore::ForwardingStore;
  std::vector<int> CommitPointWrites(const ScanBuffer& writes, bool end_of_scan) override {
    if (refusing) throw StoreError("refused on purpose");
    return ForwardingStore::CommitPointWrites(writes, end_of_scan);
  }
  bool refusing = true;
};

TEST_P(FeedTest, WrappedStorePassesOnWhatItDoesNotChange) {
  RefusingStore wrapped(OpenStore(Path()));
  ChangeFeed feed(wrapped, wrapped.ReadMark());
  const std::vector<PointWrite> scan = {{.point = 3, .fresh = true, .value = 1.5}};
  EXPECT_THROW(wrapped.CommitPointWrites(scan, true), StoreError);
  EXPECT_FALSE(feed.Wait(kQuiet));
  wrapped.refusing = false;
  wrapped.CommitPointWrites(scan, true);
  wrapped.AppendLine(LogKind::kSystemMessage, "test", "through the wrapper");
  // The wrapped store's own commits wake a wait on it.
  EXPECT_TRUE(feed.Wait(kPatience));
  const FeedChanges changes = feed.Next();
  EXPECT_EQ(PointsOf(changes), (std::vector<int>{3}));
  EXPECT_EQ(TextsOf(changes.messages), (std::vector<std::string>{"through the wrapper"}));
  EXPECT_EQ(reader_->ReadPoint(3).value, 1.5);
  EXPECT_EQ(wrapped.ScanCount(), reader_->ScanCount());
  EXPECT_EQ(reader_->ScanCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, FeedTest, kBothBackends, BackendName);

}  // namespace
}  // namespace vomrel
