#include "mbmaster/mbus_pdu.h"

#include <algorithm>

#include "mbmaster/mbus_master.h"

namespace mbus {
namespace {

void Put16(Pdu& pdu, uint16_t value) {
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(value >> 8);
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(value & 0xFF);
}

uint16_t Get16(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool IsBitRead(uint8_t function) {
  return function == kReadCoils || function == kReadDiscreteInputs;
}

bool IsRegisterRead(uint8_t function) {
  return function == kReadHoldingRegisters || function == kReadInputRegisters;
}

// Data bytes that a read reply must carry for the request's quantity.
std::size_t ExpectedByteCount(std::span<const uint8_t> request) {
  const std::size_t quantity = Get16(request, 3);
  return IsBitRead(request[0]) ? (quantity + 7) / 8 : 2 * quantity;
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
  return ReadRequest(function, address, value);
}

Pdu WriteMultipleRegistersRequest(uint16_t address, std::span<const uint16_t> registers) {
  Pdu pdu = ReadRequest(kWriteMultipleRegisters, address, static_cast<uint16_t>(registers.size()));
  pdu.bytes[pdu.length++] = static_cast<uint8_t>(2 * registers.size());
  for (uint16_t value : registers) Put16(pdu, value);
  return pdu;
}

Decoded ReplyPduExtent(std::span<const uint8_t> request, std::span<const uint8_t> received) {
  if (received.empty()) return Decoded::NeedMore();
  const uint8_t function = request[0];
  Decoded extent;
  extent.status = Decoded::Status::kFrame;
  if (received[0] == (function | kExceptionBit)) {
    extent.used = 2;  // function code and exception code
    return extent;
  }
  if (received[0] != function) return Decoded::Error(kMbusInvalidReply, received.size());
  if (IsBitRead(function) || IsRegisterRead(function)) {
    if (received.size() < 2) return Decoded::NeedMore();
    if (received[1] != ExpectedByteCount(request)) {
      return Decoded::Error(kMbusInvalidReply, received.size());
    }
  }
  extent.used = ReplyPduLength(request);
  return extent;
}

std::size_t ReplyPduLength(std::span<const uint8_t> request) {
  const uint8_t function = request[0];
  if (IsBitRead(function) || IsRegisterRead(function)) return 2 + ExpectedByteCount(request);
  return 5;  // write replies: function code, address and value or quantity
}

int CheckReplyPdu(std::span<const uint8_t> request, std::span<const uint8_t> reply,
                  bool broadcast) {
  const uint8_t function = request[0];
  if (reply.size() == 2 && reply[0] == (function | kExceptionBit)) {
    return kMbusException + reply[1];
  }
  if (reply.empty() || reply[0] != function) return kMbusInvalidReply;
  if (IsBitRead(function) || IsRegisterRead(function)) {
    const std::size_t byte_count = ExpectedByteCount(request);
    return (reply.size() == 2 + byte_count && reply[1] == byte_count) ? kMbusSuccess
                                                                      : kMbusInvalidReply;
  }
  if (reply.size() != 5) return kMbusInvalidReply;
  if (broadcast) return kMbusSuccess;
  // Function 5 and 6 echo the whole request; function 16 echoes address and quantity.
  return std::equal(reply.begin() + 1, reply.end(), request.begin() + 1) ? kMbusSuccess
                                                                         : kMbusInvalidReply;
}

}  // namespace mbus
