// The driver instance: start-up, scan cycle, output phases and abort over one protocol
// engine. The plug-in's exports drive the one process-wide instance; tests make their own.
#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "config/function_kind.h"
#include "driver/config_source.h"
#include "driver/dead_device_backoff.h"
#include "driver/device_health.h"
#include "driver/options.h"
#include "driver/point_database.h"
#include "driver/runtime.h"
#include "driver/transfer_statistics.h"
#include "protocol/modbus_main_protocol.h"

namespace driver {

inline constexpr int kMaxTcpAddresses = 255;
// Longest device address text the channel opener takes.
inline constexpr std::size_t kMaxAddressLength = 19;
inline constexpr int kEventQueueEntries = 1000;

// What a phase of the cycle reports to the communication state.
enum class Outcome { kNothingToDo, kSuccess, kFailure };

class ModbusDriver {
 public:
  // `points` and `clock` are the process's database and clock unless a test hands in its
  // own.
  ModbusDriver(ModbusMainProtocol& engine, const DriverOptions& options,
               PointDatabase& points = VomrelPoints(), Clock& clock = MonotonicClock());
  ModbusDriver(const ModbusDriver&) = delete;
  ModbusDriver& operator=(const ModbusDriver&) = delete;

  // The body of PPMain: -1 when the configuration cannot be used, 0 after termination.
  int Main(const char* config_name);
  // The body of AbortProc; safe from another thread while Main runs.
  int Abort();
  // The body of StopProc, which the host calls from another thread once termination is
  // requested: Main returns soon after, whatever the devices do. Transfers not yet begun
  // fail at once without I/O, a transfer in progress ends, pauses are cut short.
  void Stop();
  bool Stopping() const { return engine_.Stopping(); }
  // What the host's start and stop lines tell; safe from another thread while Main runs.
  // Commands and devices are -1 until the configuration is read.
  struct RunFacts {
    int commands = -1;
    int devices = -1;
    uint64_t scans = 0;  // whole scans, a scan broken off by a stop not counted
  };
  RunFacts Facts() const {
    return {configured_commands_.load(), configured_devices_.load(), scans_done_.load()};
  }

  // Start-up steps 2 to 4: reads the configuration into settings and runtime table and
  // posts what it cannot use. False when the driver cannot run on it.
  bool Configure(const char* config_name);
  void OpenChannels();
  void ClaimPoints();
  void PrepareTextSlots();
  // One cycle, steps 1 to 8; the loop adds the termination check and the 50 ms pause.
  void RunCycle();

  const DriverSettings& Settings() const { return settings_; }
  const RuntimeCommandTable& Commands() const { return commands_; }
  const TextWriteSlots& TextSlots() const { return text_slots_; }
  int HighestTextIndex() const { return highest_text_index_; }
  int CommunicationState() const { return communication_state_; }
  const std::array<std::string, kMaxTcpAddresses>& TcpAddressList() const { return tcp_addresses_; }
  const Channel& TcpChannel(int index) const {
    return tcp_channels_[static_cast<std::size_t>(index)];
  }

 private:
  bool IsSerial() const { return IsSerialProtocol(settings_.Protocol); }

  // Channels.
  // OpenChannels, with the open-file limit raised for the Modbus TCP devices first; says
  // how many devices could not be opened for want of file descriptors.
  void OpenChannelsWithinFileLimit();
  Channel OpenSerialChannel();
  // Opens the channel to the address at `index` of the address list in place of the one it
  // has; TcpOpenEnded follows once the open has ended.
  void OpenTcpChannel(int index);
  // The open of the channel to the address at `index` has ended, open or failed.
  void TcpOpenEnded(int index);
  // The entry's channel; none for a Modbus TCP entry whose address found no place.
  const Channel& ChannelOf(int entry) const;
  // The Modbus TCP host and port of an address as devices name their link.
  std::string TcpLink(const std::string& address) const;
  // The device the entry's transfers are for, from its channel and slave address.
  DeviceIdentity IdentityOf(int entry) const;
  std::string DeviceText(int entry) const { return DeviceOf(entry).Text(); }
  void ReopenAfterFailedRead(int entry);
  // A write on a channel that is not open (never opened, connection lost, aborted) opens
  // it again first, as a failed read does, so that a device only written to reconnects.
  void ReopenLostChannel(int entry);
  void ReopenChannel(int entry);

