// The protocol engine: owns every Modbus master channel of the process, hands out a
// Channel for each open and runs the block reads and writes with their retry.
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
#include <utility>
#include <vector>

#include "mbmaster/mbus_master.h"
#include "platform/wire_functions.h"

// The number a channel goes by (Channel::Handle, ModbusMainProtocol::ChannelAt): 0..254 the
// slot of a serial channel, 255..509 slot h - 255 of a TCP-kind channel, -1 no channel.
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

// One channel as an open hands it out: its kind (the table it sits in), its slot and its
// master. A copy names the same channel. Once the channel is closed, its slot emptied or
// given to another open, transfers on the copy answer NoChannel.
class Channel {
 public:
  enum class Kind { kNone, kSerial, kTcp };

  // No channel: what a failed open returns.
  Channel() = default;

  // The open that made it succeeded (or the slot it was looked up in held a channel). An
  // open inside ReadConcurrently's callbacks gives the channel while it still connects; if
  // the connect fails, the channel is closed as by CloseTcp.
  explicit operator bool() const { return master_ != nullptr; }
  ChannelHandle Handle() const;
  // Copies of one open's channel are equal.
  bool operator==(const Channel& other) const = default;

 private:
  friend class ModbusMainProtocol;
  Channel(Kind kind, int slot, std::shared_ptr<MbusMasterFunctions> master, int missing_result)
      : kind_(kind), slot_(slot), missing_result_(missing_result), master_(std::move(master)) {}

  Kind kind_ = Kind::kNone;
  int slot_ = -1;
  // What a transfer answers when there is no master: TransferFailed, HandleOutOfRange or
  // NoChannel.
  int missing_result_ = TransferFailed;
  std::shared_ptr<MbusMasterFunctions> master_;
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

  Channel OpenTcp(const std::string& host, int port);
  Channel OpenRtuOverTcp(const std::string& host, int port);
  // A TCP-kind channel when the port is a virtual one, a serial channel otherwise.
  Channel OpenRtu(const std::string& port_name, int baud_rate, int data_bits, int stop_bits,
                  int parity);
  Channel OpenAscii(const std::string& port_name, int baud_rate, int data_bits, int stop_bits,
                    int parity);
  // Closes the channel if it is TCP-kind and still in its slot.
  void CloseTcp(const Channel& channel);
  // As CloseTcp when the last OpenRtu found a virtual port, otherwise as CloseSerial.
  void CloseRtu(const Channel& channel);
  // Closes the channel if it is serial and still in its slot.
  void CloseSerial(const Channel& channel);
  void CloseAllTcp();

  // The channel in the slot that a handle names (0..254 serial, 255..509 TCP kind), and the
  // serial channel of slot `index` (0..254); outside those numbers, or on an empty slot, a
  // value whose transfers answer what the numbering makes of it.
  Channel ChannelAt(ChannelHandle h);
  Channel SerialChannelAt(int index);

  // Ends the channel's connection or port but keeps it in its slot, so that no open takes
  // the slot from its owner; transfers on it report ChannelNotOpen until the owner closes
  // and re-opens it. The "All" forms are safe from another thread during a transfer.
  void Disconnect(const Channel& channel);
  void DisconnectAllTcp();
  void DisconnectAll();
  // The channel is still in its slot and still open.
  bool IsChannelOpen(const Channel& channel);

  // Any thread: from now on every open fails and every transfer fails at once without I/O;
  // transfers and opens in progress end. For a process that is about to stop.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Transfers: a block of one register type, its function taken from the wire table. Start
  // references are 1-based; the engine reads them as signed 16-bit numbers for every
  // function the table says so of.
  // A read: bits for coils and discrete inputs, registers for the register tables; the
  // buffer's size is the count.
  struct ReadRequest {
    Channel channel;
    wire::RegisterType type = wire::kHoldingRegister;
    int slave = 0;
    int32_t start_ref = 0;
    std::span<int32_t> bits{};
    std::span<uint16_t> registers{};
  };
  int Read(const ReadRequest& request);
  // A write: a single write sends the one value (a coil on when it is not 0), a multiple
  // write all of them. TransferFailed without an attempt for a form no function sends.
  struct WriteRequest {
    Channel channel;
    wire::Form form{wire::kHoldingRegister, wire::kWriteSingle};
    int slave = 0;
    int32_t start_ref = 0;
    std::span<const uint16_t> values{};
  };
  int Write(const WriteRequest& request);

