// Request encodings and reply decoding of every framing, without any I/O.
#include "mbmaster/mbus_frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"

namespace {

using mbus::Decoded;
using Status = mbus::Decoded::Status;

// "11 03 0a" -> bytes.
std::vector<uint8_t> Hex(const std::string& text) {
  // Tokens are split on whitespace, so any spacing between pairs works and an empty string gives
  // an empty vector.
  std::vector<uint8_t> bytes;
  // Each token is parsed as base 16 by std::stoul, which throws on a token with no hex digits; the
  // cast keeps only the low 8 bits of a longer token.
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

// Copies the characters only, without a terminating zero, so ASCII frames compare byte for byte
// with what the builders write.
std::vector<uint8_t> Text(const std::string& text) {
  return {text.begin(), text.end()};
}

// The first vector is taken by value, so the caller's copy is untouched and the appended copy is
// returned.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Selects the framing that Build and Decode dispatch on, so each case table can name its framing
// as data.
enum class Kind { kMbap, kRtu, kAscii };

// The transaction number is used only by the MBAP builder; the RTU and ASCII builders ignore it.
std::vector<uint8_t> Build(Kind kind, uint16_t transaction, uint8_t slave, const mbus::Pdu& pdu) {
  // The output is sized to the largest frame before the builder writes into it, because each
  // builder only fills the given span and returns how many bytes it wrote.
  std::vector<uint8_t> out(mbus::kMaxFrameLength);
  std::size_t length = 0;
  switch (kind) {
    case Kind::kMbap:
      length = mbus::BuildMbapFrame(transaction, slave, pdu.view(), out);
      break;
    case Kind::kRtu:
      length = mbus::BuildRtuFrame(slave, pdu.view(), out);
      break;
    case Kind::kAscii:
      length = mbus::BuildAsciiFrame(slave, pdu.view(), out);
      break;
  }
  // Trims the buffer to the written length, so equality checks fail on any extra or missing byte.
  out.resize(length);
  return out;
}

// The transaction is passed only to the MBAP decoder. The request PDU is given to every decoder,
// because each one checks the reply against the request.
Decoded Decode(Kind kind, const std::vector<uint8_t>& received, uint16_t transaction, uint8_t slave,
               const mbus::Pdu& request) {
  switch (kind) {
    case Kind::kMbap:
      return mbus::DecodeMbapReply(received, transaction, slave, request.view());
    case Kind::kRtu:
      return mbus::DecodeRtuReply(received, slave, request.view());
    case Kind::kAscii:
      return mbus::DecodeAsciiReply(received, slave, request.view());
  }
  // Reached only for a value outside the three enumerators; it returns a default-constructed
  // Decoded.
  return {};
}

// Requests of the Modbus Application Protocol's examples, slave 17.
struct RequestCase {
  const char* name;
  // The request PDU built by the master's request helpers; the test encodes it in every framing.
  mbus::Pdu pdu;
  // Expected RTU frame as spaced hex: slave byte, PDU, then the CRC low byte first.
  const char* rtu;
  // Expected ASCII frame as literal text, including the leading colon and the trailing CR LF.
  const char* ascii;
};

// Two register values for the multiple-write request, also reused by the reply checks below.
const uint16_t kWriteValues[] = {0x000A, 0x0102};

const RequestCase kRequests[] = {
    {"read coils", mbus::ReadRequest(1, 0x13, 0x25), "11 01 00 13 00 25 0e 84",
     ":110100130025B6\r\n"},
    {"read discrete inputs", mbus::ReadRequest(2, 0xC4, 0x16), "11 02 00 c4 00 16 ba a9",
     ":110200C4001613\r\n"},
    {"read holding registers", mbus::ReadRequest(3, 0x6B, 3), "11 03 00 6b 00 03 76 87",
     ":1103006B00037E\r\n"},
    {"read input registers", mbus::ReadRequest(4, 8, 1), "11 04 00 08 00 01 b2 98",
     ":110400080001E2\r\n"},
    {"write single coil", mbus::WriteSingleRequest(5, 0xAC, 0xFF00), "11 05 00 ac ff 00 4e 8b",
     ":110500ACFF003F\r\n"},
    {"write single register", mbus::WriteSingleRequest(6, 1, 3), "11 06 00 01 00 03 9a 9b",
     ":110600010003E5\r\n"},
    {"write multiple registers", mbus::WriteMultipleRequest(16, 1, kWriteValues),
     "11 10 00 01 00 02 04 00 0a 01 02 c6 f0", ":11100001000204000A0102CB\r\n"},
};

// RTU and ASCII frames are compared against the table, but the MBAP frame is derived from the RTU
// string. A change to the PDU encoding therefore shows up in all three framings at once.
TEST(RequestFrames, EveryFunctionInEveryFraming) {
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> rtu = Hex(c.rtu);
    EXPECT_EQ(Build(Kind::kRtu, 0, 17, c.pdu), rtu);
    EXPECT_EQ(Build(Kind::kAscii, 0, 17, c.pdu), Text(c.ascii));
    // MBAP: transaction, protocol 0, length = unit + PDU, unit, then the same PDU.
    const std::vector<uint8_t> pdu(rtu.begin() + 1, rtu.end() - 2);
    // For example, the 5-byte read PDU gives a length byte of 6. Transaction 0x1234 is written
    // high byte first as 12 34.
    std::vector<uint8_t> mbap = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 17};
    EXPECT_EQ(Build(Kind::kMbap, 0x1234, 17, c.pdu), Concat(mbap, pdu));
  }
}

