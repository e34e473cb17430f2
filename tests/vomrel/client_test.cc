// The client library in one process against a database of the test's own, a file or a
// database on a server.
#include "vomrel/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "tests/support/child_process.h"
#include "tests/vomrel/backends.h"

namespace vomrel {
namespace {

using test_support::TempFolder;

// Every case runs once per backend on a database made for that case alone, with client_ as the
// driver under test and OtherProcess() as the view of what has been committed.
class ClientTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // client_ is already built by the time SetUp runs, so on a backend that cannot be had it holds
    // an empty path; the skip ensures no case ever uses it.
    if (DatabasePath().empty()) GTEST_SKIP() << database_.why();
  }
  const std::string& DatabasePath() const { return database_.path(); }
  // A second store opened on the same path sees only committed rows, so each call shows what
  // another process would read at that moment.
  std::unique_ptr<Store> OtherProcess() const { return OpenStore(DatabasePath()); }
  std::vector<std::pair<int, int64_t>> Revisions() const { return database_.Revisions(); }

  // database_ must stay declared before client_: members are built in declaration order, and
  // client_ takes its path from database_. Swapped, client_ would read an unbuilt string.
  BackendDatabase database_{GetParam()};
  Client client_{DatabasePath()};
};

// The descriptor buffer starts as "junk" to show that a missing point's text is written as empty,
// not left alone. The empty ListPoints shows that these reads create no row.
TEST_P(ClientTest, PointNeverWrittenReadsAsDefault) {
  char descriptor[kPointTextBufferSize] = "junk";
  client_.GetPointText(42, PointTextField::kDescriptor, descriptor);
  EXPECT_EQ(client_.ReadPointValue(42), 0.0);
  EXPECT_EQ(client_.GetPointStatus(42), 0);
  EXPECT_EQ(client_.GetPointAlarmState(42), 0);
  EXPECT_STREQ(descriptor, "");
  EXPECT_TRUE(OtherProcess()->ListPoints(1, 100).empty());
}

// Each way a scan's writes reach the file; until then only the writer sees them.
TEST_P(ClientTest, BufferedWritesCommitAtEveryFlushPoint) {
  // Each flush gets a fresh point (10, 11, 12). Reusing one point would let the previous flush's
  // commit make the next check pass before its flush ran.
  const std::vector<std::pair<const char*, std::function<void(Client&)>>> flushes = {
      {"end of scan", [](Client& c) { c.SignalEndOfScan(); }},
      {"wait", [](Client& c) { c.WaitMilliseconds(1); }},
      {"termination check", [](Client& c) { c.TerminationRequested(); }},
  };
  auto other = OtherProcess();
  int point = 10;
  for (const auto& [name, flush] : flushes) {
    SCOPED_TRACE(name);
    client_.WritePointValue(point, 12.5f);
    client_.WritePointText(point, "ABC");
    client_.SetPointStatus(point, 0x19);
    EXPECT_EQ(client_.ReadPointValue(point), 12.5);
    EXPECT_EQ(client_.GetPointStatus(point), 0x19);
    // Before the flush the writer reads its own buffered 12.5 and 0x19, while the other store
    // still sees the default 0.0.
    EXPECT_EQ(other->ReadPoint(point).value, 0.0);
    flush(client_);
    PointState stored = other->ReadPoint(point);
    EXPECT_EQ(stored.value, 12.5);
    EXPECT_EQ(stored.status, 0x19);
    EXPECT_EQ(stored.text, "ABC");
    ++point;
  }
}

// The inner scope ends the client, and its destructor alone must commit the buffered -3.0, since
// nothing here flushes.
TEST_P(ClientTest, BufferedWritesCommitWhenTheClientEnds) {
  {
    Client leaving(DatabasePath());
    leaving.WritePointValue(7, -3.0f);
  }
  EXPECT_EQ(OtherProcess()->ReadPoint(7).value, -3.0);
}

// Points 1 to 50 always get 1.0; only point 51's value varies. The first scan makes 51 rows, a
// repeat of it leaves every revision as it was, and the scan with 2.0 moves only the entry the
// test takes as point 51's (index 50).
TEST_P(ClientTest, SteadyValuesAreNotWrittenAgain) {
  auto scan = [&](float changing_value) {
    for (int point = 1; point <= 50; ++point) client_.WritePointValue(point, 1.0f);
    client_.WritePointValue(51, changing_value);
    client_.SignalEndOfScan();
  };
  scan(1.0f);
  auto first = Revisions();
  ASSERT_EQ(first.size(), 51u);
  scan(1.0f);
  EXPECT_EQ(Revisions(), first);
  scan(2.0f);
  auto third = Revisions();
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(third[i], first[i]);
  EXPECT_GT(third[50].second, first[50].second);
  EXPECT_EQ(OtherProcess()->ReadPoint(51).value, 2.0);
}

