// The link's waits against a peer that never stops sending, on a local socket pair: every
// wait, drain and receive ends by its deadline however much input is waiting.
#include "mbmaster/mbus_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mbmaster/mbus_frame.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "platform/unique_fd.h"

namespace {

using mbus::Clock;
using std::chrono::milliseconds;

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0);
    master_ = platform::UniqueFd(fds[0]);
    peer_ = platform::UniqueFd(fds[1]);
    link_.Attach(master_.get());
  }

  // Fills the master's input with as many copies of `frame` as fit.
  std::size_t Flood(const std::vector<uint8_t>& frame) {
    std::size_t sent = 0;
    while (::send(peer_.get(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size())) {
      sent += frame.size();
    }
    return sent;
  }

  platform::UniqueFd master_;
  platform::UniqueFd peer_;
  mbus::Link link_{mbus::Link::Kind::kSocket};
};

// A reply to a read of one holding register, framed under transaction `transaction`.
std::vector<uint8_t> MbapReply(uint16_t transaction) {
  return {static_cast<uint8_t>(transaction >> 8),
          static_cast<uint8_t>(transaction),
          0,
          0,
          0,
          5,
          1,
          3,
          2,
          0x12,
          0x34};
}

const std::array<uint8_t, 5> kReadOneRegister = {3, 0, 0, 0, 1};

TEST_F(LinkTest, WaitPastItsDeadlineTimesOutWithInputWaiting) {
  Flood(MbapReply(1));
  EXPECT_EQ(link_.Wait(POLLIN, Clock::now() + milliseconds(100)), mbus::WaitResult::kReady);
  EXPECT_EQ(link_.Wait(POLLIN, Clock::now() - milliseconds(1)), mbus::WaitResult::kTimedOut);
}

// Late replies under another transaction are skipped to reach the reply behind them, but
// a flood of them is read only until the deadline.
TEST_F(LinkTest, StaleFramesAreSkippedOnlyUntilTheDeadline) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::send(peer_.get(), MbapReply(7).data(), 11, MSG_NOSIGNAL), 11);
  }
  ASSERT_EQ(::send(peer_.get(), MbapReply(8).data(), 11, MSG_NOSIGNAL), 11);
  mbus::Pdu reply;
  ASSERT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 8, 1, kReadOneRegister,
                               Clock::now() + milliseconds(1000), reply),
            kMbusSuccess);
  EXPECT_EQ(std::vector<uint8_t>(reply.view().begin(), reply.view().end()),
            (std::vector<uint8_t>{3, 2, 0x12, 0x34}));

  ASSERT_GT(Flood(MbapReply(7)), 0u);
  EXPECT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 9, 1, kReadOneRegister,
                               Clock::now() - milliseconds(1), reply),
            kMbusReplyTimeout);
}

// Bytes that arrived before a request are thrown away, but never more than had arrived,
// and never past the deadline.
TEST_F(LinkTest, DrainTakesWhatHadArrivedAndStopsAtTheDeadline) {
  const std::size_t waiting = Flood(MbapReply(7));
  ASSERT_GT(waiting, 0u);
  EXPECT_EQ(link_.DrainInput(Clock::now() - milliseconds(1)), kMbusReplyTimeout);
  EXPECT_EQ(link_.DrainInput(Clock::now() + milliseconds(1000)), kMbusSuccess);
  std::array<uint8_t, 16> left;
  EXPECT_LT(::read(master_.get(), left.data(), left.size()), 0);
  // Nothing waiting: the drain returns at once; a peer that has gone is found by the send.
  EXPECT_EQ(link_.DrainInput(Clock::now() + milliseconds(1000)), kMbusSuccess);
  peer_.Close();
  EXPECT_EQ(link_.DrainInput(Clock::now() + milliseconds(1000)), kMbusSuccess);
  const std::vector<uint8_t> request = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  EXPECT_EQ(link_.SendAll(mbus::kMbapFraming, request, Clock::now() + milliseconds(1000)),
            kMbusConnectionClosed);
  EXPECT_FALSE(link_.open());
}

// What the receive in steps makes of the bytes waiting at each step: it never waits, gives
// nothing until the reply is decided, and judges what is waiting at a passed deadline
// before it declares a time-out.
struct StepCase {
  const char* name;
  bool deadline_passed;
  // Bytes the peer has sent before each step, and what that step gives (-1: nothing yet).
  std::vector<std::pair<std::vector<uint8_t>, int>> steps;
  bool peer_closes = false;  // after the bytes of the last step
};

class LinkStepTest : public LinkTest, public testing::WithParamInterface<StepCase> {};