TEST(Checksums, KnownVectors) {
  // The CRC 0x34C1 of "11 83 02" appears as "c1 34" at the end of the RTU exception reply below,
  // low byte first.
  EXPECT_EQ(mbus::Crc16(Hex("01 03 00 00 00 0a")), 0xCDC5);  // sent as c5 cd
  EXPECT_EQ(mbus::Crc16(Hex("01 03 00 00 00 01")), 0x0A84);
  EXPECT_EQ(mbus::Crc16(Hex("11 83 02")), 0x34C1);
  EXPECT_EQ(mbus::Lrc(Hex("01 03 00 00 00 01")), 0xFB);
  EXPECT_EQ(mbus::Lrc(Hex("f7 03 13 89 00 0a")), 0x60);
  // This LRC is the "6A" before CR LF in the ASCII exception reply below, so the expected values
  // here and the reply vectors must agree.
  EXPECT_EQ(mbus::Lrc(Hex("11 83 02")), 0x6A);
}

// Replies to "read 3 holding registers from 0x6b" of slave 17, transaction 0x0102.
const mbus::Pdu kReadRequest = mbus::ReadRequest(3, 0x6B, 3);
// Length field 9 counts the unit byte plus 8 PDU bytes, so the whole frame is 6 header bytes plus
// 9, or 15 bytes, the used count expected for it.
const char* kGoodMbap = "01 02 00 00 00 09 11 03 06 ae 41 56 52 43 40";
// 1 slave byte, 8 PDU bytes and 2 CRC bytes make the 11 bytes expected as used.
const char* kGoodRtu = "11 03 06 ae 41 56 52 43 40 49 ad";
// 9 bytes as 18 hex digits, plus 2 LRC digits, the colon and CR LF, make the 23 characters
// expected as used.
const char* kGoodAscii = ":110306AE4156524340CC\r\n";

struct ReplyCase {
  const char* name;
  Kind kind;
  std::vector<uint8_t> received;
  // Compared with ASSERT_EQ, so a wrong status skips the code and used checks for that case.
  Status status;
  int code;          // kit code for kError
  std::size_t used;  // for kFrame and kStale
};