// Scans of a few hundred points, written out of order, with some of them also given a
// status or a text in the same scan: every stored point holds its own value, its status
// and a time, whichever way the commit stores it. The counts leave whole batches of rows
// and a rest.
TEST_P(ClientTest, ScansOfManyPointsStoreEachPointsOwnValue) {
  // value_of makes every value unique to its scan and point. For example, scan 2, point 7 gives
  // 2007.0, so a value stored under the wrong point or left from an earlier scan fails the ASSERT.
  constexpr int kPoints = 437;
  auto value_of = [](int scan, int point) { return static_cast<float>(scan * 1000 + point); };
  auto other = OtherProcess();
  for (int scan = 1; scan <= 3; ++scan) {
    SCOPED_TRACE(scan);
    // Odd points first, then even ones from the top: neither order is the points'.
    for (int point = 1; point <= kPoints; point += 2)
      client_.WritePointValue(point, value_of(scan, point));
    // The even points run from 436 down to 2, after the odd ones 1, 3, …, 437, so the writes reach
    // the commit in neither ascending nor descending order.
    for (int point = kPoints - 1; point >= 2; point -= 2) {
      client_.WritePointValue(point, value_of(scan, point));
    }
    // Every 50th point also gets a status with the failed bit, after its value.
    for (int point = 50; point <= kPoints; point += 50) client_.SetPointStatus(point, 0x19 | 0x10);
    client_.WritePointText(kPoints, ("scan " + std::to_string(scan)).c_str());
    client_.SignalEndOfScan();

    const std::vector<PointState> stored = other->ListPoints(1, kPoints);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kPoints));
    for (const PointState& point : stored) {
      ASSERT_EQ(point.value, value_of(scan, point.point)) << point.point;
      // The eight points 50, 100, …, 400 expect 0x19 | 0x10, which is 0x19 since that bit is
      // already set. Every other point has never been given a status and must read 0 in all three
      // scans.
      EXPECT_EQ(point.status, point.point % 50 == 0 ? 0x19 | 0x10 : 0) << point.point;
      EXPECT_TRUE(point.time.has_value()) << point.point;
    }
    EXPECT_EQ(stored.back().text, "scan " + std::to_string(scan));
  }
}

// A scan of new values for points that exist stores only their values and times: the texts,
// alarm, pending output and status that operators and other drivers gave the points stay as
// they are, whether the commit stores the values in batches of rows or one by one.
TEST_P(ClientTest, NewValuesLeaveThePointsOtherFieldsAlone) {
  constexpr int kPoints = 250;
  auto other = OtherProcess();
  for (int point = 1; point <= kPoints; ++point) client_.WritePointValue(point, 1.0f);
  client_.SetPointStatus(kPoints, 0x09);
  client_.SignalEndOfScan();
  // Another process gives some points fields no driver writes; the last is in no batch.
  const std::vector<int> touched = {3, 150, kPoints};
  for (int point : touched) {
    other->SetPointText(point, PointTextField::kDescriptor, "Pump " + std::to_string(point));
    other->SetPointText(point, PointTextField::kTag, "P" + std::to_string(point));
    other->SetPointText(point, PointTextField::kUnits, "bar");
    other->SetAlarm(point, 2);
    other->SetOutputValue(point, -7.0);
  }
  const std::vector<PointState> before = other->ListPoints(1, kPoints);

  // The new values are 2 + point, for example 152.0 for point 150, so each row's stored value
  // proves it was written in this scan.
  for (int point = 1; point <= kPoints; ++point)
    client_.WritePointValue(point, static_cast<float>(2 + point));
  client_.SignalEndOfScan();

  const std::vector<PointState> after = other->ListPoints(1, kPoints);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const PointState& was = before[i];
    const PointState& is = after[i];
    SCOPED_TRACE(is.point);
    EXPECT_EQ(is.value, 2.0 + is.point);
    EXPECT_TRUE(is.time.has_value());
    EXPECT_EQ(is.status, was.status);
    EXPECT_EQ(is.text, was.text);
    EXPECT_EQ(is.descriptor, was.descriptor);
    EXPECT_EQ(is.tag, was.tag);
    EXPECT_EQ(is.units, was.units);
    EXPECT_EQ(is.alarm, was.alarm);
    EXPECT_EQ(is.pending, was.pending);
    EXPECT_EQ(is.owner, was.owner);
  }
  // after holds all 250 points from 1 in order, so index 149 is point 150, one of the touched
  // points.
  EXPECT_EQ(after[149].descriptor, "Pump 150");
  EXPECT_TRUE(after[149].pending);
  EXPECT_EQ(after.back().status, 0x09);
}

