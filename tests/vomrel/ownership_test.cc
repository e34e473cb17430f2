// Several drivers on one database, a file or a server's: which slot owns a point, whose write
// requests it is, and what a driver's writes say about the point's quality and age.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

constexpr int kInputClaim = 25;   // 0x19
constexpr int kOutputClaim = 13;  // 0x0D
constexpr int kFailed = kPointStatusFailed;
constexpr int kOwned = kPointStatusOwned;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OwnershipTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (DatabasePath().empty()) GTEST_SKIP() << database_.why();
  }
  const std::string& DatabasePath() const { return database_.path(); }
  PointState Stored(int point) { return OpenStore(DatabasePath())->ReadPoint(point); }
  // Claims as the driver does: the owned bit is checked, and a point already owned is left.
  static std::vector<int> Claim(Client& driver, const std::vector<int>& points, int status) {
    std::vector<int> conflicts;
    for (int point : points) {
      if (driver.GetPointStatus(point) & kOwned) {
        conflicts.push_back(point);
      } else {
        driver.SetPointStatus(point, status);
      }
    }
    driver.SignalEndOfScan();
    return conflicts;
  }
  static std::vector<int> Requests(Client& driver) {
    std::vector<int> taken;
    for (int p = driver.FirstWriteRequest(); p != 0; p = driver.NextWriteRequest(p)) {
      taken.push_back(p);
    }
    return taken;
  }

  BackendDatabase database_{GetParam()};
  Client a_{DatabasePath()};
  Client b_{DatabasePath()};
};

TEST_P(OwnershipTest, TheClaimingSlotOwnsUntilItIsFreed) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(b_.ClaimDriverSlot("Modbus", "b.rt3"), 1);
  EXPECT_TRUE(Claim(a_, {10, 11}, kInputClaim).empty());
  EXPECT_EQ(Claim(b_, {11, 12}, kInputClaim), std::vector<int>{11});
  EXPECT_EQ(Stored(10).owner, 0);
  EXPECT_EQ(Stored(11).owner, 0);
  EXPECT_EQ(Stored(12).owner, 1);

  // B marks its failed read of the shared point as the driver does; that takes nothing.
  b_.SetPointStatus(11, b_.GetPointStatus(11) | kFailed);
  b_.SignalEndOfScan();
  EXPECT_EQ(Stored(11).owner, 0);
  // An operator's status owns nothing, with or without the owned bit.
  OpenStore(DatabasePath())->CommitPointWrites({{.point = 13, .status = 0x09}}, false);
  EXPECT_EQ(Stored(13).owner, kNoSlot);

  a_.ReleaseDriverSlot();
  EXPECT_EQ(Stored(10).status, kInputClaim & ~kOwned);
  EXPECT_EQ(Stored(10).owner, kNoSlot);
  EXPECT_EQ(Stored(11).owner, kNoSlot);
  EXPECT_EQ(Stored(12).status, kInputClaim);  // B's point stays B's
  // A started again claims cleanly; B keeps its conflict with the operator's point 13.
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  EXPECT_TRUE(Claim(a_, {10, 11}, kInputClaim).empty());
  EXPECT_EQ(Claim(b_, {13}, kInputClaim), std::vector<int>{13});
}