// The table is built on the first call and the same vector is returned on every later call.
const std::vector<ReplyCase>& ReplyCases() {
  static const std::vector<ReplyCase> cases = {
      {"mbap good", Kind::kMbap, Hex(kGoodMbap), Status::kFrame, 0, 15},
      {"mbap trailing garbage", Kind::kMbap, Concat(Hex(kGoodMbap), Hex("de ad")), Status::kFrame,
       0, 15},
      {"mbap header only", Kind::kMbap, Hex("01 02 00 00 00 09 11"), Status::kNeedMore, 0, 0},
      {"mbap length 0", Kind::kMbap, Hex("01 02 00 00 00 00 11"), Status::kError, kMbusInvalidFrame,
       0},
      {"mbap length 1", Kind::kMbap, Hex("01 02 00 00 00 01 11 03"), Status::kError,
       kMbusInvalidFrame, 0},
      {"mbap length 255", Kind::kMbap, Hex("01 02 00 00 00 ff 11 03 06"), Status::kError,
       kMbusInvalidFrame, 0},
      {"mbap length 65535", Kind::kMbap, Hex("01 02 00 00 ff ff 11"), Status::kError,
       kMbusInvalidFrame, 0},
      {"mbap length short of the pdu", Kind::kMbap, Hex("01 02 00 00 00 08 11 03 06"),
       Status::kError, kMbusInvalidFrame, 0},
      {"mbap length beyond the pdu", Kind::kMbap, Hex("01 02 00 00 00 20 11 03 06"), Status::kError,
       kMbusInvalidFrame, 0},
      {"mbap short exception", Kind::kMbap, Hex("01 02 00 00 00 02 11 83"), Status::kError,
       kMbusInvalidFrame, 0},
      {"mbap protocol 1", Kind::kMbap, Hex("01 02 00 01 00 09 11 03 06 ae 41 56 52 43 40"),
       Status::kError, kMbusInvalidMbapId, 0},
      {"mbap other unit", Kind::kMbap, Hex("01 02 00 00 00 09 12 03 06 ae 41 56 52 43 40"),
       Status::kError, kMbusInvalidReply, 0},
      {"mbap other function", Kind::kMbap, Hex("01 02 00 00 00 09 11 04 06 ae 41 56 52 43 40"),
       Status::kError, kMbusInvalidReply, 0},
      {"mbap odd byte count", Kind::kMbap, Hex("01 02 00 00 00 08 11 03 05 ae 41 56 52 43"),
       Status::kError, kMbusInvalidReply, 0},
      {"mbap byte count beyond quantity", Kind::kMbap,
       Hex("01 02 00 00 00 0b 11 03 08 ae 41 56 52 43 40 00 00"), Status::kError, kMbusInvalidReply,
       0},
      {"mbap earlier transaction", Kind::kMbap,
       Concat(Hex("01 01 00 00 00 03 11 83 02"), Hex(kGoodMbap)), Status::kStale, 0, 9},
      {"mbap earlier transaction, not yet whole", Kind::kMbap, Hex("01 01 00 00 00 09 11 03 06"),
       Status::kNeedMore, 0, 0},
      {"mbap exception", Kind::kMbap, Hex("01 02 00 00 00 03 11 83 02"), Status::kFrame, 0, 9},

      {"rtu good", Kind::kRtu, Hex(kGoodRtu), Status::kFrame, 0, 11},
      {"rtu trailing garbage", Kind::kRtu, Concat(Hex(kGoodRtu), Hex("00 ff")), Status::kFrame, 0,
       11},
      {"rtu bad crc then good frame", Kind::kRtu,
       Concat(Hex("11 03 06 ae 41 56 52 43 40 49 ae"), Hex(kGoodRtu)), Status::kError,
       kMbusChecksumError, 0},
      {"rtu exception", Kind::kRtu, Hex("11 83 02 c1 34"), Status::kFrame, 0, 5},
      {"rtu short exception", Kind::kRtu, Hex("11 83 02 c1"), Status::kNeedMore, 0, 0},
      {"rtu other slave", Kind::kRtu, Hex("12 03 06 ae 41 56 52 43 40 5d 5d"), Status::kError,
       kMbusInvalidReply, 0},
      {"rtu odd byte count", Kind::kRtu, Hex("11 03 05"), Status::kError, kMbusInvalidReply, 0},
      {"rtu byte count beyond quantity", Kind::kRtu, Hex("11 03 fa"), Status::kError,
       kMbusInvalidReply, 0},
      {"rtu other function", Kind::kRtu, Hex("11 04 06 ae 41 56 52 43 40 49 ad"), Status::kError,
       kMbusInvalidReply, 0},

      {"ascii good", Kind::kAscii, Text(kGoodAscii), Status::kFrame, 0, 23},
      {"ascii lower-case digits", Kind::kAscii, Text(":110306ae4156524340cc\r\n"), Status::kFrame,
       0, 23},
      {"ascii trailing garbage", Kind::kAscii, Text(":110306AE4156524340CC\r\n:11"), Status::kFrame,
       0, 23},
      {"ascii bad lrc", Kind::kAscii, Text(":110306AE4156524340CD\r\n"), Status::kError,
       kMbusChecksumError, 0},
      {"ascii exception", Kind::kAscii, Text(":1183026A\r\n"), Status::kFrame, 0, 11},
      {"ascii short exception", Kind::kAscii, Text(":11836C\r\n"), Status::kError,
       kMbusInvalidReply, 0},
      {"ascii no colon", Kind::kAscii, Text("110306AE4156524340CC\r\n"), Status::kError,
       kMbusInvalidFrame, 0},
      {"ascii non-hex digit", Kind::kAscii, Text(":1103G6"), Status::kError, kMbusInvalidFrame, 0},
      {"ascii odd digit count", Kind::kAscii, Text(":110306AE4156524340C\r\n"), Status::kError,
       kMbusInvalidFrame, 0},
      {"ascii cr without lf", Kind::kAscii, Text(":110306AE4156524340CC\rX"), Status::kError,
       kMbusInvalidFrame, 0},
      {"ascii odd byte count", Kind::kAscii, Text(":110305"), Status::kError, kMbusInvalidReply, 0},
      {"ascii more bytes than the reply", Kind::kAscii, Text(":110306AE415652434000CC"),
       Status::kError, kMbusInvalidReply, 0},
      {"ascii other slave", Kind::kAscii, Text(":120306AE4156524340CB\r\n"), Status::kError,
       kMbusInvalidReply, 0},
  };
  return cases;
}