// An equal value is skipped only when it equals what is stored now, not what this process
// stored last: an operator may have changed the point in between.
TEST_P(ClientTest, ValueChangedByAnotherProcessIsWrittenAgain) {
  client_.WritePointValue(5, 1.0f);
  client_.SignalEndOfScan();
  auto other = OtherProcess();
  // The other store's output value replaces the stored 1.0 with 9.0, so the client's next 1.0
  // differs from the row even though it matches what the client last wrote.
  other->SetOutputValue(5, 9.0);
  client_.WritePointValue(5, 1.0f);
  client_.SignalEndOfScan();
  EXPECT_EQ(other->ReadPoint(5).value, 1.0);
}

TEST_P(ClientTest, WriteRequestsComeInPointOrderOnce) {
  // The slot is claimed before the statuses are set; the three points 10, 20 and 30 are set in the
  // same scan that claims them.
  ASSERT_EQ(client_.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  for (int point : {10, 20, 30}) client_.SetPointStatus(point, 13);
  client_.SignalEndOfScan();
  auto other = OtherProcess();
  // Requests are made in the order 30, 10, 20, but must come back as 10, 20, 30, and reading point
  // 20 then gives the requested 20 / 10.0 = 2.0.
  for (int point : {30, 10, 20}) other->SetOutputValue(point, point / 10.0);
  std::vector<int> taken;
  for (int p = client_.FirstWriteRequest(); p != 0; p = client_.NextWriteRequest(p)) {
    taken.push_back(p);
  }
  EXPECT_EQ(taken, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(client_.ReadPointValue(20), 2.0);
  // A second walk finds nothing: each request is handed out once.
  EXPECT_EQ(client_.FirstWriteRequest(), 0);
}

TEST_P(ClientTest, AlarmChangesQueueEventsInACircle) {
  auto other = OtherProcess();
  struct Case {
    int alarms;  // alarm changes made in all so far
    int head;
  };
  int made = 0;
  // Each alarm change goes to a new point (change n sets point n + 1), cycling through 0x10, 0x20,
  // 0x40 and 0x80. After 3 changes the head is 3; after exactly kEventQueueLength changes it wraps
  // to 0; after two more it is 2.
  for (Case c : {Case{3, 3}, Case{kEventQueueLength, 0}, Case{kEventQueueLength + 2, 2}}) {
    for (; made < c.alarms; ++made) other->SetAlarm(made + 1, 0x10 << (made % 4));
    EXPECT_EQ(client_.GetEventQueueHead(), c.head);
    // The newest entry sits just before the head. With head 0 this wraps to kEventQueueLength - 1
    // rather than -1.
    int newest_position = (c.head + kEventQueueLength - 1) % kEventQueueLength;
    unsigned char record[kEventRecordSize];
    client_.ReadEventQueueEntry(newest_position, record);
    int32_t point = 0;
    // The record begins with the point number as a native int32. After 3 changes that is point 3,
    // whose alarm is 0x10 << 2 = 0x40.
    std::memcpy(&point, record, sizeof point);
    EXPECT_EQ(point, made);
    EXPECT_EQ(client_.GetPointAlarmState(made), 0x10 << ((made - 1) % 4));
  }
}

// Texts are cut to the caller's buffer and always terminated; nothing beyond it is touched.
TEST_P(ClientTest, PointTextsFitTheirBuffer) {
  auto other = OtherProcess();
  // The cases expect at most 43 characters: 43 stay whole, while 44 and 200 are cut to 43 and
  // terminated.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kPa", "kPa"},
      {std::string(43, 'd'), std::string(43, 'd')},
      {std::string(44, 'e'), std::string(43, 'e')},
      {std::string(200, 'f'), std::string(43, 'f')},
  };
  for (const auto& [stored, expected] : cases) {
    for (auto field : {PointTextField::kDescriptor, PointTextField::kTag, PointTextField::kUnits}) {
      other->SetPointText(3, field, stored);
      char buffer[kPointTextBufferSize + 8];
      std::memset(buffer, '#', sizeof buffer);
      client_.GetPointText(3, field, buffer);
      EXPECT_EQ(std::string(buffer), expected);
      EXPECT_EQ(std::string(buffer + kPointTextBufferSize, 8), std::string(8, '#'));
    }
  }
}

TEST_P(ClientTest, DriverSlotTextsFitTheirBuffers) {
  auto other = OtherProcess();
  // Names and configurations keep 259 characters and are cut there; each is stored through the
  // same ClaimSlot, so both outputs must match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Modbus", "Modbus"},
      {std::string(259, 'n'), std::string(259, 'n')},
      {std::string(400, 'c'), std::string(259, 'c')},
  };
  for (const auto& [stored, expected] : cases) {
    // The slot is held under this live process's id and released at the end of each case, so the
    // next case can claim a slot again.
    auto slot = other->ClaimSlot(stored, stored, getpid());
    ASSERT_TRUE(slot);
    char name[kDriverSlotBufferSize + 8];
    char configuration[kDriverSlotBufferSize + 8];
    std::memset(name, '#', sizeof name);
    std::memset(configuration, '#', sizeof configuration);
    client_.GetDriverSlot(*slot, name, configuration);
    EXPECT_EQ(std::string(name), expected);
    EXPECT_EQ(std::string(configuration), expected);
    EXPECT_EQ(std::string(name + kDriverSlotBufferSize, 8), std::string(8, '#'));
    EXPECT_EQ(std::string(configuration + kDriverSlotBufferSize, 8), std::string(8, '#'));
    other->ReleaseSlot(*slot, getpid());
  }
}

