/*
 * Implements the framing-independent half of the master. It checks arguments against the wire
 * function table, builds request PDUs, runs one exchange through the subclass's Transact, checks
 * the reply with CheckReplyPdu and decodes the values. Read and Write both end in Exchange. The
 * split read keeps its request in split_request_ between StartRead, which sends it through
 * SendRequest, and FinishRead, which takes reply bytes through TakeReply; the base class answers
 * both halves with kMbusIllegalState. The named functions call Read or Write with codes 1 to 6 and
 * 16. MbusErrorText maps each kit code to its text.
 */
#include "mbmaster/mbus_master.h"

#include <algorithm>

#include "mbmaster/mbus_pdu.h"
#include "platform/wire_functions.h"

namespace {

constexpr int kMaxSlave = 255;

// References are 1-based: reference r is protocol address r - 1.
bool ValidReference(int ref) {
  // References 1 to 65536 cover protocol addresses 0 to 65535; reference 65536 becomes address
  // 0xFFFF.
  return ref >= 1 && ref <= 65536;
}

uint16_t AddressOf(int ref) {
  return static_cast<uint16_t>(ref - 1);
}

// The table's row of a read into T (bits: coils and discrete inputs, registers otherwise);
// nullptr for any other function.
template <typename T>
const wire::Function* ReadFunction(int function) {
  const wire::Function* row = wire::FindFunction(function);
  // Bit reads fill int32_t buffers and register reads uint16_t ones, so a buffer of the wrong kind
  // gets nullptr and the read is refused.
  const bool bits = sizeof(T) != sizeof(uint16_t);
  return row != nullptr && row->form.access == wire::kRead &&
                 wire::CarriesBits(row->form.type) == bits
             ? row
             : nullptr;
}

// The arguments of a transfer are within the limits that the channel checks before sending;
// only a write may go to every slave (0, a broadcast).
bool ArgumentsValid(const wire::Function& function, int slave, int start_ref, std::size_t count) {
  // A read must name one slave, since a broadcast (0) brings back no values.
  const int lowest_slave = function.form.access == wire::kRead ? 1 : 0;
  return slave >= lowest_slave && slave <= kMaxSlave && count >= 1 &&
         count <= static_cast<std::size_t>(function.max_quantity) && ValidReference(start_ref);
}

mbus::Pdu ReadRequestFor(uint8_t function, int start_ref, std::size_t count) {
  return mbus::ReadRequest(function, AddressOf(start_ref), static_cast<uint16_t>(count));
}

// The values of a checked read reply.
template <typename T>
void DecodeRead(const mbus::Pdu& reply, std::span<T> values) {
  // subspan(2) skips the function code and byte count; the reply was checked against the request,
  // so the data holds every value asked for.
  const auto data = reply.view().subspan(2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if constexpr (sizeof(T) == sizeof(uint16_t)) {
      // Registers come high byte first: bytes 0x12 0x34 give 0x1234.
      values[i] = static_cast<T>((data[2 * i] << 8) | data[2 * i + 1]);
    } else {
      // The bits of each data byte fill the buffer from its least significant bit on.
      values[i] = static_cast<T>((data[i / 8] >> (i % 8)) & 1);
    }
  }
}

}  // namespace