// Every case is decoded against the same transaction 0x0102, slave 17 and read request. Only the
// received bytes and the framing vary, so each expected status follows from those bytes alone.
TEST(ReplyDecoding, AdversarialReplies) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(c.kind, c.received, 0x0102, 17, kReadRequest);
    // A status mismatch stops this case, because code and used carry meaning only for some
    // statuses.
    ASSERT_EQ(decoded.status, c.status);
    if (c.status == Status::kError) {
      EXPECT_EQ(decoded.code, c.code);
    }
    // kNeedMore cases leave used at 0 in the table, and it is not checked for them.
    if (c.status == Status::kFrame || c.status == Status::kStale) {
      EXPECT_EQ(decoded.used, c.used);
    }
    if (c.status == Status::kFrame) {
      // Each decoded frame is also run through the reply check. The only exception replies among
      // the frame cases carry function 0x83 and exception code 2, which gives kMbusException + 2;
      // every other frame must pass as a good reply.
      EXPECT_EQ(mbus::CheckReplyPdu(kReadRequest.view(), decoded.pdu.view(), false),
                decoded.pdu.bytes[0] == 0x83 ? kMbusException + 2 : kMbusSuccess);
    }
  }
}

TEST(ReplyDecoding, StaleFrameDroppedThenReplyFound) {
  // An exception frame under transaction 0x0101 comes first, then the good reply to 0x0102, in one
  // buffer.
  std::vector<uint8_t> received = Concat(Hex("01 01 00 00 00 03 11 83 02"), Hex(kGoodMbap));
  const Decoded stale = mbus::DecodeMbapReply(received, 0x0102, 17, kReadRequest.view());
  ASSERT_EQ(stale.status, Status::kStale);
  // The caller drops the stale frame's used bytes itself; the decoder does not consume input, and
  // it found only the first frame.
  received.erase(received.begin(), received.begin() + static_cast<long>(stale.used));
  const Decoded reply = mbus::DecodeMbapReply(received, 0x0102, 17, kReadRequest.view());
  ASSERT_EQ(reply.status, Status::kFrame);
  // The PDU starts at the function byte: the unit byte and the MBAP header are not part of it.
  EXPECT_EQ(std::vector<uint8_t>(reply.pdu.view().begin(), reply.pdu.view().end()),
            Hex("03 06 ae 41 56 52 43 40"));
}