TEST_P(ClientTest, ChangeLinesAreCutAt255Bytes) {
  // The last case is 254 'z' plus a three-byte character, 257 bytes in all. A cut at 255 would
  // split that character, so the stored line ends after the 254th 'z'.
  const std::string euro = "\xE2\x82\xAC";  // three bytes of UTF-8
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Command 3: Count 2 -> 4", "Command 3: Count 2 -> 4"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(300, 'y'), std::string(255, 'y')},
      // A character that would straddle the cut is left out whole.
      {std::string(254, 'z') + euro, std::string(254, 'z')},
  };
  for (const auto& [line, expected] : cases) client_.LogChangeMessage(line.c_str());
  auto lines = OtherProcess()->ReadLines(LogKind::kChange, 0);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i].text, cases[i].second);
}

TEST_P(ClientTest, SlotsAreClaimedBoundAndFreed) {
  Client host(DatabasePath());
  // The first claim gets slot 0 and the second gets slot 1.
  EXPECT_EQ(host.ClaimDriverSlot("Modbus", "/plant/a.rt3"), 0);
  EXPECT_EQ(client_.ClaimDriverSlot("Modbus", "/plant/b.rt3"), 1);
  EXPECT_EQ(host.TerminationRequested(), 0);
  // The flag is set for slot 0 only, so host sees termination while client_, bound to slot 1, does
  // not.
  client_.SetTerminateFlag(0);
  EXPECT_EQ(host.TerminationRequested(), 1);
  EXPECT_EQ(client_.TerminationRequested(), 0);

  host.PostSystemMessage("Modbus: Com fail on port 3");
  auto messages = OtherProcess()->ReadLines(LogKind::kSystemMessage, 0);
  ASSERT_EQ(messages.size(), 1u);
  // The origin is the claiming driver's name followed by its slot number.
  EXPECT_EQ(messages[0].origin, "Modbus slot 0");
  EXPECT_EQ(messages[0].text, "Modbus: Com fail on port 3");

  // After release, slot 0 reads with an empty name while slot 1 keeps its name and configuration.
  host.ReleaseDriverSlot();
  char name[kDriverSlotBufferSize];
  char configuration[kDriverSlotBufferSize];
  client_.GetDriverSlot(0, name, configuration);
  EXPECT_STREQ(name, "");
  client_.GetDriverSlot(1, name, configuration);
  EXPECT_STREQ(name, "Modbus");
  EXPECT_STREQ(configuration, "/plant/b.rt3");
}

