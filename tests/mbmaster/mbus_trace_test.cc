// The frame trace: the decoding of frames in every framing, the bounded file with its one
// rotated old file, and what a link writes to it on a local socket pair (frames sent and
// received with the kit's verdicts, stale frames, dropped input, time-outs).
#include "mbmaster/mbus_trace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mbmaster/mbus_frame.h"
#include "mbmaster/mbus_link.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace {

using mbus::Clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// The builder fills a stack array of the largest frame and returns its length, and only that many
// bytes are copied out.
Bytes Framed(const mbus::Framing& framing, uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  std::array<uint8_t, mbus::kMaxFrameLength> out;
  return Bytes(out.begin(), out.begin() + framing.build(transaction, unit, pdu, out));
}

Bytes Pdu(const mbus::Pdu& pdu) {
  return Bytes(pdu.view().begin(), pdu.view().end());
}

// Flips the lowest bit of the byte at `at`, which must lie inside the frame; it breaks a length, a
// protocol field or a checksum while the rest still decodes.
Bytes Damaged(Bytes frame, std::size_t at) {
  frame[at] ^= 0x01;
  return frame;
}

// One entry per line with the newline stripped; a missing file gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a trace line after the time: channel, direction, hex and decoding.
std::string WithoutTime(const std::string& line) {
  // With no space, find returns npos and npos + 1 wraps to 0, so the whole line comes back.
  return line.substr(line.find(' ') + 1);
}

TEST(DescribeFrame, RequestsAndRepliesInEveryFraming) {
  const Bytes read_request = Pdu(mbus::ReadRequest(3, 107, 3));
  const Bytes coil_request = Pdu(mbus::WriteSingleRequest(5, 9, 0xFF00));
  const std::vector<uint16_t> two = {1, 2};
  const Bytes multiple_request = Pdu(mbus::WriteMultipleRequest(16, 40, two));
  const Bytes register_reply = {3, 6, 0, 1, 0, 2, 0, 3};
  const Bytes exception_reply = {0x83, 2};
  const Bytes multiple_reply = {16, 0, 40, 0, 2};
  // In MBAP, byte 3 is the low byte of the protocol field and byte 5 the low byte of the length,
  // so each damaged case keeps its PDU readable and only the verdict turns bad. In RTU, the 8-byte
  // read frame ends in its CRC at byte 7, and the truncated read {1, 3, 0, 0, 0} takes its last
  // two bytes as the CRC, leaving 5 - 2 - 2 = 1 data byte. In ASCII, byte 8 is the second LRC
  // character after the colon and three hex pairs.
  const struct {
    const char* what;
    const mbus::Framing& framing;
    Bytes frame;
    bool request;
    std::string decoding;
  } cases[] = {
      {"MBAP read", mbus::kMbapFraming, Framed(mbus::kMbapFraming, 5, 17, read_request), true,
       "tid 5 unit 17 fn 3 start 107 count 3 MBAP ok"},
      {"MBAP register reply", mbus::kMbapFraming, Framed(mbus::kMbapFraming, 5, 17, register_reply),
       false, "tid 5 unit 17 fn 3 bytes 6 MBAP ok"},
      {"MBAP exception", mbus::kMbapFraming, Framed(mbus::kMbapFraming, 6, 1, exception_reply),
       false, "tid 6 unit 1 fn 3 exception 2 MBAP ok"},
      {"MBAP length disagrees", mbus::kMbapFraming,
       Damaged(Framed(mbus::kMbapFraming, 6, 1, exception_reply), 5), false,
       "tid 6 unit 1 fn 3 exception 2 MBAP bad"},
      {"MBAP protocol not 0", mbus::kMbapFraming,
       Damaged(Framed(mbus::kMbapFraming, 6, 1, exception_reply), 3), false,
       "tid 6 unit 1 fn 3 exception 2 MBAP bad"},
      {"MBAP short header", mbus::kMbapFraming, Bytes{0, 1, 0}, false, "short MBAP header"},
      {"RTU read", mbus::kRtuFraming, Framed(mbus::kRtuFraming, 0, 1, read_request), true,
       "unit 1 fn 3 start 107 count 3 CRC ok"},
      {"RTU bad CRC", mbus::kRtuFraming, Damaged(Framed(mbus::kRtuFraming, 0, 1, read_request), 7),
       true, "unit 1 fn 3 start 107 count 3 CRC bad"},
      {"RTU coil write", mbus::kRtuFraming, Framed(mbus::kRtuFraming, 0, 2, coil_request), true,
       "unit 2 fn 5 address 9 value 65280 CRC ok"},
      {"RTU write multiple", mbus::kRtuFraming, Framed(mbus::kRtuFraming, 0, 2, multiple_request),
       true, "unit 2 fn 16 start 40 count 2 CRC ok"},
      {"RTU write multiple reply", mbus::kRtuFraming,
       Framed(mbus::kRtuFraming, 0, 2, multiple_reply), false,
       "unit 2 fn 16 start 40 count 2 CRC ok"},
      {"RTU truncated read", mbus::kRtuFraming, Bytes{1, 3, 0, 0, 0}, true,
       "unit 1 fn 3 (1 data bytes) CRC bad"},
      {"RTU short", mbus::kRtuFraming, Bytes{1, 3}, false, "short RTU frame"},
      {"ASCII reply", mbus::kAsciiFraming, Framed(mbus::kAsciiFraming, 0, 9, register_reply), false,
       "unit 9 fn 3 bytes 6 LRC ok"},
      {"ASCII exception", mbus::kAsciiFraming, Framed(mbus::kAsciiFraming, 0, 9, exception_reply),
       false, "unit 9 fn 3 exception 2 LRC ok"},
      {"ASCII bad LRC", mbus::kAsciiFraming,
       Damaged(Framed(mbus::kAsciiFraming, 0, 9, exception_reply), 8), false,
       "unit 9 fn 3 exception 2 LRC bad"},
      {"ASCII without CR LF", mbus::kAsciiFraming, Bytes{':', '0', '1', '0', '3'}, false,
       "not an ASCII frame"},
      {"ASCII non-hex", mbus::kAsciiFraming, Bytes{':', '0', 'G', '8', '3', '0', '2', '\r', '\n'},
       false, "non-hex character in ASCII frame"},
  };
  // The flag tells a request from a reply: function 3 reads as start and count in a request but as
  // a byte count in a reply.
  for (const auto& c : cases) {
    EXPECT_EQ(mbus::DescribeFrame(c.framing, c.frame, c.request), c.decoding) << c.what;
  }
}