TEST(ReplyDecoding, BadCrcFrameSkippedThenGoodFrameDecodes) {
  // The bad frame differs from the good one only in its last CRC byte.
  std::vector<uint8_t> received = Concat(Hex("11 03 06 ae 41 56 52 43 40 49 ae"), Hex(kGoodRtu));
  const Decoded bad = mbus::DecodeRtuReply(received, 17, kReadRequest.view());
  ASSERT_EQ(bad.code, kMbusChecksumError);
  // A checksum error still reports the frame's length, so the caller can skip exactly that frame
  // and decode what follows.
  ASSERT_EQ(bad.used, 11u);
  received.erase(received.begin(), received.begin() + static_cast<long>(bad.used));
  EXPECT_EQ(mbus::DecodeRtuReply(received, 17, kReadRequest.view()).status, Status::kFrame);
}

// Every proper prefix of a good reply asks for more and never gives a verdict; the whole
// reply decodes to the same PDU in every framing.
TEST(ReplyDecoding, ReplySplitAtEveryOffset) {
  const struct {
    Kind kind;
    std::vector<uint8_t> reply;
  } replies[] = {{Kind::kMbap, Hex(kGoodMbap)},
                 {Kind::kRtu, Hex(kGoodRtu)},
                 {Kind::kAscii, Text(kGoodAscii)},
                 {Kind::kRtu, Hex("11 83 02 c1 34")}};
  for (const auto& r : replies) {
    // The cut starts at 0, so an empty buffer is tried too; the cut stops one short of the full
    // size, which is then decoded whole below.
    for (std::size_t cut = 0; cut < r.reply.size(); ++cut) {
      SCOPED_TRACE(cut);
      // The cut is cast to long for iterator arithmetic on the signed difference type.
      const std::vector<uint8_t> prefix(r.reply.begin(), r.reply.begin() + static_cast<long>(cut));
      EXPECT_EQ(Decode(r.kind, prefix, 0x0102, 17, kReadRequest).status, Status::kNeedMore);
    }
    const Decoded whole = Decode(r.kind, r.reply, 0x0102, 17, kReadRequest);
    ASSERT_EQ(whole.status, Status::kFrame);
    // A whole reply with nothing after it must be used to its last byte.
    EXPECT_EQ(whole.used, r.reply.size());
  }
}

// Replies checked against their requests: exceptions, counts and echoes.
TEST(ReplyChecks, CountsAndEchoes) {
  const mbus::Pdu coils = mbus::ReadRequest(1, 0, 9);  // 9 bits: 2 data bytes
  // The write-single reply must echo the request; the cases below change one byte of that echo.
  const mbus::Pdu single = mbus::WriteSingleRequest(6, 1, 3);
  const mbus::Pdu multiple = mbus::WriteMultipleRequest(16, 1, kWriteValues);
  const struct {
    const char* name;
    const mbus::Pdu* request;
    const char* reply;
    // When true, the check skips comparing the echo, as the broadcast case shows for an otherwise
    // rejected reply.
    bool broadcast;
    // Expected result of CheckReplyPdu, including exception codes offset from kMbusException.
    int code;
  } cases[] = {
      {"bits rounded up", &coils, "01 02 ff 01", false, kMbusSuccess},
      {"bits one byte short", &coils, "01 01 ff", false, kMbusInvalidReply},
      {"bits count right, data short", &coils, "01 02 ff", false, kMbusInvalidReply},
      {"echo", &single, "06 00 01 00 03", false, kMbusSuccess},
      {"echo of another value", &single, "06 00 01 00 04", false, kMbusInvalidReply},
      {"broadcast skips the echo", &single, "06 00 01 00 04", true, kMbusSuccess},
      {"quantity echo", &multiple, "10 00 01 00 02", false, kMbusSuccess},
      {"wrong quantity echo", &multiple, "10 00 01 00 03", false, kMbusInvalidReply},
      {"write reply too long", &single, "06 00 01 00 03 00", false, kMbusInvalidReply},
      {"illegal function", &single, "86 01", false, kMbusException + 1},
      {"device failure", &multiple, "90 04", false, kMbusException + 4},
      {"exception of another function", &single, "83 02", false, kMbusInvalidReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is passed as a bare PDU starting at the function byte, without any framing.
    EXPECT_EQ(mbus::CheckReplyPdu(c.request->view(), Hex(c.reply), c.broadcast), c.code);
  }
}

}  // namespace