// A driver killed without releasing its slot: the next claim of any slot frees it and its
// points, marked failed, whichever slot that claim gets.
TEST_P(OwnershipTest, SlotOfAKilledDriverIsFreedWithItsPoints) {
  pid_t gone = 0;
  {
    test_support::ChildProcess child({"/bin/true"});
    ASSERT_TRUE(child.WaitExit(std::chrono::seconds(10)));
    gone = child.pid();
  }
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  auto killed = OpenStore(DatabasePath());
  ASSERT_EQ(killed->ClaimSlot("Modbus", "b.rt3", gone), 1);
  killed->BindSlot(1);
  killed->CommitPointWrites({{.point = 20, .status = kOutputClaim}}, false);
  ASSERT_EQ(database_.Stored(20), (StoredPoint{kOutputClaim, 1}));
  a_.ReleaseDriverSlot();

  EXPECT_EQ(b_.ClaimDriverSlot("Modbus", "b.rt3"), 0);
  EXPECT_EQ(database_.Stored(20), (StoredPoint{(kOutputClaim & ~kOwned) | kFailed, kNoSlot}));
  EXPECT_EQ(Stored(20).status, (kOutputClaim & ~kOwned) | kFailed);
  EXPECT_EQ(Stored(20).owner, kNoSlot);
  EXPECT_TRUE(Claim(b_, {20}, kOutputClaim).empty());
}

// Two drivers that start together both find a point unowned and claim it before either
// commits: the first commit wins, the second leaves the winner's status and posts the
// conflict line that the driver posts when it sees an owner, once.
TEST_P(OwnershipTest, ClaimRaceKeepsTheFirstOwnerAndReportsTheConflict) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(b_.ClaimDriverSlot("Modbus", "b.rt3"), 1);
  for (int point : {40, 41}) {
    ASSERT_EQ(a_.GetPointStatus(point) & kOwned, 0);
    a_.SetPointStatus(point, kInputClaim);
  }
  ASSERT_EQ(b_.GetPointStatus(41) & kOwned, 0);
  b_.SetPointStatus(41, kOutputClaim);
  ASSERT_EQ(b_.GetPointStatus(42) & kOwned, 0);
  b_.SetPointStatus(42, kOutputClaim);
  a_.SignalEndOfScan();
  b_.SignalEndOfScan();
  b_.SignalEndOfScan();

  EXPECT_EQ(Stored(41).owner, 0);
  EXPECT_EQ(Stored(41).status, kInputClaim);
  EXPECT_EQ(Stored(42).owner, 1);
  auto messages = OpenStore(DatabasePath())->ReadLines(LogKind::kSystemMessage, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Point 41: ownership conflict");
  EXPECT_EQ(messages[0].origin, "Modbus slot 1");
  // B's later failed reads of the point mark it without taking it.
  b_.SetPointStatus(41, b_.GetPointStatus(41) | kFailed);
  b_.SignalEndOfScan();
  EXPECT_EQ(Stored(41).owner, 0);
  EXPECT_EQ(OpenStore(DatabasePath())->ReadLines(LogKind::kSystemMessage, 0).size(), 1u);
}

TEST_P(OwnershipTest, WriteRequestsGoToTheOwnerAndWaitForOne) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(b_.ClaimDriverSlot("Modbus", "b.rt3"), 1);
  Claim(a_, {10, 11}, kOutputClaim);
  Claim(b_, {20}, kOutputClaim);
  auto operators = OpenStore(DatabasePath());
  for (int point : {30, 20, 11, 10}) operators->SetOutputValue(point, point);

  Client unbound(DatabasePath());
  EXPECT_EQ(unbound.FirstWriteRequest(), 0);
  EXPECT_EQ(Requests(b_), std::vector<int>{20});
  EXPECT_EQ(Requests(a_), (std::vector<int>{10, 11}));
  EXPECT_TRUE(Requests(a_).empty());
  EXPECT_TRUE(Stored(30).pending);
  EXPECT_FALSE(Stored(10).pending);

  Client c(DatabasePath());
  ASSERT_EQ(c.ClaimDriverSlot("Modbus", "c.rt3"), 2);
  Claim(c, {30}, kOutputClaim);
  EXPECT_EQ(Requests(c), std::vector<int>{30});
  EXPECT_EQ(c.ReadPointValue(30), 30.0);
}