const char* MbusErrorText(int code) {
  switch (code) {
    case kMbusSuccess:
      return "Operation was successful";
    case kMbusIllegalArgument:
      return "Illegal argument error";
    case kMbusIllegalState:
      return "Illegal state error";
    case kMbusNoDataTable:
      return "No data table configured";
    case kMbusIllegalSlaveAddress:
      return "Slave address 0 is illegal in this context";
    case kMbusIoErrorClass:
      return "I/O error class";
    case kMbusIoError:
      return "I/O error";
    case kMbusOpenError:
      return "Port or socket open error";
    case kMbusPortAlreadyOpen:
      return "Serial port already open";
    case kMbusTcpConnectError:
      return "TCP/IP connection error";
    case kMbusConnectionClosed:
      return "TCP/IP connection was closed by remote peer";
    case kMbusSocketLibError:
      return "Socket library error";
    case kMbusPortAlreadyBound:
      return "TCP Port alread bound";
    case kMbusListenFailed:
      return "Listen failed";
    case kMbusFileDescriptorsExceeded:
      return "File descriptors exceeded";
    case kMbusPortNoAccess:
      return "No permission to access serial or TCP port";
    case kMbusPortNotAvailable:
      return "TCP Port not available";
    case kMbusBusProtocolErrorClass:
      return "Fieldbus protocol error class";
    case kMbusChecksumError:
      return "Checksum error";
    case kMbusInvalidFrame:
      return "Invalid frame error";
    case kMbusInvalidReply:
      return "Invalid reply error";
    case kMbusReplyTimeout:
      return "Reply time-out";
    case kMbusSendTimeout:
      return "Send time-out";
    case kMbusInvalidMbapId:
      return "Invalid MPAB indentifer";
    case kMbusException:
      return "Modbus exception response";
    // Exception replies are offset from kMbusException, so exception 2 arrives as 162; codes
    // without a case here give "Unknown error".
    case kMbusException + 1:
      return "Illegal Function exception response";
    case kMbusException + 2:
      return "Illegal Data Address exception response";
    case kMbusException + 3:
      return "Illegal Data Value exception response";
    case kMbusException + 4:
      return "Slave Device Failure exception response";
    case kMbusException + 10:
      return "Gateway Path Unavailable exception response";
    case kMbusException + 11:
      return "Gateway Target Device Failed exception response";
    default:
      return "Unknown error";
  }
}

MbusMasterFunctions::MbusMasterFunctions() = default;
MbusMasterFunctions::~MbusMasterFunctions() = default;

void MbusMasterFunctions::SetTimeout(int ms) {
  timeout_ms_ = ms;
}
int MbusMasterFunctions::Timeout() const {
  return timeout_ms_;
}

int MbusMasterFunctions::Exchange(int slave, const mbus::Pdu& request, mbus::Pdu& reply) {
  std::size_t reply_length = 0;
  const int result = Transact(slave, request.view(), reply.bytes, reply_length);
  // The reply length is kept only on success, so a failed exchange leaves an empty reply.
  reply.length = result == kMbusSuccess ? reply_length : 0;
  if (result != kMbusSuccess) return result;
  // A serial broadcast has no reply to check.
  if (slave == 0 && reply_length == 0) return kMbusSuccess;
  // For slave 0 the check is told that the request was a broadcast.
  return mbus::CheckReplyPdu(request.view(), reply.view(), slave == 0);
}

template <typename T>
int MbusMasterFunctions::ReadInto(int function, int slave, int start_ref, std::span<T> values) {
  const wire::Function* read = ReadFunction<T>(function);
  if (read == nullptr || !ArgumentsValid(*read, slave, start_ref, values.size())) {
    return kMbusIllegalArgument;
  }
  // Zeroing comes before the exchange, so a failed read leaves zeros, not old values.
  std::fill(values.begin(), values.end(), T{0});
  mbus::Pdu reply;
  const int result = Exchange(slave, ReadRequestFor(read->code, start_ref, values.size()), reply);
  if (result != kMbusSuccess) return result;
  DecodeRead(reply, values);
  return kMbusSuccess;
}

int MbusMasterFunctions::Read(int function, int slave, int start_ref, std::span<int32_t> bits) {
  return ReadInto(function, slave, start_ref, bits);
}

int MbusMasterFunctions::Read(int function, int slave, int start_ref,
                              std::span<uint16_t> registers) {
  return ReadInto(function, slave, start_ref, registers);
}

int MbusMasterFunctions::Write(int function, int slave, int start_ref,
                               std::span<const uint16_t> values) {
  const wire::Function* write = wire::FindFunction(function);
  // Read functions are refused here.
  if (write == nullptr || write->form.access == wire::kRead ||
      !ArgumentsValid(*write, slave, start_ref, values.size())) {
    return kMbusIllegalArgument;
  }
  mbus::Pdu request;
  // A multiple write sends every value; a single write sends only values[0], which exists because
  // ArgumentsValid requires a count of at least 1.
  if (write->form.access == wire::kWriteMultiple) {
    request = mbus::WriteMultipleRequest(write->code, AddressOf(start_ref), values);
  } else {
    const bool coil = write->form.type == wire::kCoil;
    // Example: WriteSingleCoil with value 7 passes 1 here, which is sent as 0xFF00.
    const uint16_t value = coil ? (values[0] != 0 ? 0xFF00 : 0x0000) : values[0];
    request = mbus::WriteSingleRequest(write->code, AddressOf(start_ref), value);
  }
  mbus::Pdu reply;
  return Exchange(slave, request, reply);
}

