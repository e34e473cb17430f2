// Byte counts of bit reads (quantity / 8 rounded up), replies of another function and
// exception replies of every code, in each framing. Register reads are covered with the
// framings' own adversarial table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbmaster/mbus_frame.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"

namespace {

using mbus::Decoded;
using Status = mbus::Decoded::Status;

// Both are given to the builder and to the decoder, so any rejection comes from the PDU checked
// against its request, not from the addressing.
constexpr uint16_t kTransaction = 0x0A0B;
constexpr uint8_t kSlave = 9;

// `pdu` framed by each framing's own builder, decoded against `request`.
std::vector<Decoded> DecodeInEveryFraming(const mbus::Pdu& request,
                                          const std::vector<uint8_t>& pdu) {
  std::vector<Decoded> decoded;
  for (const mbus::Framing* framing :
       {&mbus::kMbapFraming, &mbus::kRtuFraming, &mbus::kAsciiFraming}) {
    // The builder writes into a buffer of the largest frame and returns the bytes it used; the
    // resize drops the unused tail so decode sees exactly one frame.
    std::vector<uint8_t> frame(mbus::kMaxFrameLength);
    frame.resize(framing->build(kTransaction, kSlave, pdu, frame));
    decoded.push_back(framing->decode(frame, kTransaction, kSlave, request.view()));
  }
  return decoded;
}

// Function code, byte count, then that many filler bytes of 0x55: BitReply(1, 2) is {1, 2, 0x55,
// 0x55}. Only the count is under test.
std::vector<uint8_t> BitReply(uint8_t function, uint8_t byte_count) {
  std::vector<uint8_t> pdu = {function, byte_count};
  pdu.resize(2 + byte_count, 0x55);
  return pdu;
}

struct CountCase {
  const char* name;
  mbus::Pdu request;
  std::vector<uint8_t> reply;
  int result;  // kit code of the decoded reply checked against its request
};

TEST(ReplyCounts, BitReadsAndForeignFunctionsInEveryFraming) {
  // A bit read needs quantity / 8 rounded up data bytes: 9 coils need 2, 37 inputs need 5 so both
  // 4 and 6 fail, and 2000 coils need 250.
  const CountCase cases[] = {
      {"8 coils in 1 byte", mbus::ReadRequest(1, 0, 8), BitReply(1, 1), kMbusSuccess},
      {"9 coils in 1 byte", mbus::ReadRequest(1, 0, 9), BitReply(1, 1), kMbusInvalidReply},
      {"9 coils in 2 bytes", mbus::ReadRequest(1, 0, 9), BitReply(1, 2), kMbusSuccess},
      {"37 inputs in 4 bytes", mbus::ReadRequest(2, 0, 37), BitReply(2, 4), kMbusInvalidReply},
      {"37 inputs in 6 bytes", mbus::ReadRequest(2, 0, 37), BitReply(2, 6), kMbusInvalidReply},
      {"2000 coils in 250 bytes", mbus::ReadRequest(1, 0, 2000), BitReply(1, 250), kMbusSuccess},
      {"coils answered as inputs", mbus::ReadRequest(1, 0, 8), BitReply(2, 1), kMbusInvalidReply},
      {"register write answered as a coil write",
       mbus::WriteSingleRequest(6, 1, 3),
       {5, 0, 1, 0, 3},
       kMbusInvalidReply},
      {"exception of another function",
       mbus::WriteSingleRequest(5, 1, 0xFF00),
       {0x86, 2},
       kMbusInvalidReply},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Decoded& d : DecodeInEveryFraming(c.request, c.reply)) {
      // Rejected replies already fail in decode with the kit code; accepted ones come back as a
      // frame and must also pass CheckReplyPdu on their own.
      if (c.result == kMbusSuccess) {
        ASSERT_EQ(d.status, Status::kFrame);
        EXPECT_EQ(mbus::CheckReplyPdu(c.request.view(), d.pdu.view(), false), kMbusSuccess);
      } else {
        ASSERT_EQ(d.status, Status::kError);
        EXPECT_EQ(d.code, c.result);
      }
    }
  }
}

TEST(ReplyCounts, EveryExceptionCodeReachesTheCaller) {
  const mbus::Pdu request = mbus::ReadRequest(3, 0, 4);
  // An exception reply decodes as a frame in each framing, and the check turns code N into
  // kMbusException + N, so code 2 gives kMbusException + 2.
  for (int code = 1; code <= 255; ++code) {
    SCOPED_TRACE(code);
    for (const Decoded& d : DecodeInEveryFraming(request, {0x83, static_cast<uint8_t>(code)})) {
      ASSERT_EQ(d.status, Status::kFrame);
      EXPECT_EQ(mbus::CheckReplyPdu(request.view(), d.pdu.view(), false), kMbusException + code);
    }
  }
}

}  // namespace