// A driver told to stop in its write-request phase asks for no further request: those it
// never asked for wait for its next start, whether it sees the stop or simply ends.
TEST_P(OwnershipTest, RequestsADriverStoppedBeforeAskingForStayPending) {
  for (const bool ends_without_looking : {false, true}) {
    SCOPED_TRACE(ends_without_looking ? "slot freed" : "termination seen");
    Client driver(DatabasePath());
    const int slot = driver.ClaimDriverSlot("Modbus", "a.rt3");
    ASSERT_GE(slot, 0);
    Claim(driver, {10, 11, 12}, kOutputClaim);
    auto operators = OpenStore(DatabasePath());
    for (int point : {10, 11, 12}) operators->SetOutputValue(point, point);

    EXPECT_EQ(driver.FirstWriteRequest(), 10);
    EXPECT_EQ(driver.NextWriteRequest(10), 11);
    operators->SetTerminate(slot);
    if (ends_without_looking) {
      driver.ReleaseDriverSlot();
    } else {
      EXPECT_EQ(driver.TerminationRequested(), 1);
    }
    EXPECT_FALSE(Stored(10).pending);
    EXPECT_FALSE(Stored(11).pending);
    EXPECT_TRUE(Stored(12).pending);
    if (!ends_without_looking) driver.ReleaseDriverSlot();

    Client next(DatabasePath());
    ASSERT_GE(next.ClaimDriverSlot("Modbus", "a.rt3"), 0);
    Claim(next, {10, 11, 12}, kOutputClaim);
    EXPECT_EQ(Requests(next), std::vector<int>{12});
    next.ReleaseDriverSlot();
  }
}

// What one scan's writes leave, in the order the driver makes them.
TEST_P(OwnershipTest, DriverWritesSayWhetherAPointIsFreshOrFailed) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  Claim(a_, {1, 2, 3}, kInputClaim);
  EXPECT_EQ(Stored(1).status, kInputClaim);
  EXPECT_FALSE(Stored(1).time) << "claimed, never read";

  const int64_t before = NowMs();
  a_.WritePointValue(1, 5.0f);
  a_.WritePointText(2, "ABC");
  // A float that is not a number: 1e20, then the failed bit on what the write left.
  a_.WritePointValue(3, 1e20f);
  a_.SetPointStatus(3, a_.GetPointStatus(3) | kFailed);
  EXPECT_EQ(a_.GetPointStatus(1), 0x09);
  a_.SignalEndOfScan();
  const int64_t after = NowMs();
  for (int point : {1, 2, 3}) {
    SCOPED_TRACE(point);
    PointState stored = Stored(point);
    EXPECT_EQ(stored.status, point == 3 ? 0x19 : 0x09);
    ASSERT_TRUE(stored.time);
    EXPECT_GE(*stored.time, before);
    EXPECT_LE(*stored.time, after);
  }

  // The device stops: the point is marked failed and keeps the time of its last value.
  const int64_t last_good = *Stored(1).time;
  a_.SetPointStatus(1, a_.GetPointStatus(1) | kFailed);
  a_.SignalEndOfScan();
  EXPECT_EQ(Stored(1).status, 0x19);
  EXPECT_EQ(Stored(1).time, last_good);
  // It answers again with the same value: good again, and fresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a_.WritePointValue(1, 5.0f);
  a_.SignalEndOfScan();
  EXPECT_EQ(Stored(1).status, 0x09);
  EXPECT_GT(*Stored(1).time, last_good);
}

// Steady values keep their row untouched within a second and get a new time after it.
TEST_P(OwnershipTest, SteadyValuesAreStampedAgainAfterASecond) {
  a_.WritePointValue(1, 2.0f);
  a_.SignalEndOfScan();
  const int64_t first = *Stored(1).time;
  a_.WritePointValue(1, 2.0f);
  a_.SignalEndOfScan();
  EXPECT_EQ(*Stored(1).time, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a_.WritePointValue(1, 2.0f);
  a_.SignalEndOfScan();
  EXPECT_GE(*Stored(1).time, first + 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, OwnershipTest, kBothBackends, BackendName);

}  // namespace
}  // namespace vomrel
