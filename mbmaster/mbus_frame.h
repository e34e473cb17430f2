// Framings: Modbus/TCP (MBAP header), RTU (address, PDU, CRC-16) and ASCII (':', hex,
// LRC, CR LF). RTU over TCP uses the RTU framing on a stream. Pure functions over spans:
// building a request frame, and decoding received bytes into need-more, a whole reply
// (with the bytes it took) or an error with its kit code. No I/O here.
#ifndef MBMASTER_MBUS_FRAME_H_
#define MBMASTER_MBUS_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "mbmaster/mbus_pdu.h"

namespace mbus {

inline constexpr std::size_t kMbapHeaderLength = 7;  // transaction, protocol, length, unit
// Largest frame of any framing: ASCII, ':' + 2 hex digits for each of address, PDU and
// LRC + CR LF.
inline constexpr std::size_t kMaxFrameLength = 1 + 2 * (1 + kMaxPduLength + 1) + 2;

uint16_t Crc16(std::span<const uint8_t> bytes);  // Modbus CRC-16, sent low byte first
uint8_t Lrc(std::span<const uint8_t> bytes);     // two's complement of the byte sum

// Request frames; `out` holds at least kMaxFrameLength bytes. Returns the frame length.
// `transaction` is used by the MBAP framing only.
std::size_t BuildMbapFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu,
                           std::span<uint8_t> out);
std::size_t BuildRtuFrame(uint8_t slave, std::span<const uint8_t> pdu, std::span<uint8_t> out);
std::size_t BuildAsciiFrame(uint8_t slave, std::span<const uint8_t> pdu, std::span<uint8_t> out);

// Reply decoders. `received` starts where the reply should start. The reply PDU's length
// comes from `request_pdu`; every length and count field in the reply is checked against it.
// Modbus/TCP: a frame with another transaction identifier is kStale (a late reply to an
// earlier request); protocol identifier not 0 gives 134; an MBAP length that cannot hold a
// reply or disagrees with the PDU gives 130; another unit 131.
Decoded DecodeMbapReply(std::span<const uint8_t> received, uint16_t transaction, uint8_t unit,
                        std::span<const uint8_t> request_pdu);
// RTU: bad CRC 129, another slave address 131.
Decoded DecodeRtuReply(std::span<const uint8_t> received, uint8_t slave,
                       std::span<const uint8_t> request_pdu);
// ASCII: no ':' first, a non-hex character, odd digits or no CR LF within the largest
// frame 130; bad LRC 129; more or fewer bytes than the reply PDU needs, or another slave 131.
Decoded DecodeAsciiReply(std::span<const uint8_t> received, uint8_t slave,
                         std::span<const uint8_t> request_pdu);

enum class FramingKind { kMbap, kRtu, kAscii };

// One framing as the I/O loop uses it.
struct Framing {
  FramingKind kind;
  std::size_t (*build)(uint16_t transaction, uint8_t slave, std::span<const uint8_t> pdu,
                       std::span<uint8_t> out);
  Decoded (*decode)(std::span<const uint8_t> received, uint16_t transaction, uint8_t slave,
                    std::span<const uint8_t> request_pdu);
  // Bytes of the frame that carries a PDU of `pdu_length` bytes.
  std::size_t (*frame_length)(std::size_t pdu_length);
};

extern const Framing kMbapFraming;
extern const Framing kRtuFraming;
extern const Framing kAsciiFraming;

}  // namespace mbus

#endif  // MBMASTER_MBUS_FRAME_H_
