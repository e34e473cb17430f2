// The request/reply core shared by every framing: building the request PDUs of the
// functions of the wire table (platform/wire_functions.h), telling from the first bytes
// received how long the reply PDU is, and checking a whole reply against its request. No
// I/O here.
#ifndef MBMASTER_MBUS_PDU_H_
#define MBMASTER_MBUS_PDU_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mbus {

// Largest PDU of the Modbus Application Protocol: function code and 252 data bytes.
inline constexpr std::size_t kMaxPduLength = 253;

inline constexpr uint8_t kExceptionBit = 0x80;

// A PDU held by value, function code first.
struct Pdu {
  std::array<uint8_t, kMaxPduLength> bytes{};
  std::size_t length = 0;
  std::span<const uint8_t> view() const { return std::span(bytes).first(length); }
};

// What the received bytes amount to so far.
struct Decoded {
  enum class Status {
    kNeedMore,  // no verdict until more bytes arrive
    kFrame,     // a whole reply: pdu, taking the first `used` bytes
    kStale,     // a whole frame that answers an earlier request: drop `used` bytes
    kError,     // the reply is bad: `code` is the kit code
  };
  Status status = Status::kNeedMore;
  int code = 0;
  std::size_t used = 0;
  Pdu pdu;

  static Decoded NeedMore() { return {}; }
  static Decoded Error(int code, std::size_t used);
};

// Requests. Arguments are protocol values (address = reference - 1, a single coil write's
// value 0xFF00 or 0, a multiple write's values registers); the caller has checked them
// against the function's limits.
Pdu ReadRequest(uint8_t function, uint16_t address, uint16_t quantity);
Pdu WriteSingleRequest(uint8_t function, uint16_t address, uint16_t value);
Pdu WriteMultipleRequest(uint8_t function, uint16_t address, std::span<const uint16_t> values);

// Length of the reply PDU that answers `request`, judged from its first bytes: kFrame with
// `used` = the whole PDU length once the function code (and for reads the byte count) is
// there, kError 131 when they cannot belong to a reply of this request. The byte count of a
// read reply must be exactly the one that the request's quantity gives.
Decoded ReplyPduExtent(std::span<const uint8_t> request, std::span<const uint8_t> received);

// Length of the PDU of a regular (not exception) reply to `request`, which an exception
// reply never exceeds.
std::size_t ReplyPduLength(std::span<const uint8_t> request);

// Checks a whole reply PDU against its request: 0, 160 + code for an exception reply,
// 131 for a wrong function, length, byte count or write echo. `broadcast` (slave 0) skips
// the echo check.
int CheckReplyPdu(std::span<const uint8_t> request, std::span<const uint8_t> reply, bool broadcast);

}  // namespace mbus

#endif  // MBMASTER_MBUS_PDU_H_
