// The bridge's disk buffer: order, the bound on history that never loses a key's newest
// message, the feed mark kept with what was appended, and a buffer that outlives its process.
#include "mqtt/disk_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using mqtt::Message;

// A retained message whose key is its own topic, so successive values of one point share a key and
// only the newest counts as current. The payload is the value as text.
Message Point(int point, int value) {
  const std::string topic = "t/points/" + std::to_string(point);
  return {.topic = topic, .payload = std::to_string(value), .retained = true, .key = topic};
}

// An unretained message with an empty key. The history-0 case drops it, so it counts as history
// rather than as a key's newest value.
Message Line(const std::string& text) {
  return {.topic = "t/messages", .payload = text, .retained = false, .key = {}};
}

std::vector<std::string> Contents(mqtt::DiskBuffer& buffer) {
  std::vector<std::string> contents;
  // Reads everything from sequence 0 with a limit of 1000, far above the twelve rows these tests
  // append.
  for (const mqtt::BufferedMessage& row : buffer.After(0, 1000)) {
    // substr(2) drops the "t/" prefix, so rows read like "points/1=11".
    contents.push_back(row.message.topic.substr(2) + "=" + row.message.payload);
  }
  return contents;
}

struct BoundCase {
  int64_t history;
  std::vector<std::string> kept;
};

class BufferBound : public testing::TestWithParam<BoundCase> {};

// Three points changing over four scans, with a system message in between: the history bound
// lets the oldest superseded messages go first and keeps each point's newest value.
TEST_P(BufferBound, KeepsEveryNewestValueAndTheNewestHistoryInOrder) {
  test_support::TempFolder dir;
  // The second argument is the history bound: how many superseded or unkeyed messages may stay
  // beside each key's newest one.
  mqtt::DiskBuffer buffer(dir.Path("buffer"), GetParam().history);
  for (int scan = 1; scan <= 4; ++scan) {
    std::vector<Message> messages;
    // Scan 4 updates only points 1 and 2, so point 3's newest value, 33, stays between older and
    // newer rows; the expectations show it kept in its place in the order.
    for (int point = 1; point <= (scan == 4 ? 2 : 3); ++point) {
      messages.push_back(Point(point, scan * 10 + point));
    }
    if (scan == 2) messages.push_back(Line("hello"));
    // Each scan's append carries its own revision as the feed mark.
    buffer.Append(messages, vomrel::FeedMark{.revision = scan});
  }
  EXPECT_EQ(Contents(buffer), GetParam().kept);
}

// Twelve messages go in, and the newest per key are 41, 42 and 33. With history 3, the three
// newest other messages (hello, 31 and 32) stay as well, giving six rows; with 0, only the three
// newest remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferBound,
    testing::Values(BoundCase{100,
                              {"points/1=11", "points/2=12", "points/3=13", "points/1=21",
                               "points/2=22", "points/3=23", "messages=hello", "points/1=31",
                               "points/2=32", "points/3=33", "points/1=41", "points/2=42"}},
                    BoundCase{3,
                              {"messages=hello", "points/1=31", "points/2=32", "points/3=33",
                               "points/1=41", "points/2=42"}},
                    BoundCase{0, {"points/3=33", "points/1=41", "points/2=42"}}));

TEST(DiskBuffer, RemovesWhatWasPublishedAndKeepsTheMark) {
  test_support::TempFolder dir;
  {
    mqtt::DiskBuffer buffer(dir.Path("buffer"), 10);
    // A buffer that has never been appended to has no mark.
    EXPECT_EQ(buffer.Mark(), std::nullopt);
    buffer.Append({Point(1, 1), Point(2, 2), Point(3, 3)},
                  vomrel::FeedMark{.revision = 7, .message = 2, .change = 3, .scan = 9});
    // The limit of 2 returns the two oldest rows, points 1 and 2.
    const auto rows = buffer.After(0, 2);
    ASSERT_EQ(rows.size(), 2u);
    // Rows are removed by their sequence numbers, not by key.
    buffer.Remove({rows[0].seq, rows[1].seq});
    EXPECT_EQ(buffer.Size(), 1);
  }
  mqtt::DiskBuffer again(dir.Path("buffer"), 10);
  EXPECT_EQ(Contents(again), std::vector<std::string>{"points/3=3"});
  // Every field of the mark given to Append is read back after the reopen.
  const std::optional<vomrel::FeedMark> mark = again.Mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->revision, 7);
  EXPECT_EQ(mark->message, 2);
  EXPECT_EQ(mark->change, 3);
  EXPECT_EQ(mark->scan, 9);
}

// A process killed right after its append returned: the next one finds every message.
TEST(DiskBuffer, AnAppendOutlivesSigkill) {
  test_support::TempFolder dir;
  const std::string folder = dir.Path("buffer");
  // The append runs in a forked child so that its process dies without destructors or exit
  // handlers running.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mqtt::DiskBuffer buffer(folder, 10);
    buffer.Append({Point(1, 5), Line("kept")}, vomrel::FeedMark{.revision = 4});
    // SIGKILL cannot be caught, so only what Append had already written before returning can
    // survive.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Confirms that the child died from the signal, not from an exception or a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Opening again succeeds even though the killed process never closed its buffer.
  mqtt::DiskBuffer buffer(folder, 10);
  EXPECT_EQ(Contents(buffer), (std::vector<std::string>{"points/1=5", "messages=kept"}));
  EXPECT_EQ(buffer.Mark()->revision, 4);
}

TEST(DiskBuffer, OneBufferServesOneBridge) {
  test_support::TempFolder dir;
  mqtt::DiskBuffer first(dir.Path("buffer"), 10);
  // `first` is still open here, so the second construction on the same folder must throw.
  EXPECT_THROW(mqtt::DiskBuffer(dir.Path("buffer"), 10), std::runtime_error);
}

TEST(DiskBuffer, AFileThatIsNoDatabaseIsRefusedByName) {
  test_support::TempFolder dir;
  std::filesystem::create_directories(dir.path() / "buffer");
  // 4096 bytes of 'x' stand in place of the database file the buffer would open.
  test_support::WriteFile(dir.path() / "buffer" / "buffer.db", std::string(4096, 'x'));
  try {
    mqtt::DiskBuffer buffer(dir.Path("buffer"), 10);
    FAIL() << "opened";
  } catch (const std::runtime_error& error) {
    // The refusal names the full path of the file.
    EXPECT_THAT(error.what(), testing::HasSubstr(dir.Path("buffer") + "/buffer.db"));
  }
  // What was there is left as it was.
  EXPECT_EQ(test_support::ReadFile(dir.path() / "buffer" / "buffer.db"), std::string(4096, 'x'));
}

}  // namespace
