// The driver's word on the write requests it took: kept with the point for the operator who
// set the value, from the slot that owns the point only, and only while it is the word on
// the value stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "tests/support/wait.h"
#include "tests/support/write_lock.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

constexpr int kOutputClaim = 13;  // 0x0D

class WriteResultTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (DatabasePath().empty()) GTEST_SKIP() << database_.why();
    operators_ = OpenStore(DatabasePath());
  }
  const std::string& DatabasePath() const { return database_.path(); }
  std::optional<bool> Word(int point) {
    return OpenStore(DatabasePath())->ReadPoint(point).delivered;
  }
  // Claims as the driver does: the owned bit is looked at first.
  static void Claim(Client& driver, const std::vector<int>& points) {
    for (int point : points) {
      ASSERT_EQ(driver.GetPointStatus(point) & kPointStatusOwned, 0) << point;
      driver.SetPointStatus(point, kOutputClaim);
    }
    driver.SignalEndOfScan();
  }
  // The requests the driver takes in its next scans: a server announces a request, and the
  // announcement may reach the driver a moment after the request is stored.
  static std::vector<int> Take(Client& driver) {
    std::vector<int> taken;
    test_support::WaitFor(
        [&] {
          for (int p = driver.FirstWriteRequest(); p != 0; p = driver.NextWriteRequest(p)) {
            taken.push_back(p);
          }
          return !taken.empty();
        },
        std::chrono::milliseconds(5000));
    return taken;
  }

  BackendDatabase database_{GetParam()};
  std::unique_ptr<Store> operators_;
  Client a_{DatabasePath()};
  Client b_{DatabasePath()};
};

// Each request's word is the one the driver gives on it; a new request clears it, and the
// word on the older value, come while the newer one waits, is not taken for the newer's.
TEST_P(WriteResultTest, TheOwnersWordLastsUntilTheNextRequest) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  Claim(a_, {10});
  EXPECT_EQ(Word(10), std::nullopt) << "no request yet";
  const std::vector<std::pair<int, bool>> words = {{1, true}, {0, false}, {-7, true}, {2, true}};
  double value = 1.0;
  for (const auto& [delivered, recorded] : words) {
    SCOPED_TRACE(delivered);
    operators_->SetOutputValue(10, ++value);
    EXPECT_EQ(Word(10), std::nullopt) << "the last request's word is gone";
    ASSERT_EQ(Take(a_), std::vector<int>{10});
    EXPECT_EQ(Word(10), std::nullopt) << "taken, no word yet";
    a_.ReportWriteResult(10, delivered);
    EXPECT_EQ(Word(10), recorded);
    EXPECT_EQ(OpenStore(DatabasePath())->ReadPoint(10).value, value);
  }

  // Taken, then set again before the word comes: the word is on the older value.
  operators_->SetOutputValue(10, 50.0);
  ASSERT_EQ(Take(a_), std::vector<int>{10});
  operators_->SetOutputValue(10, 60.0);
  a_.ReportWriteResult(10, 1);
  EXPECT_EQ(Word(10), std::nullopt);
  EXPECT_TRUE(OpenStore(DatabasePath())->ReadPoint(10).pending);
  ASSERT_EQ(Take(a_), std::vector<int>{10});
  a_.ReportWriteResult(10, 0);
  EXPECT_EQ(Word(10), false);
}

