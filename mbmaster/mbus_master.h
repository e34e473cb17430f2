// The Modbus master kit: one master object per channel, the functions of the wire table
// (platform/wire_functions.h), and the kit's result codes. Framing (MBAP, RTU, ASCII, RTU inside
// TCP) lives apart from the I/O in mbus_frame.h.
//
// Threading: one thread at a time runs transfers on a master. Close() may be called from
// any other thread while a transfer runs; that transfer then ends with a failure at once.
// The object itself must outlive every call on it (the engine holds it in a shared_ptr).
#ifndef MBMASTER_MBUS_MASTER_H_
#define MBMASTER_MBUS_MASTER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mbus {
struct Pdu;
}  // namespace mbus

// Kit result codes. Exception replies give kMbusException + the exception code.
enum MbusResult : int {
  kMbusSuccess = 0,
  kMbusIllegalArgument = 1,
  kMbusIllegalState = 2,
  kMbusNoDataTable = 4,
  kMbusIllegalSlaveAddress = 5,
  kMbusIoErrorClass = 64,
  kMbusIoError = 65,
  kMbusOpenError = 66,
  kMbusPortAlreadyOpen = 67,
  kMbusTcpConnectError = 68,
  kMbusConnectionClosed = 69,
  kMbusSocketLibError = 70,
  kMbusPortAlreadyBound = 71,
  kMbusListenFailed = 72,
  kMbusFileDescriptorsExceeded = 73,
  kMbusPortNoAccess = 74,
  kMbusPortNotAvailable = 75,
  kMbusBusProtocolErrorClass = 128,
  kMbusChecksumError = 129,
  kMbusInvalidFrame = 130,
  kMbusInvalidReply = 131,
  kMbusReplyTimeout = 132,
  kMbusSendTimeout = 133,
  kMbusInvalidMbapId = 134,
  kMbusException = 160,
};

// The kit's text for a result code; "Unknown error" for codes it does not know.
const char* MbusErrorText(int code);

class MbusMasterFunctions {
 public:
  virtual ~MbusMasterFunctions();
  MbusMasterFunctions(const MbusMasterFunctions&) = delete;
  MbusMasterFunctions& operator=(const MbusMasterFunctions&) = delete;

  // References are 1-based: reference r is protocol address r - 1.
  // Reads zero the buffer's first count elements before sending (when the arguments are
  // within limits); bits are 0 or 1, registers unsigned 16-bit.
  // Any function of the wire table by its code: a read into bits (coils, discrete inputs)
  // or registers, a write of `values` (a single write sends the one value, a coil on when
  // it is not 0). kMbusIllegalArgument for a code the table does not hold, a buffer of the
  // other kind, or arguments beyond the function's limits.
  int Read(int function, int slave, int start_ref, std::span<int32_t> bits);
  int Read(int function, int slave, int start_ref, std::span<uint16_t> registers);
  int Write(int function, int slave, int start_ref, std::span<const uint16_t> values);
  // The same by the functions' names.
  int ReadCoils(int slave, int start_ref, std::span<int32_t> bits);
  int ReadDiscreteInputs(int slave, int start_ref, std::span<int32_t> bits);
  int ReadHoldingRegisters(int slave, int start_ref, std::span<uint16_t> registers);
  int ReadInputRegisters(int slave, int start_ref, std::span<uint16_t> registers);
  int WriteSingleCoil(int slave, int ref, int value);
  int WriteSingleRegister(int slave, int ref, int value);
  int WriteMultipleRegisters(int slave, int start_ref, std::span<const uint16_t> registers);

  // A read in two halves, for a caller that keeps one request in flight on each of many
  // channels from one poll loop (TCP kinds; the others answer kMbusIllegalState to
  // StartRead). StartRead checks the arguments as the read does, zeroes the buffer and
  // sends the request; whenever AwaitedReply() says that input or a close has arrived, or
  // its deadline has passed, FinishRead takes the reply bytes waiting then, without waiting
  // for more: the kit code once the reply is whole and checked into the same buffer (or
  // has failed), nothing while it is incomplete and its deadline has not passed. Bytes
  // waiting when the deadline has passed are judged before a time-out is declared. One
  // attempt with one deadline, as a whole read is.
  int StartRead(int function, int slave, int start_ref, std::span<int32_t> bits);
  int StartRead(int function, int slave, int start_ref, std::span<uint16_t> registers);
  std::optional<int> FinishRead(std::span<int32_t> bits);
  std::optional<int> FinishRead(std::span<uint16_t> registers);
  struct ReplyWait {
    int fd = -1;       // readable when reply bytes have arrived; writable when a connect ends
    int wake_fd = -1;  // readable once Close() has been called
    std::chrono::steady_clock::time_point deadline;
  };
  // Between StartRead and the FinishRead that ends the read.
  virtual ReplyWait AwaitedReply() const { return {}; }