TEST(FrameTrace, FileStaysBoundedWithOneRotatedOldFile) {
  const test_support::TempFolder folder;
  const std::string path = folder.Path("trace.log");
  // An earlier run's file counts towards the limit and becomes the old file first.
  const std::string earlier(280, 'x');
  folder.Write("trace.log", earlier + "\n");
  constexpr std::size_t kLimit = 300;
  mbus::FrameTrace trace(path, kLimit);
  ASSERT_TRUE(trace.usable());
  const std::string old_path = path + ".1";
  // With 281 bytes already in the file, the first event line cannot fit under 300, so the file is
  // rotated before that line is written.
  trace.Event("COM1", {}, "event 0");
  EXPECT_EQ(Lines(old_path), std::vector<std::string>{earlier});
  // Forty short lines are far more than two files hold, so the rotation runs several times, yet no
  // .2 file appears.
  for (int i = 1; i < 40; ++i) trace.Event("COM1", {}, "event " + std::to_string(i));
  EXPECT_LE(std::filesystem::file_size(path), kLimit);
  EXPECT_LE(std::filesystem::file_size(old_path), kLimit);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  const std::vector<std::string> current = Lines(path);
  const std::vector<std::string> old = Lines(old_path);
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(old.empty());
  // An event line carries the channel, then ! where frames show > or <, then - for no bytes, then
  // the text after the bar.
  EXPECT_EQ(WithoutTime(current.back()), "COM1 ! - | event 39");
  // The old file holds the lines just before the current file's first, none lost between.
  const auto number = [](const std::string& line) {
    return std::stoi(line.substr(line.rfind(' ') + 1));
  };
  EXPECT_EQ(number(old.back()) + 1, number(current.front()));
}

