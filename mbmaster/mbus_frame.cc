/*
 * Builds request frames and decodes replies for three Modbus framings: MBAP over TCP, RTU with
 * CRC-16, and ASCII with LRC. Each decoder takes every byte received so far and returns one of
 * four results: NeedMore, a whole frame with its used length and a copied PDU, an error code with
 * the bytes to drop, or, for MBAP only, a stale frame of another transaction. ReplyPduExtent tells
 * from the request how long the reply PDU must be. The Framing tables give each framing one common
 * build, decode and length signature; the RTU and ASCII wrappers ignore the transaction.
 */
#include "mbmaster/mbus_frame.h"

#include <algorithm>
#include <optional>

#include "mbmaster/mbus_master.h"

namespace mbus {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Both letter cases are accepted, though BuildAsciiFrame writes only upper case.
std::optional<uint8_t> HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// The PDU is copied, so the result does not point into the receive buffer.
Decoded WholeFrame(std::span<const uint8_t> pdu, std::size_t used) {
  Decoded decoded;
  decoded.status = Decoded::Status::kFrame;
  decoded.used = used;
  std::copy(pdu.begin(), pdu.end(), decoded.pdu.bytes.begin());
  decoded.pdu.length = pdu.size();
  return decoded;
}

}  // namespace

// The standard Modbus CRC-16 starts at 0xFFFF and uses the reflected polynomial 0xA001.
// BuildRtuFrame sends its low byte first.
uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// The LRC is the two's complement of the byte sum modulo 256. For example, bytes 0x01 and 0x03 sum
// to 4, giving 0xFC.
uint8_t Lrc(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  return static_cast<uint8_t>(-sum);
}

// The protocol identifier is written as 0, and the length field counts the unit byte plus the PDU.
// A 5-byte PDU gives a length of 6 and a 12-byte frame.
std::size_t BuildMbapFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu,
                           std::span<uint8_t> out) {
  const std::size_t length = 1 + pdu.size();  // unit identifier and PDU
  out[0] = static_cast<uint8_t>(transaction >> 8);
  out[1] = static_cast<uint8_t>(transaction & 0xFF);
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length & 0xFF);
  out[6] = unit;
  std::copy(pdu.begin(), pdu.end(), out.begin() + kMbapHeaderLength);
  return kMbapHeaderLength + pdu.size();
}

// The CRC covers the slave address and the PDU, so a 5-byte PDU makes an 8-byte frame.
std::size_t BuildRtuFrame(uint8_t slave, std::span<const uint8_t> pdu, std::span<uint8_t> out) {
  out[0] = slave;
  std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
  const uint16_t crc = Crc16(out.first(1 + pdu.size()));
  out[1 + pdu.size()] = static_cast<uint8_t>(crc & 0xFF);
  out[2 + pdu.size()] = static_cast<uint8_t>(crc >> 8);
  return 3 + pdu.size();
}