  // Gives each entry in use its device, in entry order: both read phases list the devices,
  // and tell their changes, in the order of the configuration.
  void AssignStatisticsDevices();
  // Runs one transfer of the entry and counts it in its device's statistics.
  template <typename Transfer>
  int Counted(int entry, Transfer transfer) {
    const uint32_t start_us = clock_.TickCountUs();
    const int result = transfer();
    CountTransfer(entry, result, engine_.LastAttemptResult(), clock_.TickCountUs() - start_us);
    return result;
  }
  void CountTransfer(int entry, int result, int attempt_result, uint32_t round_trip_us);
  // What a failed transfer of the entry met, for operators: the kit's cause, and for a
  // channel that could not be opened the system's reason.
  std::string FailureCause(int entry, const TransferFailure& failure) const;
  // One message for each device that stopped answering or answers again in this cycle.
  void TellDeviceChanges();
  // A Modbus TCP command whose device has no channel: a request that failed unsent.
  void CountNoChannel(int entry) { CountTransfer(entry, NoChannel, kMbusSuccess, 0); }
  // The statistics of the devices that changed in this scan, to the database.
  void PublishStatistics();

  // Reads.
  Outcome ReadPhase();
  // The read phase with every device at once; sets the flags as the sequential phase does.
  void ReadDevicesAtOnce(bool& any_read, bool& any_success);
  // The device of an entry in use, as the configuration assigned it.
  const DeviceIdentity& DeviceOf(int entry) const {
    return statistics_.Identity(statistics_.DeviceOfEntry(entry));
  }
  // The entry's read, counted, ended and stored; true on success.
  bool ReadOne(int entry);
  // The engine's request for the entry's read into the areas given; false when the read
  // fails without a transfer.
  bool PrepareRead(int entry, std::span<int32_t> bits, std::span<uint16_t> registers,
                   ModbusMainProtocol::ReadRequest& request) const;
  // A read that fails without a transfer (PrepareRead refused it): counted when its device
  // has no channel.
  void CountRefusedRead(int entry);
  // What a read's result does to the device: back-off's count and, after a failure, the
  // re-open. Whether it answered; none when a stop broke it off, which stores nothing.
  std::optional<bool> ReadEnded(int entry, int result);
  // What a read's result does to the points: the values read and the fail point's 0.0, or
  // the failed bits and the fail point's 1.0.
  void StoreRead(int entry, bool answered, std::span<const int32_t> bits,
                 std::span<const uint16_t> registers);
  void StoreRegisters(const RuntimeCommand& command, ValueKind kind,
                      std::span<const uint16_t> registers);
  void MarkFailed(const RuntimeCommand& command);
  void UpdateCommunicationState(Outcome outcome);
  void Pace(uint32_t t1);
  // WaitMilliseconds in short steps that end early once a stop is requested.
  void Pause(uint32_t ms);