  // A TCP kind's open in progress (MbusTcpMasterProtocol::StartOpen); never for the others.
  virtual bool Connecting() const { return false; }
  // While Connecting(): what the connect waits for and until when.
  virtual ReplyWait AwaitedConnect() const { return {}; }
  // While Connecting(), whenever AwaitedConnect() says so: goes on with the open without
  // waiting. Its kit code once it is open or has failed; kMbusSuccess with Connecting()
  // still true while it connects (perhaps to the host's next address).
  virtual int ContinueOpen() { return kMbusIllegalState; }

  virtual bool IsOpen() const = 0;
  // Ends the connection or port. Safe from another thread during a transfer.
  virtual void Close() = 0;

  void SetTimeout(int ms);  // reply time-out, also the connect time-out for TCP kinds
  int Timeout() const;
  // The operating system's words for why the last open failed ("Connection refused",
  // "No such file or directory"), with what it concerned; empty after a successful open.
  const std::string& OpenFailureCause() const { return open_failure_cause_; }

 protected:
  MbusMasterFunctions();
  // Sends one request PDU to the slave and receives the reply PDU into reply (function
  // code first); returns a kit code. Implemented per framing.
  virtual int Transact(int slave, std::span<const uint8_t> request_pdu,
                       std::span<uint8_t> reply_pdu, std::size_t& reply_length) = 0;
  // Transact in its two halves, for the split read; kMbusIllegalState where there are none.
  // TakeReply takes the reply bytes waiting, as FinishRead does.
  virtual int SendRequest(int slave, std::span<const uint8_t> request_pdu);
  virtual std::optional<int> TakeReply(std::span<uint8_t> reply_pdu, std::size_t& reply_length);

  std::string open_failure_cause_;

 private:
  // One request and its checked reply; the kit code.
  int Exchange(int slave, const mbus::Pdu& request, mbus::Pdu& reply);
  template <typename T>
  int ReadInto(int function, int slave, int start_ref, std::span<T> values);
  template <typename T>
  int StartSplitRead(int function, int slave, int start_ref, std::span<T> values);
  template <typename T>
  std::optional<int> FinishSplitRead(std::span<T> values);

  // The request of the split read in flight.
  std::unique_ptr<mbus::Pdu> split_request_;

  int timeout_ms_ = 1000;
};

class MbusTcpMasterProtocol : public MbusMasterFunctions {
 public:
  MbusTcpMasterProtocol();
  ~MbusTcpMasterProtocol() override;
  int SetPort(int port);  // kMbusIllegalState while open
  // Dotted address or host name. A Close() from another thread ends a connect in progress.
  int OpenProtocol(const std::string& host);
  // The same open in two halves, for a caller that connects many channels from one poll
  // loop: StartOpen resolves the host (which may wait for a name server) and starts the
  // connect; kMbusSuccess when it is open at once or Connecting(), the open's failure
  // otherwise. The connect then goes on through ContinueOpen, within the same time-out.
  int StartOpen(const std::string& host);
  bool IsOpen() const override;
  void Close() override;
  ReplyWait AwaitedReply() const override;
  bool Connecting() const override;
  ReplyWait AwaitedConnect() const override;
  int ContinueOpen() override;

 protected:
  int Transact(int slave, std::span<const uint8_t> request_pdu, std::span<uint8_t> reply_pdu,
               std::size_t& reply_length) override;
  int SendRequest(int slave, std::span<const uint8_t> request_pdu) override;
  std::optional<int> TakeReply(std::span<uint8_t> reply_pdu, std::size_t& reply_length) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Modbus RTU frames (address, PDU, CRC-16) in place of the Modbus/TCP header.
class MbusRtuOverTcpMasterProtocol : public MbusTcpMasterProtocol {
 public:
  MbusRtuOverTcpMasterProtocol();  // default port 1100
};

class MbusSerialMasterProtocol : public MbusMasterFunctions {
 public:
  ~MbusSerialMasterProtocol() override;
  // Port name "COMn" or "\\.\COMn"; parity 0 none, 1 odd, 2 even.
  int OpenProtocol(const std::string& port_name, long baud_rate, int data_bits, int stop_bits,
                   int parity);
  bool IsOpen() const override;
  void Close() override;

 protected:
  MbusSerialMasterProtocol();
  virtual bool AcceptsDataBits(int data_bits) const = 0;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MbusRtuMasterProtocol : public MbusSerialMasterProtocol {
 protected:
  bool AcceptsDataBits(int data_bits) const override { return data_bits == 8; }
  int Transact(int slave, std::span<const uint8_t> request_pdu, std::span<uint8_t> reply_pdu,
               std::size_t& reply_length) override;
};

class MbusAsciiMasterProtocol : public MbusSerialMasterProtocol {
 protected:
  bool AcceptsDataBits(int data_bits) const override { return data_bits == 7 || data_bits == 8; }
  int Transact(int slave, std::span<const uint8_t> request_pdu, std::span<uint8_t> reply_pdu,
               std::size_t& reply_length) override;
};

#endif  // MBMASTER_MBUS_MASTER_H_