std::size_t BuildAsciiFrame(uint8_t slave, std::span<const uint8_t> pdu, std::span<uint8_t> out) {
  std::size_t at = 0;
  out[at++] = ':';
  const auto put_hex = [&](uint8_t byte) {
    out[at++] = static_cast<uint8_t>(kHexDigits[byte >> 4]);
    out[at++] = static_cast<uint8_t>(kHexDigits[byte & 0x0F]);
  };
  put_hex(slave);
  for (uint8_t byte : pdu) put_hex(byte);
  // Subtracting the slave folds it into the LRC. For slave 0x01 and PDU {0x03}, Lrc gives 0xFD,
  // and 0xFD - 1 = 0xFC, the same as Lrc({0x01, 0x03}).
  put_hex(static_cast<uint8_t>(Lrc(pdu) - slave));
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

// Nothing is decided until the 7 header bytes have arrived. Errors drop everything received.
Decoded DecodeMbapReply(std::span<const uint8_t> received, uint16_t transaction, uint8_t unit,
                        std::span<const uint8_t> request_pdu) {
  if (received.size() < kMbapHeaderLength) return Decoded::NeedMore();
  const uint16_t reply_transaction = static_cast<uint16_t>((received[0] << 8) | received[1]);
  const std::size_t length = static_cast<std::size_t>((received[4] << 8) | received[5]);
  if (received[2] != 0 || received[3] != 0)
    return Decoded::Error(kMbusInvalidMbapId, received.size());
  // The length covers the unit identifier and a PDU of at least function and one byte.
  if (length < 3 || length > 1 + kMaxPduLength) {
    return Decoded::Error(kMbusInvalidFrame, received.size());
  }
  const std::size_t frame_length = 6 + length;
  // A reply to another transaction is awaited in full and then reported stale with its whole
  // length, so the caller drops it and decodes what follows.
  if (reply_transaction != transaction) {
    if (received.size() < frame_length) return Decoded::NeedMore();
    Decoded stale;
    stale.status = Decoded::Status::kStale;
    stale.used = frame_length;
    return stale;
  }
  if (received[6] != unit) return Decoded::Error(kMbusInvalidReply, received.size());
  const Decoded extent = ReplyPduExtent(request_pdu, received.subspan(kMbapHeaderLength));
  if (extent.status != Decoded::Status::kFrame) return extent;
  // The header length must match the PDU length the request leads the decoder to expect. For
  // example, a 5-byte PDU needs a length of 6.
  if (extent.used + 1 != length) return Decoded::Error(kMbusInvalidFrame, received.size());
  if (received.size() < frame_length) return Decoded::NeedMore();
  return WholeFrame(received.subspan(kMbapHeaderLength, extent.used), frame_length);
}

// The frame length comes from ReplyPduExtent and is followed by two CRC bytes. The CRC is checked
// before the address, so a corrupted address byte reports a checksum error. Errors drop only this
// frame's bytes.
Decoded DecodeRtuReply(std::span<const uint8_t> received, uint8_t slave,
                       std::span<const uint8_t> request_pdu) {
  if (received.empty()) return Decoded::NeedMore();
  const Decoded extent = ReplyPduExtent(request_pdu, received.subspan(1));
  if (extent.status != Decoded::Status::kFrame) return extent;
  const std::size_t frame_length = 1 + extent.used + 2;
  if (received.size() < frame_length) return Decoded::NeedMore();
  const uint16_t crc = Crc16(received.first(1 + extent.used));
  if (received[frame_length - 2] != (crc & 0xFF) || received[frame_length - 1] != (crc >> 8)) {
    return Decoded::Error(kMbusChecksumError, frame_length);
  }
  if (received[0] != slave) return Decoded::Error(kMbusInvalidReply, frame_length);
  return WholeFrame(received.subspan(1, extent.used), frame_length);
}

Decoded DecodeAsciiReply(std::span<const uint8_t> received, uint8_t slave,
                         std::span<const uint8_t> request_pdu) {
  if (received.empty()) return Decoded::NeedMore();
  if (received[0] != ':') return Decoded::Error(kMbusInvalidFrame, received.size());
  // Address, PDU and LRC as binary.
  std::array<uint8_t, 1 + kMaxPduLength + 1> binary{};
  std::size_t count = 0;
  std::size_t at = 1;
  std::optional<Decoded> extent;
  // Pairs are decoded up to CR. Once the address and at least one PDU byte are known,
  // ReplyPduExtent is asked after each byte until it gives a length or an error.
  for (; at + 1 < received.size() && received[at] != '\r'; at += 2) {
    const std::optional<uint8_t> high = HexValue(received[at]);
    const std::optional<uint8_t> low = HexValue(received[at + 1]);
    if (!high || !low || count == binary.size()) {
      return Decoded::Error(kMbusInvalidFrame, received.size());
    }
    binary[count++] = static_cast<uint8_t>((*high << 4) | *low);
    if (count >= 2 && !extent) {
      const Decoded pdu_extent =
          ReplyPduExtent(request_pdu, std::span(binary).subspan(1, count - 1));
      if (pdu_extent.status == Decoded::Status::kError) return pdu_extent;
      if (pdu_extent.status == Decoded::Status::kFrame) extent = pdu_extent;
    }
    // More digits than address, PDU and LRC: this is not the reply to the request.
    if (extent && count > 1 + extent->used + 1) {
      return Decoded::Error(kMbusInvalidReply, received.size());
    }
  }
  // Every byte so far formed a whole pair, and CR has not come.
  if (at >= received.size()) return Decoded::NeedMore();
  if (received[at] != '\r') {
    // One digit of a pair has come: a non-hex digit is already an error.
    if (!HexValue(received[at])) return Decoded::Error(kMbusInvalidFrame, received.size());
    return Decoded::NeedMore();
  }
  // CR has come but LF has not.
  if (at + 1 >= received.size()) return Decoded::NeedMore();
  const std::size_t frame_length = at + 2;
  if (received[at + 1] != '\n') return Decoded::Error(kMbusInvalidFrame, frame_length);
  // At least an address, a PDU byte and the LRC are required, which also keeps count - 1 from
  // wrapping below.
  if (count < 3) return Decoded::Error(kMbusInvalidFrame, frame_length);
  if (Lrc(std::span(binary).first(count - 1)) != binary[count - 1]) {
    return Decoded::Error(kMbusChecksumError, frame_length);
  }
  // The frame must hold exactly the address, the expected PDU and the LRC, and the PDU length must
  // have become known.
  if (!extent || count != 1 + extent->used + 1) {
    return Decoded::Error(kMbusInvalidReply, frame_length);
  }
  if (binary[0] != slave) return Decoded::Error(kMbusInvalidReply, frame_length);
  return WholeFrame(std::span(binary).subspan(1, extent->used), frame_length);
}

namespace {

// The RTU and ASCII decoders ignore the transaction, so they fit the common decode signature.
Decoded DecodeRtuAnyTransaction(std::span<const uint8_t> received, uint16_t, uint8_t slave,
                                std::span<const uint8_t> request_pdu) {
  return DecodeRtuReply(received, slave, request_pdu);
}

Decoded DecodeAsciiAnyTransaction(std::span<const uint8_t> received, uint16_t, uint8_t slave,
                                  std::span<const uint8_t> request_pdu) {
  return DecodeAsciiReply(received, slave, request_pdu);
}

// The builders likewise drop the transaction.
std::size_t BuildRtuAnyTransaction(uint16_t, uint8_t slave, std::span<const uint8_t> pdu,
                                   std::span<uint8_t> out) {
  return BuildRtuFrame(slave, pdu, out);
}

std::size_t BuildAsciiAnyTransaction(uint16_t, uint8_t slave, std::span<const uint8_t> pdu,
                                     std::span<uint8_t> out) {
  return BuildAsciiFrame(slave, pdu, out);
}

// For a 5-byte PDU the frame lengths are 12 for MBAP, 8 for RTU and 1 + 2 * 7 + 2 = 17 for ASCII.
std::size_t MbapFrameLength(std::size_t pdu_length) {
  return kMbapHeaderLength + pdu_length;
}

// Address, PDU and CRC-16.
std::size_t RtuFrameLength(std::size_t pdu_length) {
  return 1 + pdu_length + 2;
}

// ':', two hex digits for each of address, PDU and LRC, CR LF.
std::size_t AsciiFrameLength(std::size_t pdu_length) {
  return 1 + 2 * (1 + pdu_length + 1) + 2;
}

}  // namespace

// These tables are what callers pick to choose a framing.
const Framing kMbapFraming = {FramingKind::kMbap, BuildMbapFrame, DecodeMbapReply, MbapFrameLength};
const Framing kRtuFraming = {FramingKind::kRtu, BuildRtuAnyTransaction, DecodeRtuAnyTransaction,
                             RtuFrameLength};
const Framing kAsciiFraming = {FramingKind::kAscii, BuildAsciiAnyTransaction,
                               DecodeAsciiAnyTransaction, AsciiFrameLength};

}  // namespace mbus