TEST(FrameTrace, UnwritablePathIsNotUsable) {
  const test_support::TempFolder folder;
  // The folder does not exist, so the open fails and usable() reports it; Event then has nowhere
  // to write.
  mbus::FrameTrace trace(folder.Path("no/such/folder/trace.log"), mbus::kDefaultTraceBytes);
  EXPECT_FALSE(trace.usable());
  trace.Event("COM1", {}, "nothing to write to");  // must not crash
}

// A FIFO would hold the open until a reader came, a device would swallow the frames and a
// symbolic link would put them elsewhere: none is opened, and none blocks.
TEST(FrameTrace, FifosDevicesAndLinksAreNotOpened) {
  const test_support::TempFolder folder;
  const std::string fifo = folder.Path("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = folder.Write("elsewhere.log", "");
  const std::string link = folder.Path("trace.log");
  std::filesystem::create_symlink(target, link);
  // /dev/null serves as the device; each path is refused on open without the test blocking.
  for (const std::string& path : {fifo, std::string("/dev/null"), link}) {
    SCOPED_TRACE(path);
    mbus::FrameTrace trace(path, mbus::kDefaultTraceBytes);
    EXPECT_FALSE(trace.usable());
    trace.Event("COM1", {}, "nothing to write to");
  }
  // The link's target stays empty, so no event was written through the link.
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// The master end of a non-blocking local stream pair serves as the link's socket. The test writes
// the device's side through peer_, and every trace line carries the name given to TraceAs as its
// channel.
class TracedLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0);
    master_ = platform::UniqueFd(fds[0]);
    peer_ = platform::UniqueFd(fds[1]);
    link_.Attach(master_.get());
    link_.TraceAs("127.0.0.1:502", &trace_);
  }

  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the whole buffer must go out
  // in one call.
  void PeerSends(const Bytes& bytes) {
    ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(path_)) lines.push_back(WithoutTime(line));
    return lines;
  }

  test_support::TempFolder folder_;
  // Members initialise in declaration order: path_ needs folder_ and trace_ needs path_, so this
  // order must stay.
  std::string path_ = folder_.Path("trace.log");
  mbus::FrameTrace trace_{path_, mbus::kDefaultTraceBytes};
  platform::UniqueFd master_;
  platform::UniqueFd peer_;
  // link_ is declared after master_, so it is destroyed first, before master_ closes the
  // descriptor it was attached to.
  mbus::Link link_{mbus::Link::Kind::kSocket};
  // Read holding registers from address 0, one register: the PDU {3, 0, 0, 0, 1}.
  const Bytes request_ = Pdu(mbus::ReadRequest(3, 0, 1));
};

TEST_F(TracedLinkTest, OneExchangeWithStaleInputAndALateReply) {
  // Bytes that arrive before the request is sent are drained and traced as stale, not taken as
  // part of the reply.
  PeerSends({0xAA, 0xBB});
  ASSERT_EQ(link_.DrainInput(Clock::now() + milliseconds(1000)), kMbusSuccess);
  const Bytes frame = Framed(mbus::kMbapFraming, 8, 1, request_);
  ASSERT_EQ(link_.SendAll(mbus::kMbapFraming, frame, Clock::now() + milliseconds(1000)),
            kMbusSuccess);
  // A reply with transaction 7 comes before the awaited 8; ReceiveReply drops it with its own
  // trace line and goes on to the one that matches.
  PeerSends(Framed(mbus::kMbapFraming, 7, 1, {3, 2, 0x11, 0x11}));
  PeerSends(Framed(mbus::kMbapFraming, 8, 1, {3, 2, 0x12, 0x34}));
  mbus::Pdu reply;
  ASSERT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 8, 1, request_,
                               Clock::now() + milliseconds(1000), reply),
            kMbusSuccess);
  // The MBAP length counts the unit byte and the PDU: 06 for the request's 1 + 5 bytes, 05 for the
  // replies' 1 + 4.
  EXPECT_EQ(TraceLines(),
            (std::vector<std::string>{
                "127.0.0.1:502 < AA BB | 2 bytes from before the request, dropped as stale",
                "127.0.0.1:502 > 00 08 00 00 00 06 01 03 00 00 00 01 | tid 8 unit 1 fn 3 start 0 "
                "count 1 MBAP ok",
                "127.0.0.1:502 < 00 07 00 00 00 05 01 03 02 11 11 | tid 7 unit 1 fn 3 bytes 2 "
                "MBAP ok -> stale reply to an earlier request, dropped",
                "127.0.0.1:502 < 00 08 00 00 00 05 01 03 02 12 34 | tid 8 unit 1 fn 3 bytes 2 "
                "MBAP ok",
            }));
  const std::vector<std::string> raw = Lines(path_);
  // std::stoull reads the leading digits of each raw line, which are the time, and stops at the
  // space; each time must be no smaller than the one before.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    EXPECT_LE(std::stoull(raw[i - 1]), std::stoull(raw[i])) << "times are monotonic";
  }
}