TEST_P(LinkStepTest, EachStepJudgesWhatHasCome) {
  const StepCase& c = GetParam();
  const auto deadline = Clock::now() + (c.deadline_passed ? -milliseconds(1) : milliseconds(5000));
  link_.ExpectReply(mbus::kMbapFraming, 8, 1, kReadOneRegister, deadline);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [bytes, expected] = c.steps[i];
    if (!bytes.empty()) {
      ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    if (c.peer_closes && i + 1 == c.steps.size()) peer_.Close();
    mbus::Pdu reply;
    const auto start = Clock::now();
    const std::optional<int> result = link_.TakeReply(reply);
    EXPECT_LT(Clock::now() - start, milliseconds(100));
    EXPECT_EQ(result.value_or(-1), expected);
    if (result == kMbusSuccess) {
      EXPECT_EQ(std::vector<uint8_t>(reply.view().begin(), reply.view().end()),
                (std::vector<uint8_t>{3, 2, 0x12, 0x34}));
    }
  }
}

std::vector<uint8_t> Part(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
          bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<uint8_t> Joined(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LinkStepTest,
    testing::Values(
        StepCase{"NothingYet", false, {{{}, -1}, {{}, -1}}},
        StepCase{"PiecesUntilWhole",
                 false,
                 {{Part(MbapReply(8), 0, 1), -1},
                  {Part(MbapReply(8), 1, 9), -1},
                  {Part(MbapReply(8), 9, 11), kMbusSuccess}}},
        StepCase{"StaleFrameThenReply", false, {{MbapReply(7), -1}, {MbapReply(8), kMbusSuccess}}},
        StepCase{"WholeReplyWaitingAtThePassedDeadline", true, {{MbapReply(8), kMbusSuccess}}},
        StepCase{"StaleAndReplyWaitingAtThePassedDeadline",
                 true,
                 {{Joined(MbapReply(7), MbapReply(8)), kMbusSuccess}}},
        StepCase{"OnlyStaleWaitingAtThePassedDeadline", true, {{MbapReply(7), kMbusReplyTimeout}}},
        StepCase{
            "HalfAReplyAtThePassedDeadline", true, {{Part(MbapReply(8), 0, 6), kMbusReplyTimeout}}},
        StepCase{"ProtocolIdentifierNotZero",
                 false,
                 {{{0, 8, 0, 1, 0, 5, 1, 3, 2, 0x12, 0x34}, kMbusInvalidMbapId}}},
        StepCase{"PeerClosed", false, {{Part(MbapReply(8), 0, 4), kMbusConnectionClosed}}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With a frame time, the deadline bounds only the wait for the reply's first byte; the rest
// must follow within the frame time of that byte. Without one, the deadline bounds it all.
struct FrameTimeCase {
  const char* name;
  int first_byte_ms;  // when the peer sends the first byte; -1 never
  int rest_ms;        // when it sends the rest; -1 never
  int deadline_ms;
  int frame_time_ms;  // -1 none
  int expected;
  int at_least_ms;  // when the receive ends
  int below_ms;
};

class LinkFrameTimeTest : public LinkTest, public testing::WithParamInterface<FrameTimeCase> {};

TEST_P(LinkFrameTimeTest, TheRestOfTheFrameIsTimedFromItsFirstByte) {
  const FrameTimeCase& c = GetParam();
  std::array<uint8_t, mbus::kMaxFrameLength> out;
  const std::vector<uint8_t> reply_pdu = {3, 2, 0x12, 0x34};
  const std::vector<uint8_t> frame =
      Part({out.begin(), out.end()}, 0, mbus::BuildRtuFrame(1, reply_pdu, out));
  const auto start = Clock::now();
  std::thread peer([&] {
    if (c.first_byte_ms < 0) return;
    std::this_thread::sleep_until(start + milliseconds(c.first_byte_ms));
    ::send(peer_.get(), frame.data(), 1, MSG_NOSIGNAL);
    if (c.rest_ms < 0) return;
    std::this_thread::sleep_until(start + milliseconds(c.rest_ms));
    ::send(peer_.get(), frame.data() + 1, frame.size() - 1, MSG_NOSIGNAL);
  });
  mbus::Pdu reply;
  const std::optional<Clock::duration> frame_time =
      c.frame_time_ms < 0 ? std::nullopt
                          : std::optional<Clock::duration>(milliseconds(c.frame_time_ms));
  const int result = link_.ReceiveReply(mbus::kRtuFraming, 0, 1, kReadOneRegister,
                                        start + milliseconds(c.deadline_ms), reply, frame_time);
  const auto elapsed = Clock::now() - start;
  peer.join();
  EXPECT_EQ(result, c.expected);
  EXPECT_GE(elapsed, milliseconds(c.at_least_ms));
  EXPECT_LT(elapsed, milliseconds(c.below_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFrameTimeTest,
    testing::Values(FrameTimeCase{"RestAfterTheFirstByteDeadline", 100, 400, 200, 500, kMbusSuccess,
                                  400, 550},
                    FrameTimeCase{"RestNeverComes", 100, -1, 200, 500, kMbusReplyTimeout, 600, 800},
                    FrameTimeCase{"NoFirstByte", -1, -1, 200, 500, kMbusReplyTimeout, 200, 350},
                    FrameTimeCase{"OneDeadlineWithoutFrameTime", 100, 400, 200, -1,
                                  kMbusReplyTimeout, 200, 350}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
