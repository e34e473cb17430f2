// The protocol engine: owns every Modbus master channel of the process, hands out
// ChannelHandle values and runs the register and coil transfers with their retry.
#ifndef PROTOCOL_MODBUS_MAIN_PROTOCOL_H_
#define PROTOCOL_MODBUS_MAIN_PROTOCOL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "mbmaster/mbus_master.h"

// 0..254: SerialChannels slot; 255..509: TcpChannels slot h - 255; -1: failed open.
using ChannelHandle = int;

enum TransferResult : int {
  TransferSuccess = 0,
  TransferFailed = -1,
  HandleOutOfRange = -2,
  ChannelNotOpen = -3,
  NoChannel = -4,
};

// What the engine asks of the program it runs in.
struct EngineServices {
  // The device behind a serial port name that stands for one (the virtual COM map):
  // address receives at most 19 characters and a zero. None: every port is a real one.
  std::function<bool(const std::string& port_name, char (&address)[20], int& tcp_port)>
      FindVirtualCom;
  // The pause of `ms` milliseconds after a failed attempt. None: a plain sleep.
  std::function<void(int ms)> Pause;
};

class ModbusMainProtocol {
 public:
  static constexpr int kSlots = 255;
  static constexpr ChannelHandle kFirstTcpHandle = 255;
  static constexpr ChannelHandle kLastTcpHandle = 509;

  explicit ModbusMainProtocol(EngineServices services = {});
  ~ModbusMainProtocol();
  ModbusMainProtocol(const ModbusMainProtocol&) = delete;
  ModbusMainProtocol& operator=(const ModbusMainProtocol&) = delete;

  ChannelHandle OpenTcp(const std::string& host, int port);
  ChannelHandle OpenRtuOverTcp(const std::string& host, int port);
  ChannelHandle OpenRtu(const std::string& port_name, int baud_rate, int data_bits, int stop_bits,
                        int parity);
  ChannelHandle OpenAscii(const std::string& port_name, int baud_rate, int data_bits, int stop_bits,
                          int parity);
  void CloseTcp(ChannelHandle h);
  void CloseRtu(ChannelHandle h);
  void CloseSerial(int index);
  void CloseAllTcp();

  // Ends the connection or port of the channel that handle h names (0..254 serial, 255..509
  // TCP kind) but keeps the channel in its slot, so that every handle still names the slot
  // it was given for; transfers on it report ChannelNotOpen until the owner closes and
  // re-opens it. Safe from another thread during a transfer.
  void Disconnect(ChannelHandle h);
  void DisconnectAllTcp();
  // The slot that h names holds a channel that is still open.
  bool IsChannelOpen(ChannelHandle h);

  // Any thread: from now on every open fails and every transfer fails at once without I/O;
  // transfers and opens in progress end. For a process that is about to stop.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Transfers: handle variant and serial-index variant. The buffer's size is the count.
  // Start references are 1-based and signed 16-bit, except WriteSingleCoil's.
  int ReadCoils(ChannelHandle h, int slave, int16_t start_ref, std::span<int32_t> bits);
  int ReadDiscreteInputs(ChannelHandle h, int slave, int16_t start_ref, std::span<int32_t> bits);
  int ReadHoldingRegisters(ChannelHandle h, int slave, int16_t start_ref,
                           std::span<uint16_t> registers);
  int ReadInputRegisters(ChannelHandle h, int slave, int16_t start_ref,
                         std::span<uint16_t> registers);
  int WriteSingleCoil(ChannelHandle h, int slave, int32_t ref, int value);
  int WriteSingleRegister(ChannelHandle h, int slave, int16_t ref, int value);
  int WriteMultipleRegisters(ChannelHandle h, int slave, int16_t start_ref,
                             std::span<const uint16_t> registers);

  int ReadCoilsSerial(int index, int slave, int16_t start_ref, std::span<int32_t> bits);
  int ReadDiscreteInputsSerial(int index, int slave, int16_t start_ref, std::span<int32_t> bits);
  int ReadHoldingRegistersSerial(int index, int slave, int16_t start_ref,
                                 std::span<uint16_t> registers);
  int ReadInputRegistersSerial(int index, int slave, int16_t start_ref,
                               std::span<uint16_t> registers);
  int WriteSingleCoilSerial(int index, int slave, int32_t ref, int value);
  int WriteSingleRegisterSerial(int index, int slave, int16_t ref, int value);
  int WriteMultipleRegistersSerial(int index, int slave, int16_t start_ref,
                                   std::span<const uint16_t> registers);

  // The kit's result code of the last attempt of the most recent transfer, which tells what
  // a failed transfer met (a time-out, an exception reply, a lost connection...);
  // kMbusSuccess when that transfer made no attempt (no channel, or a stop).
  int LastAttemptResult() const { return last_attempt_result_; }

  // Set by every OpenRtu; read by CloseRtu, which the abort may call from another thread.
  std::atomic<bool> LastRtuIsVirtual = false;

 private:
  // Slots hold shared owners so that a close from another thread never frees a master
  // that a transfer is still using; the mutex guards only the slot tables.
  using Slot = std::shared_ptr<MbusMasterFunctions>;
  using SlotTable = std::array<Slot, kSlots>;
  using Request = std::function<int(MbusMasterFunctions&)>;

  // The channel a transfer runs on, or, when there is none, the transfer's result.
  struct Lookup {
    Slot channel;
    int result = TransferSuccess;
  };

  template <typename Master>
  ChannelHandle OpenTcpKind(const std::string& host, int port);
  template <typename Master>
  ChannelHandle OpenSerialKind(const std::string& port_name, int baud_rate, int data_bits,
                               int stop_bits, int parity);
  // Puts the master into the first empty slot; -1 when every slot holds a channel.
  int ReserveSlot(SlotTable& table, const Slot& master);
  // Empties the slot after a failed open, unless a close has emptied it meanwhile.
  void ReleaseSlot(SlotTable& table, int index, const Slot& master);
  void CloseSlot(SlotTable& table, int index);
  Lookup LookUpHandle(ChannelHandle h);
  Lookup LookUpSerialIndex(int index);
  Lookup LookUpSlot(SlotTable& table, int index);
  int Transfer(const Lookup& found, int attempts, const Request& request);
  // Standard error lines about failed opens: written when a channel's opens start to fail,
  // with the target and the system's cause, and when it opens again after failing.
  void ReportOpenResult(const std::string& target, const char* format, int result,
                        const MbusMasterFunctions& master);

  EngineServices services_;
  SlotTable TcpChannels;
  SlotTable SerialChannels;
  std::mutex slots_mutex_;
  std::atomic<bool> stopping_{false};
  // Touched by the transferring thread only.
  int last_attempt_result_ = kMbusSuccess;
  // Failed opens in a row per target ("host port N" or a port name). Touched by the
  // opening thread only.
  std::map<std::string, int> open_failures_;
};

#endif  // PROTOCOL_MODBUS_MAIN_PROTOCOL_H_