TEST_P(ClientTest, SlotOfAProcessThatIsGoneIsFree) {
  pid_t gone_pid = 0;
  {
    // The child runs /bin/true and is waited for, so its pid belongs to a process that has ended.
    test_support::ChildProcess child({"/bin/true"});
    ASSERT_TRUE(child.WaitExit(std::chrono::seconds(10)));
    gone_pid = child.pid();
  }
  auto other = OtherProcess();
  // A slot recorded under that gone pid reads as empty, and a live client can claim it as slot 0.
  ASSERT_EQ(other->ClaimSlot("Modbus", "old.rt3", gone_pid), 0);
  char name[kDriverSlotBufferSize];
  char configuration[kDriverSlotBufferSize];
  client_.GetDriverSlot(0, name, configuration);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(client_.ClaimDriverSlot("Modbus", "new.rt3"), 0);
}

DeviceStatistics Statistics(const char* device, int unit, long long requests,
                            const char* last_error = "", long long last_error_time = 0) {
  return {.device = device,
          .unit = unit,
          .requests = requests,
          .good = requests - 1,
          .timeouts = 1,
          .exceptions = 0,
          .errors = 0,
          .last_error = last_error,
          .last_error_time = last_error_time,
          .last_good_time = 1'765'000'000'123,
          .rtt_ms_last = 1.25,
          .rtt_ms_mean = 2.5,
          .rtt_ms_max = 7.75};
}

// Each driver's devices under its slot: a publish replaces the rows of the devices it
// names, an ended driver's rows stay, and the next driver in the slot starts with none.
TEST_P(ClientTest, DeviceStatisticsAreKeptPerSlotUntilTheSlotIsClaimedAgain) {
  const DeviceStatistics unbound = Statistics("10.0.0.9:502", 1, 5);
  // A client that holds no slot publishes nothing, so no device row appears.
  client_.PublishDeviceStatistics(&unbound, 1);
  EXPECT_TRUE(OtherProcess()->ListDevices().empty());

  Client first(DatabasePath());
  Client second(DatabasePath());
  ASSERT_EQ(first.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  ASSERT_EQ(second.ClaimDriverSlot("Modbus", "b.rt3"), 1);
  const DeviceStatistics scan1[] = {
      Statistics("10.0.0.5:502", 1, 4),
      Statistics("10.0.0.5:502", 2, 4, "Reply time-out", 1'765'000'000'456)};
  first.PublishDeviceStatistics(scan1, 2);
  const DeviceStatistics scan2[] = {Statistics("10.0.0.5:502", 1, 6)};
  first.PublishDeviceStatistics(scan2, 1);
  const DeviceStatistics other[] = {Statistics("COM3", 17, 3)};
  second.PublishDeviceStatistics(other, 1);

  std::vector<DeviceRecord> rows = OtherProcess()->ListDevices();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].slot, 0);
  EXPECT_EQ(rows[0].device, "10.0.0.5:502");
  EXPECT_EQ(rows[0].unit, 1);
  EXPECT_EQ(rows[0].requests, 6);
  EXPECT_EQ(rows[0].good, 5);
  EXPECT_EQ(rows[0].timeouts, 1);
  EXPECT_EQ(rows[0].last_error, "");
  EXPECT_FALSE(rows[0].last_error_time);
  EXPECT_EQ(rows[0].last_good_time, 1'765'000'000'123);
  EXPECT_EQ(rows[0].rtt_ms_last, 1.25);
  EXPECT_EQ(rows[0].rtt_ms_mean, 2.5);
  EXPECT_EQ(rows[0].rtt_ms_max, 7.75);
  EXPECT_EQ(rows[1].unit, 2);
  EXPECT_EQ(rows[1].requests, 4);
  EXPECT_EQ(rows[1].last_error, "Reply time-out");
  EXPECT_EQ(rows[1].last_error_time, 1'765'000'000'456);
  EXPECT_EQ(rows[2].slot, 1);
  EXPECT_EQ(rows[2].device, "COM3");
  EXPECT_EQ(rows[2].unit, 17);

  first.ReleaseDriverSlot();
  // Releasing slot 0 keeps its rows; only the next claim of slot 0 clears them, which leaves slot
  // 1's COM3 row alone.
  EXPECT_EQ(OtherProcess()->ListDevices().size(), 3u);
  Client next(DatabasePath());
  ASSERT_EQ(next.ClaimDriverSlot("Modbus", "a.rt3"), 0);
  rows = OtherProcess()->ListDevices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].slot, 1);
}