// A word from a slot that does not own the point, or from a process bound to no slot, is
// not kept; the owners' words on the same requests are.
TEST_P(WriteResultTest, OnlyTheOwningSlotsWordIsKept) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(b_.ClaimDriverSlot("Modbus", "b.rt3"), 1);
  Claim(a_, {10});
  Claim(b_, {20});
  Client unbound(DatabasePath());
  for (int point : {10, 20, 30}) operators_->SetOutputValue(point, point);
  ASSERT_EQ(Take(a_), std::vector<int>{10});
  ASSERT_EQ(Take(b_), std::vector<int>{20});
  // Point 30 has no owner: its request waits, so no word on it could be the word on it.
  const std::vector<std::tuple<const char*, Client*, int>> strangers = {
      {"another slot's point", &b_, 10}, {"another slot's point", &a_, 20},
      {"a point no one owns", &a_, 30},  {"no slot", &unbound, 10},
      {"no slot", &unbound, 30},
  };
  for (const auto& [who, reporter, point] : strangers) {
    SCOPED_TRACE(std::string(who) + " " + std::to_string(point));
    reporter->ReportWriteResult(point, 1);
    EXPECT_EQ(Word(point), std::nullopt);
  }
  a_.ReportWriteResult(10, 1);
  b_.ReportWriteResult(20, 0);
  EXPECT_EQ(Word(10), true);
  EXPECT_EQ(Word(20), false);
  EXPECT_EQ(Word(30), std::nullopt);
}

// What the driver wrote about the write in its scan, such as the command's fail point, is
// stored when its word is, not at the end of the scan.
TEST_P(WriteResultTest, TheScansWritesAreStoredWithTheWord) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  Claim(a_, {10});
  operators_->SetOutputValue(10, 4.0);
  ASSERT_EQ(Take(a_), std::vector<int>{10});
  a_.WritePointValue(90, 1.0f);
  EXPECT_FALSE(OpenStore(DatabasePath())->FindPoint(90)) << "buffered until a flush point";
  a_.ReportWriteResult(10, 0);
  EXPECT_EQ(OpenStore(DatabasePath())->ReadPoint(90).value, 1.0);
  EXPECT_EQ(Word(10), false);
}

// While another process or session holds the write lock, the driver's scans, its word on a
// request, its message and its change line are kept; once the lock is free they are all
// stored, the scan's latest values with them, the message after the line that tells of
// the failed commits.
TEST_P(WriteResultTest, WhatTheDatabaseDidNotTakeIsStoredOnceItAnswers) {
  ASSERT_EQ(a_.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  Claim(a_, {10});
  operators_->SetOutputValue(10, 5.0);
  ASSERT_EQ(Take(a_), std::vector<int>{10});
  const int64_t messages_before = operators_->LastLineId(LogKind::kSystemMessage);
  const char* const kMessage = "Modbus: Write of point 10 = 5 to 127.0.0.1:502 unit 1 delivered";
  {
    test_support::HeldWriteLock lock(DatabasePath());
    a_.WritePointValue(11, 1.0f);
    a_.ReportWriteResult(10, 1);
    a_.PostSystemMessage(kMessage);
    a_.LogChangeMessage("Command 2 changed");
    a_.SignalEndOfScan();
    a_.WritePointValue(11, 2.0f);
    a_.SignalEndOfScan();
    EXPECT_EQ(Word(10), std::nullopt);
    EXPECT_EQ(OpenStore(DatabasePath())->FindPoint(11), std::nullopt);
    EXPECT_TRUE(operators_->ReadLines(LogKind::kChange, 0).empty());
  }
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        a_.SignalEndOfScan();
        return Word(10).has_value();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(Word(10), true);
  EXPECT_EQ(OpenStore(DatabasePath())->ReadPoint(11).value, 2.0);
  std::vector<std::string> messages;
  for (const LogLine& line : operators_->ReadLines(LogKind::kSystemMessage, messages_before)) {
    messages.push_back(line.text);
  }
  EXPECT_THAT(messages, testing::ElementsAre(testing::HasSubstr("commits of point writes failed; "
                                                                "the kept writes are stored now"),
                                             kMessage));
  const std::vector<LogLine> changes = operators_->ReadLines(LogKind::kChange, 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].text, "Command 2 changed");
}

INSTANTIATE_TEST_SUITE_P(Backends, WriteResultTest, kBothBackends, BackendName);

}  // namespace
}  // namespace vomrel