int MbusMasterFunctions::SendRequest(int, std::span<const uint8_t>) {
  return kMbusIllegalState;
}

std::optional<int> MbusMasterFunctions::TakeReply(std::span<uint8_t>, std::size_t& reply_length) {
  // The base TakeReply also reports an empty reply.
  reply_length = 0;
  return kMbusIllegalState;
}

template <typename T>
int MbusMasterFunctions::StartSplitRead(int function, int slave, int start_ref,
                                        std::span<T> values) {
  const wire::Function* read = ReadFunction<T>(function);
  if (read == nullptr || !ArgumentsValid(*read, slave, start_ref, values.size())) {
    return kMbusIllegalArgument;
  }
  std::fill(values.begin(), values.end(), T{0});
  // The request is allocated once and reused for later split reads.
  if (!split_request_) split_request_ = std::make_unique<mbus::Pdu>();
  *split_request_ = ReadRequestFor(read->code, start_ref, values.size());
  // The request is kept in the member so that FinishRead can check the reply against it after this
  // call returns.
  return SendRequest(slave, split_request_->view());
}

template <typename T>
std::optional<int> MbusMasterFunctions::FinishSplitRead(std::span<T> values) {
  // A length of 0 means no split read is in flight; it is set back to 0 once a reply is decided,
  // so a second FinishRead gets kMbusIllegalState.
  if (!split_request_ || split_request_->length == 0) return kMbusIllegalState;
  mbus::Pdu reply;
  std::optional<int> result = TakeReply(reply.bytes, reply.length);
  // While the reply is incomplete the request is kept for the next FinishRead.
  if (!result) return std::nullopt;
  if (*result == kMbusSuccess) {
    // Reads never go to slave 0, so the check is never told of a broadcast.
    result = mbus::CheckReplyPdu(split_request_->view(), reply.view(), false);
  }
  split_request_->length = 0;
  if (*result != kMbusSuccess) return result;
  DecodeRead(reply, values);
  return kMbusSuccess;
}

int MbusMasterFunctions::StartRead(int function, int slave, int start_ref,
                                   std::span<int32_t> bits) {
  return StartSplitRead(function, slave, start_ref, bits);
}

int MbusMasterFunctions::StartRead(int function, int slave, int start_ref,
                                   std::span<uint16_t> registers) {
  return StartSplitRead(function, slave, start_ref, registers);
}

std::optional<int> MbusMasterFunctions::FinishRead(std::span<int32_t> bits) {
  return FinishSplitRead(bits);
}

std::optional<int> MbusMasterFunctions::FinishRead(std::span<uint16_t> registers) {
  return FinishSplitRead(registers);
}

int MbusMasterFunctions::ReadCoils(int slave, int start_ref, std::span<int32_t> bits) {
  return Read(1, slave, start_ref, bits);
}

int MbusMasterFunctions::ReadDiscreteInputs(int slave, int start_ref, std::span<int32_t> bits) {
  return Read(2, slave, start_ref, bits);
}

int MbusMasterFunctions::ReadHoldingRegisters(int slave, int start_ref,
                                              std::span<uint16_t> registers) {
  return Read(3, slave, start_ref, registers);
}

int MbusMasterFunctions::ReadInputRegisters(int slave, int start_ref,
                                            std::span<uint16_t> registers) {
  return Read(4, slave, start_ref, registers);
}

int MbusMasterFunctions::WriteSingleCoil(int slave, int ref, int value) {
  const uint16_t on = value != 0 ? 1 : 0;
  return Write(5, slave, ref, std::span(&on, 1));
}

int MbusMasterFunctions::WriteSingleRegister(int slave, int ref, int value) {
  // Only the low 16 bits are sent: 70000 becomes 4464.
  const auto word = static_cast<uint16_t>(value & 0xFFFF);
  return Write(6, slave, ref, std::span(&word, 1));
}

int MbusMasterFunctions::WriteMultipleRegisters(int slave, int start_ref,
                                                std::span<const uint16_t> registers) {
  return Write(16, slave, start_ref, registers);
}