  // Runs the reads of many sources at once, each source on TCP-kind channels of its own, from
  // one poll loop, one read in flight per source; each read has the attempts and reply time-outs
  // that it has alone, and its result is the one it would have alone. The 10 ms pause after a
  // failed attempt is the loop's own timer rather than the Pause service, which would hold every
  // source up. `next` fills in a source's next read (false: the source has no more); `done` takes
  // each read's result as it ends, with the kit's result of its last attempt as
  // LastAttemptResult would give it, and may open and close channels. Nothing any source does
  // holds up the others: a TCP-kind open in `next` or `done` returns at once and connects in
  // the loop (its failure is written when the connect ends), a read on a channel that is still
  // connecting starts once it is open (or ends as a read on a closed channel does), and a
  // reply is taken in whatever pieces it comes, each judged against its own read's deadline
  // only. `connected` (when given) hears of each such open once its connect has ended, before
  // any read waiting for it goes on: the channel, open or closed, with LastOpenFailure()
  // telling why a closed one failed; it may open and close channels too. Connects that a
  // stop ends are not told. Returns when every source is done and every such connect has
  // ended, or soon after a stop.
  void ReadConcurrently(int sources, const std::function<bool(int source, ReadRequest&)>& next,
                        const std::function<void(int source, int result, int attempt_result)>& done,
                        const std::function<void(const Channel& channel)>& connected = {});

  // The kit's result code of the last attempt of the most recent transfer, which tells what
  // a failed transfer met (a time-out, an exception reply, a lost connection...);
  // kMbusSuccess when that transfer made no attempt (no channel, or a stop).
  int LastAttemptResult() const { return last_attempt_result_; }
  // Why the most recent open failed, as the kit tells it ("TCP/IP connection error:
  // Connection refused"); empty after an open that succeeded.
  const std::string& LastOpenFailure() const { return last_open_failure_; }

  // Opens that failed because the process had no file descriptor left
  // (kMbusFileDescriptorsExceeded), since the engine was made.
  int OpensShortOfDescriptors() const { return opens_short_of_descriptors_; }

  // Set by every OpenRtu; read by CloseRtu.
  std::atomic<bool> LastRtuIsVirtual = false;

 private:
  // Slots hold shared owners so that a close from another thread never frees a master
  // that a transfer is still using; the mutex guards only the slot tables.
  using Master = std::shared_ptr<MbusMasterFunctions>;
  using SlotTable = std::array<Master, kSlots>;
  using Request = std::function<int(MbusMasterFunctions&)>;

  // Every channel runs with this time-out; retrying is the transfers' job, not the kit's.
  static constexpr int kReplyTimeoutMs = 1000;

  // A TCP-kind open whose connect goes on in ReadConcurrently's loop; `target` as
  // ReportOpenResult names it.
  struct Connect {
    Channel channel;
    std::string target;
  };

  template <typename Kit>
  Channel OpenTcpKind(const std::string& host, int port);
  // Writes what an open came to and closes the channel of a failed one; the channel or none.
  Channel EndOpen(const Channel& channel, const std::string& target, const char* format,
                  int result);
  // A connect of the loop is over (its master no longer connecting): ended as an open. False
  // when its owner closed the channel meanwhile, which leaves nothing to end.
  bool EndConnect(const Connect& connect, int result);
  template <typename Kit>
  Channel OpenSerialKind(const std::string& port_name, int baud_rate, int data_bits, int stop_bits,
                         int parity);
  SlotTable& TableOf(Channel::Kind kind) {
    return kind == Channel::Kind::kTcp ? TcpChannels : SerialChannels;
  }
  // Puts the master into the first empty slot; -1 when every slot holds a channel.
  int ReserveSlot(SlotTable& table, const Master& master);
  // Empties the channel's slot if it still holds the channel's master, and closes it.
  void CloseChannel(const Channel& channel);
  // The channel's master while it is in its slot and open; otherwise none and the result
  // that the transfer answers.
  std::pair<Master, int> LookUp(const Channel& channel);
  // The attempts of one transfer of `function` on the channel, one after another.
  int Transfer(const Channel& channel, const wire::Function& function, const Request& request);
  // The start reference as the function's row says the engine reads it.
  static int EngineReference(const wire::Function& function, int32_t start_ref);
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
  std::string last_open_failure_;
  // Touched by the opening thread only.
  int opens_short_of_descriptors_ = 0;
  // While ReadConcurrently runs: the connects of its loop, where TCP-kind opens go. Touched
  // by the transferring thread only (which is the opening thread).
  std::vector<Connect>* loop_connects_ = nullptr;
};

#endif  // PROTOCOL_MODBUS_MAIN_PROTOCOL_H_