  // Output phases.
  Outcome WriteRequestPhase();
  void TextWritePhase();
  void AlarmEventPhase();
  // The first entry, in index order, whose write command covers the point; -1 when none.
  int WriteCommandOf(int point) const;
  // Sends the command that serves a write request for `point` and tells how it went: on
  // the point's failed bit, in a message when it was not delivered, and to the database.
  // A request whose device did not answer waits to be sent `again` once it answers. The
  // transfer's result; none when the value was refused unsent.
  std::optional<int> ServeWriteRequest(int entry, int point, bool again);
  void WriteRequestFailed(int entry, int point, const std::string& what);
  // One write of the entry's channel and slave in the wire form given, counted.
  int WriteBlock(int entry, wire::Form form, int32_t start_ref, std::span<const uint16_t> values);
  // The command's write from its start register, ended as WriteDone ends it.
  int WriteCommand(int entry, wire::Form form, std::span<const uint16_t> values);
  // A Modbus TCP command without a channel that a re-open does not give one: fail point
  // 1.0; true then.
  bool TcpChannelMissing(int entry);
  // A write's result on the command's fail point (Modbus TCP) and, after a failure on a
  // lost channel, the re-open.
  void WriteDone(int entry, int result);
  void AlarmStatusWrite(int entry);

  // A system message through the driver's database.
  void Post(const std::string& text) { points_.PostSystemMessage(text.c_str()); }

  ModbusMainProtocol& engine_;
  const DriverOptions options_;
  PointDatabase& points_;
  Clock& clock_;

  DriverSettings settings_;
  RuntimeCommandTable commands_;
  TextWriteSlots text_slots_;
  int highest_text_index_ = 0;

  // Serial protocols: the one channel.
  Channel serial_channel_;
  // The protocol as the abort entry sees it; set once the configuration is read.
  std::atomic<int> abort_protocol_{kProtocolTcp};
  std::atomic<int> configured_commands_{-1};
  std::atomic<int> configured_devices_{-1};
  std::atomic<uint64_t> scans_done_{0};
  std::array<std::string, kMaxTcpAddresses> tcp_addresses_;
  std::array<Channel, kMaxTcpAddresses> tcp_channels_{};
  // Per address: its channel was not open when the open now going on or last ended began.
  std::array<bool, kMaxTcpAddresses> reopening_closed_{};
  // Index of each entry's address in the address list; -1 when it found no place.
  std::array<int, kRuntimeEntries> tcp_index_{};

  int communication_state_ = 1;
  // Whether the global fail point was written in this run: a Modbus TCP run's first success
  // clears what an earlier run may have left.
  bool global_fail_point_written_ = false;
  // Cycles since start-up, the first being 1; and per Modbus TCP address the cycle in which
  // a connect to it last failed.
  uint64_t cycle_number_ = 0;
  std::array<uint64_t, kMaxTcpAddresses> failed_connect_cycle_{};
  DeadDeviceBackoff backoff_;
  uint32_t pacing_reference_ = 0;  // ms tick at which the current period began
  int event_read_position_ = 0;

  TransferStatistics statistics_;
  DeviceHealth health_;
  // The cause of the last failed transfer, as FailureCause tells it, and its kind.
  std::string last_failure_cause_;
  FailureKind last_failure_kind_ = FailureKind::kError;
  // Write requests that their device did not take because it did not answer (no
  // connection, a time-out, a lost link), by point: each is sent again, with the point's
  // latest value, in the first cycle after its device answers, or every
  // kResendProbeCycles cycles for a device that gives no other sign, for kResendForMs.
  struct WaitingWrite {
    int entry = 0;
    uint32_t failed_ms = 0;    // tick of the failure that made it wait
    uint64_t tried_cycle = 0;  // the cycle it was last sent in
  };
  static constexpr uint32_t kResendForMs = 300000;
  static constexpr uint64_t kResendProbeCycles = 10;
  std::map<int, WaitingWrite> waiting_writes_;
  // Why each channel's last open failed: Modbus TCP by address index, a serial line at
  // kMaxTcpAddresses.
  std::array<std::string, kMaxTcpAddresses + 1> open_failures_{};

  // Read result area, sized for the largest read one transfer allows.
  std::array<int32_t, kMaxBitsPerRead> bit_area_{};
  std::array<uint16_t, kMaxRegistersPerRead> register_area_{};
  // A read's values as the points receive them, handed to the database in one call.
  std::array<float, kMaxBitsPerRead> value_area_{};
};

}  // namespace driver

#endif  // DRIVER_DRIVER_H_
