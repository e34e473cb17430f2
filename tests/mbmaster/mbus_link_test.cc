// The link's waits against a peer that never stops sending, on a local socket pair: every
// wait, drain and receive ends by its deadline however much input is waiting.
#include "mbmaster/mbus_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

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

}  // namespace
