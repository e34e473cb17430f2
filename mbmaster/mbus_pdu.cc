/*
 * Builds Modbus request PDUs with big-endian fields and checks replies against the request that
 * asked for them. A function counts as a read only when the wire table marks it kRead, and a read
 * reply's byte count comes from the quantity in the request. Any other function is handled as a
 * write whose regular reply is always 5 bytes. ReplyPduExtent sizes a reply from its first bytes
 * as they arrive, and CheckReplyPdu then checks the whole reply.
 */
#include "mbmaster/mbus_pdu.h"

#include <algorithm>

#include "mbmaster/mbus_master.h"
#include "platform/wire_functions.h"

namespace mbus {
namespace {

// Writes the high byte first and advances length by two, so the caller must keep length + 2 within
// kMaxPduLength.
void Put16(Pdu& pdu, uint16_t value) {
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(value >> 8);
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(value & 0xFF);
}

uint16_t Get16(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The table's row of a read function; nullptr for any other.
const wire::Function* ReadFunction(uint8_t function) {
  const wire::Function* row = wire::FindFunction(function);
  return row != nullptr && row->form.access == wire::kRead ? row : nullptr;
}

// Data bytes that a read reply must carry for the request's quantity.
std::size_t ExpectedByteCount(const wire::Function& read, std::span<const uint8_t> request) {
  // The quantity sits in request bytes 3 and 4, after the function code and address, so the
  // request must hold at least 5 bytes.
  const std::size_t quantity = Get16(request, 3);
  // For example, 10 coils pack into (10 + 7) / 8 = 2 bytes, while 10 registers take 20.
  return wire::CarriesBits(read.form.type) ? (quantity + 7) / 8 : 2 * quantity;
}

}  // namespace

Decoded Decoded::Error(int error_code, std::size_t bytes_used) {
  Decoded decoded;
  decoded.status = Status::kError;
  decoded.code = error_code;
  decoded.used = bytes_used;
  return decoded;
}

Pdu ReadRequest(uint8_t function, uint16_t address, uint16_t quantity) {
  Pdu pdu;
  pdu.bytes[pdu.length++] = function;
  Put16(pdu, address);
  Put16(pdu, quantity);
  return pdu;
}

Pdu WriteSingleRequest(uint8_t function, uint16_t address, uint16_t value) {
  // A single write's PDU has a read's layout, with the value where the quantity would be.
  return ReadRequest(function, address, value);
}

Pdu WriteMultipleRequest(uint8_t function, uint16_t address, std::span<const uint16_t> values) {
  Pdu pdu = ReadRequest(function, address, static_cast<uint16_t>(values.size()));
  // Byte count is two per register, e.g. 3 values give 6.
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(2 * values.size());
  for (uint16_t value : values) Put16(pdu, value);
  return pdu;
}

Decoded ReplyPduExtent(std::span<const uint8_t> request, std::span<const uint8_t> received) {
  if (received.empty()) return Decoded::NeedMore();
  const uint8_t function = request[0];
  Decoded extent;
  extent.status = Decoded::Status::kFrame;
  // An exception reply is 2 bytes for any function, so it is sized before the function code is
  // checked.
  if (received[0] == (function | kExceptionBit)) {
    extent.used = 2;  // function code and exception code
    return extent;
  }
  if (received[0] != function) return Decoded::Error(kMbusInvalidReply, received.size());
  if (const wire::Function* read = ReadFunction(function)) {
    // The verdict for a read waits for its byte count in the second byte.
    if (received.size() < 2) return Decoded::NeedMore();
    if (received[1] != ExpectedByteCount(*read, request)) {
      return Decoded::Error(kMbusInvalidReply, received.size());
    }
  }
  extent.used = ReplyPduLength(request);
  return extent;
}

std::size_t ReplyPduLength(std::span<const uint8_t> request) {
  if (const wire::Function* read = ReadFunction(request[0])) {
    return 2 + ExpectedByteCount(*read, request);
  }
  return 5;  // write replies: function code, address and value or quantity
}

int CheckReplyPdu(std::span<const uint8_t> request, std::span<const uint8_t> reply,
                  bool broadcast) {
  const uint8_t function = request[0];
  if (reply.size() == 2 && reply[0] == (function | kExceptionBit)) {
    // For example, exception code 2 gives kMbusException + 2.
    return kMbusException + reply[1];
  }
  if (reply.empty() || reply[0] != function) return kMbusInvalidReply;
  if (const wire::Function* read = ReadFunction(function)) {
    const std::size_t byte_count = ExpectedByteCount(*read, request);
    return (reply.size() == 2 + byte_count && reply[1] == byte_count) ? kMbusSuccess
                                                                      : kMbusInvalidReply;
  }
  if (reply.size() != 5) return kMbusInvalidReply;
  // No echo is compared for a broadcast, only the function code and length.
  if (broadcast) return kMbusSuccess;
  // A single write echoes the whole request; a multiple write its address and quantity.
  return std::equal(reply.begin() + 1, reply.end(), request.begin() + 1) ? kMbusSuccess
                                                                         : kMbusInvalidReply;
}

}  // namespace mbus