TEST_F(TracedLinkTest, BadRepliesCarryTheKitsVerdict) {
  mbus::Pdu reply;
  // After the 5-byte body come two CRC bytes, and byte 6 is the last of them, so the reply is
  // rejected as a checksum error.
  PeerSends(Damaged(Framed(mbus::kRtuFraming, 0, 1, {3, 2, 0x12, 0x34}), 6));
  EXPECT_EQ(link_.ReceiveReply(mbus::kRtuFraming, 0, 1, request_, Clock::now() + milliseconds(1000),
                               reply),
            kMbusChecksumError);
  // Unit 2 answers where unit 1 was asked: the CRC holds, but the kit rejects the reply as
  // invalid.
  PeerSends(Framed(mbus::kRtuFraming, 0, 2, {3, 2, 0x12, 0x34}));
  EXPECT_EQ(link_.ReceiveReply(mbus::kRtuFraming, 0, 1, request_, Clock::now() + milliseconds(1000),
                               reply),
            kMbusInvalidReply);
  const std::vector<std::string> lines = TraceLines();
  // Nothing was sent in this test, so only the two received lines appear, each ending in the kit's
  // error text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("| unit 1 fn 3 bytes 2 CRC bad -> Checksum error")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("| unit 2 fn 3 bytes 2 CRC ok -> Invalid reply error"))
      << lines[1];
}

TEST_F(TracedLinkTest, TimeOutsAndLostLinksGetTheirOwnLines) {
  mbus::Pdu reply;
  // A 50 ms deadline with nothing from the peer gives a time-out, traced with - for no bytes.
  EXPECT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 1, 1, request_, Clock::now() + milliseconds(50),
                               reply),
            kMbusReplyTimeout);
  // Half a reply, then silence: the bytes that came stand on the time-out's line.
  PeerSends({0, 2, 0});
  EXPECT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 2, 1, request_, Clock::now() + milliseconds(50),
                               reply),
            kMbusReplyTimeout);
  // Closing the peer's end makes the next wait see end of input, reported as closed by the remote
  // peer.
  peer_.Close();
  EXPECT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 3, 1, request_,
                               Clock::now() + milliseconds(1000), reply),
            kMbusConnectionClosed);
  // A close or abort on our side is told apart from the peer's.
  link_.Attach(master_.get());
  // The same descriptor is attached again and shut down from this side; the result code matches
  // the peer's close, and only the trace line differs.
  link_.Shutdown();
  EXPECT_EQ(link_.ReceiveReply(mbus::kMbapFraming, 4, 1, request_,
                               Clock::now() + milliseconds(1000), reply),
            kMbusConnectionClosed);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "127.0.0.1:502 ! - | Reply time-out",
                              "127.0.0.1:502 ! 00 02 00 | Reply time-out, 3 bytes received",
                              "127.0.0.1:502 ! - | TCP/IP connection was closed by remote peer",
                              "127.0.0.1:502 ! - | channel closed while waiting, reported as "
                              "TCP/IP connection was closed by remote peer",
                          }));
}

}  // namespace