// A run of values is written as its values one by one would be: points outside the range
// and NaN values are reported and left out, the others stored.
TEST_P(ClientTest, RunOfValuesIsWrittenAsEachValueAlone) {
  const std::vector<float> values = {5.0f, 6.0f, 7.0f, std::nanf(""), 9.0f};
  ::testing::internal::CaptureStderr();
  // The run covers points -1, 0, 1, 2 and 3. Points -1 and 0 are out of range and point 2 is NaN,
  // so only point 1 = 7.0 and point 3 = 9.0 are stored.
  client_.WritePointValues(-1, values);  // points -1 to 3
  client_.SignalEndOfScan();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("point -1 ignored"), std::string::npos) << errors;
  EXPECT_NE(errors.find("NaN"), std::string::npos) << errors;
  // Listing from the lowest int shows that no row was made for a negative or zero point.
  auto points = OtherProcess()->ListPoints(std::numeric_limits<int>::min(), 100);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].point, 1);
  EXPECT_EQ(points[0].value, 7.0);
  EXPECT_EQ(points[1].point, 3);
  EXPECT_EQ(points[1].value, 9.0);
}

TEST_P(ClientTest, BadArgumentsAreReportedOnceAndChangeNothing) {
  // Point 4 is committed as 2.0 first, so the NaN and null-text writes later must leave that value
  // in place.
  client_.WritePointValue(4, 2.0f);
  client_.SignalEndOfScan();
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (int point : {0, -1, std::numeric_limits<int>::min()}) {
      client_.WritePointValue(point, 1.0f);
      client_.SetPointStatus(point, 8);
      client_.WritePointText(point, "x");
      EXPECT_EQ(client_.ReadPointValue(point), 0.0);
    }
    client_.WritePointValue(4, std::nanf(""));
    client_.WritePointText(4, nullptr);
    // kDriverSlotCount is one past the last slot, so both -1 and kDriverSlotCount are out of
    // range; the reads must still empty both "junk" buffers.
    for (int slot : {-1, int{kDriverSlotCount}}) {
      char name[kDriverSlotBufferSize] = "junk";
      char configuration[kDriverSlotBufferSize] = "junk";
      client_.SetTerminateFlag(slot);
      client_.GetDriverSlot(slot, name, configuration);
      EXPECT_STREQ(name, "");
      EXPECT_STREQ(configuration, "");
    }
    client_.SignalEndOfScan();
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  // Two rounds of the same mistakes give four lines in all, so the second round adds no reports.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
  EXPECT_NE(errors.find("point 0 ignored"), std::string::npos) << errors;
  EXPECT_NE(errors.find("NaN"), std::string::npos) << errors;
  EXPECT_NE(errors.find("driver slot -1 ignored"), std::string::npos) << errors;
  auto points = OtherProcess()->ListPoints(std::numeric_limits<int>::min(), 100);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].point, 4);
  EXPECT_EQ(points[0].value, 2.0);
}

TEST(ClientFileTest, UnusableDatabaseIsReportedOnceAndLeftAlone) {
  TempFolder folder;
  // The damaged path holds 4096 'G' bytes, which is not a database. The blocked path lies under
  // "file", a regular file, so no database can be made there.
  const std::string damaged = folder.Path("damaged.db");
  const std::string garbage(4096, 'G');
  std::ofstream(damaged) << garbage;
  const std::string blocked = folder.Path("file/inside-a-file.db");
  std::ofstream(folder.Path("file")) << "not a folder";
  for (const std::string& path : {damaged, blocked}) {
    SCOPED_TRACE(path);
    Client client(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client.InitDriverClient(), -1);
    client.WritePointValue(1, 1.0f);
    client.SignalEndOfScan();
    // With no usable database, even after the end of scan the value stays in the client's buffer
    // and reads back as 1.0.
    EXPECT_EQ(client.ReadPointValue(1), 1.0);  // still buffered, nothing lost
    EXPECT_EQ(client.GetPointAlarmState(1), 0);
    std::string errors = ::testing::internal::GetCapturedStderr();
    // Init, the write and the end of scan yield a single error line that names the path.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
  }
  std::ifstream file(damaged);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The damaged file is left byte for byte as it was.
  EXPECT_EQ(content, garbage);
}

// Each ClientTest case runs once per backend, named with the suffix SqliteFile or Postgres.
INSTANTIATE_TEST_SUITE_P(Backends, ClientTest, kBothBackends, BackendName);

}  // namespace
}  // namespace vomrel
