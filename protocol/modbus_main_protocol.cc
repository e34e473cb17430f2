/*
 * Keeps Modbus channels in two slot tables, one serial and one TCP, guarded by slots_mutex_. A
 * Channel names a slot and holds the master that was put in it. Each open makes a kit master,
 * reserves a slot, opens the master and reports through EndOpen, which frees the slot on failure.
 * Inside the concurrent reads, a TCP connect is queued on loop_connects_ instead of being awaited.
 * Read and Write take their row from the wire table and run it through Transfer, which looks the
 * channel up again and retries with pauses. Stop raises the flag that each loop checks and closes
 * every master.
 */
#include "protocol/modbus_main_protocol.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/ticks.h"
#include "protocol/transfer_retry.h"

namespace {

constexpr const char* kNoFreeSlot = "All 255 channel slots are in use";
constexpr const char* kTcpOpenFailure = "Error opening TCP protocol";

}  // namespace

// Serial slots map to handles counting up from 0, and TCP slots to handles counting up from
// kFirstTcpHandle. ChannelAt turns a handle back into its slot.
ChannelHandle Channel::Handle() const {
  switch (kind_) {
    case Kind::kSerial:
      return slot_;
    case Kind::kTcp:
      return ModbusMainProtocol::kFirstTcpHandle + slot_;
    case Kind::kNone:
      break;
  }
  return -1;
}

ModbusMainProtocol::ModbusMainProtocol(EngineServices services) : services_(std::move(services)) {
  // Without a Pause service, Transfer sleeps with SleepMs between attempts.
  if (!services_.Pause) services_.Pause = platform::SleepMs;
}

ModbusMainProtocol::~ModbusMainProtocol() {
  LastRtuIsVirtual = false;
  CloseAllTcp();
  for (int i = 0; i < kSlots; ++i) CloseChannel(SerialChannelAt(i));
}

// Takes the lowest null slot under the mutex and returns its index, or -1 when every slot is held.
int ModbusMainProtocol::ReserveSlot(SlotTable& table, const Master& master) {
  std::lock_guard lock(slots_mutex_);
  const auto free = std::find(table.begin(), table.end(), nullptr);
  if (free == table.end()) return -1;
  *free = master;
  return static_cast<int>(free - table.begin());
}

void ModbusMainProtocol::CloseChannel(const Channel& channel) {
  if (!channel) return;
  {
    std::lock_guard lock(slots_mutex_);
    Master& held = TableOf(channel.kind_)[static_cast<std::size_t>(channel.slot_)];
    // If the slot now holds a different master, this channel was already closed and its slot
    // reused, so the newer channel is left alone.
    if (held != channel.master_) return;
    held.reset();
  }
  // A transfer still holding the master wakes up failed; the last owner frees it.
  channel.master_->Close();
}

void ModbusMainProtocol::ReportOpenResult(const std::string& target, const char* format, int result,
                                          const MbusMasterFunctions& master) {
  // A stop breaks opens off; that is no fault of the device.
  if (Stopping()) return;
  // operator[] starts a new target at zero. Only the first of a run of failures is printed, and a
  // later success prints the count. For example, three failures and then a success print one error
  // and "restored after 3 failures".
  int& failures = open_failures_[target];
  if (result == kMbusSuccess) {
    last_open_failure_.clear();
    if (failures > 0) {
      std::fprintf(stderr, "%s restored after %d failures\n", target.c_str(), failures);
    }
    open_failures_.erase(target);
    return;
  }
  const std::string& cause = master.OpenFailureCause();
  // The cause is recorded on every failure, including the ones that are not printed.
  last_open_failure_ = MbusErrorText(result);
  if (!cause.empty()) last_open_failure_ += ": " + cause;
  if (failures++ > 0) return;
  std::string text = std::string(format) + ": " + MbusErrorText(result) + "! (" + target;
  if (!cause.empty()) text += ": " + cause;
  std::fprintf(stderr, "%s)\n", text.c_str());
}

template <typename Kit>
Channel ModbusMainProtocol::OpenTcpKind(const std::string& host, int port) {
  if (Stopping()) return {};
  const auto master = std::make_shared<Kit>();
  master->SetTimeout(kReplyTimeoutMs);
  const int slot = ReserveSlot(TcpChannels, master);
  if (slot < 0) {
    std::fprintf(stderr, "Error opening TCP protocol: %s!\n", kNoFreeSlot);
    last_open_failure_ = kNoFreeSlot;
    return {};
  }
  // The channel holds its own reference to the master, which keeps the master alive after its slot
  // is reset.
  const Channel channel(Channel::Kind::kTcp, slot, master, NoChannel);
  std::string target = "TCP protocol to " + host + " port " + std::to_string(port);
  int result = master->SetPort(port);
  if (result != kMbusSuccess) return EndOpen(channel, target, "Error setting TCP port", result);
  // loop_connects_ is set only while ReadConcurrently runs. Outside it, the open is left entirely
  // to OpenProtocol and its result is reported at once.
  if (loop_connects_ == nullptr) {
    return EndOpen(channel, target, kTcpOpenFailure, master->OpenProtocol(host));
  }
  // Inside the concurrent reads a connect that nobody answers must not hold up the other
  // sources: it goes on in their loop.
  result = master->StartOpen(host);
  // A connect that fails at its start, or finishes at once, is reported here instead of being
  // queued.
  if (result != kMbusSuccess || !master->Connecting()) {
    return EndOpen(channel, target, kTcpOpenFailure, result);
  }
  // The caller gets the channel while it is still connecting. The loop later passes it to
  // EndConnect, which closes it if the connect fails.
  loop_connects_->push_back({channel, std::move(target)});
  return channel;
}

Channel ModbusMainProtocol::EndOpen(const Channel& channel, const std::string& target,
                                    const char* format, int result) {
  ReportOpenResult(target, format, result, *channel.master_);
  // Counted on each open that ran short of descriptors.
  if (result == kMbusFileDescriptorsExceeded) ++opens_short_of_descriptors_;
  if (result != kMbusSuccess) {
    CloseChannel(channel);
    return {};
  }
  return channel;
}

bool ModbusMainProtocol::EndConnect(const Connect& connect, int result) {
  // A channel whose slot was emptied or reused while it connected is not reported. Returning false
  // keeps the loop from calling connected.
  if (LookUp(connect.channel).second == NoChannel) return false;
  EndOpen(connect.channel, connect.target, kTcpOpenFailure, result);
  return true;
}

template <typename Kit>
Channel ModbusMainProtocol::OpenSerialKind(const std::string& port_name, int baud_rate,
                                           int data_bits, int stop_bits, int parity) {
  if (Stopping()) return {};
  const auto master = std::make_shared<Kit>();
  master->SetTimeout(kReplyTimeoutMs);
  const int slot = ReserveSlot(SerialChannels, master);
  if (slot < 0) {
    std::fprintf(stderr, "Error opening Serial protocol: %s!\n", kNoFreeSlot);
    last_open_failure_ = kNoFreeSlot;
    return {};
  }
  const Channel channel(Channel::Kind::kSerial, slot, master, NoChannel);
  return EndOpen(channel, "Serial protocol on " + port_name, "Error opening Serial protocol",
                 master->OpenProtocol(port_name, baud_rate, data_bits, stop_bits, parity));
}

Channel ModbusMainProtocol::OpenTcp(const std::string& host, int port) {
  return OpenTcpKind<MbusTcpMasterProtocol>(host, port);
}

Channel ModbusMainProtocol::OpenRtuOverTcp(const std::string& host, int port) {
  return OpenTcpKind<MbusRtuOverTcpMasterProtocol>(host, port);
}

Channel ModbusMainProtocol::OpenRtu(const std::string& port_name, int baud_rate, int data_bits,
                                    int stop_bits, int parity) {
  LastRtuIsVirtual = false;
  // FindVirtualCom fills this buffer with the host of a virtual port. Without that service, every
  // port opens as serial.
  char address[20] = {};
  int tcp_port = 0;
  LastRtuIsVirtual =
      services_.FindVirtualCom && services_.FindVirtualCom(port_name, address, tcp_port);
  if (LastRtuIsVirtual) return OpenRtuOverTcp(address, tcp_port);
  return OpenSerialKind<MbusRtuMasterProtocol>(port_name, baud_rate, data_bits, stop_bits, parity);
}

Channel ModbusMainProtocol::OpenAscii(const std::string& port_name, int baud_rate, int data_bits,
                                      int stop_bits, int parity) {
  return OpenSerialKind<MbusAsciiMasterProtocol>(port_name, baud_rate, data_bits, stop_bits,
                                                 parity);
}

void ModbusMainProtocol::CloseTcp(const Channel& channel) {
  if (channel.kind_ == Channel::Kind::kTcp) CloseChannel(channel);
}

void ModbusMainProtocol::CloseSerial(const Channel& channel) {
  if (channel.kind_ == Channel::Kind::kSerial) CloseChannel(channel);
}

void ModbusMainProtocol::CloseRtu(const Channel& channel) {
  // Goes by the latest OpenRtu. CloseTcp and CloseSerial each ignore a channel of the other kind.
  if (LastRtuIsVirtual) {
    CloseTcp(channel);
  } else {
    CloseSerial(channel);
  }
}

void ModbusMainProtocol::CloseAllTcp() {
  for (ChannelHandle h = kFirstTcpHandle; h <= kLastTcpHandle; ++h) CloseChannel(ChannelAt(h));
}

Channel ModbusMainProtocol::ChannelAt(ChannelHandle h) {
  if (h < 0) return {};
  // A handle past the last TCP slot gives an empty channel that carries HandleOutOfRange, which
  // LookUp then returns.
  if (h > kLastTcpHandle) return {Channel::Kind::kNone, -1, nullptr, HandleOutOfRange};
  const Channel::Kind kind = h < kFirstTcpHandle ? Channel::Kind::kSerial : Channel::Kind::kTcp;
  // For example, handle kFirstTcpHandle + 3 is TCP slot 3.
  const int slot = h < kFirstTcpHandle ? h : h - kFirstTcpHandle;
  std::lock_guard lock(slots_mutex_);
  return {kind, slot, TableOf(kind)[static_cast<std::size_t>(slot)], NoChannel};
}

Channel ModbusMainProtocol::SerialChannelAt(int index) {
  if (index < 0 || index >= kSlots) return {};
  return ChannelAt(index);
}

void ModbusMainProtocol::Disconnect(const Channel& channel) {
  // Unlike CloseChannel, this leaves the slot held, so the handle stays reserved.
  if (channel) channel.master_->Close();
}

void ModbusMainProtocol::DisconnectAllTcp() {
  for (ChannelHandle h = kFirstTcpHandle; h <= kLastTcpHandle; ++h) Disconnect(ChannelAt(h));
}

void ModbusMainProtocol::DisconnectAll() {
  for (ChannelHandle h = 0; h <= kLastTcpHandle; ++h) Disconnect(ChannelAt(h));
}

bool ModbusMainProtocol::IsChannelOpen(const Channel& channel) {
  return LookUp(channel).first != nullptr;
}

void ModbusMainProtocol::Stop() {
  stopping_.store(true, std::memory_order_release);
  // Masters being opened sit in their slots already, so this ends their connects too.
  DisconnectAll();
}

std::pair<ModbusMainProtocol::Master, int> ModbusMainProtocol::LookUp(const Channel& channel) {
  if (!channel) return {nullptr, channel.missing_result_};
  {
    std::lock_guard lock(slots_mutex_);
    // A slot emptied or reused since the channel was made answers NoChannel rather than reaching a
    // master that is no longer registered.
    if (TableOf(channel.kind_)[static_cast<std::size_t>(channel.slot_)] != channel.master_) {
      return {nullptr, NoChannel};
    }
  }
  if (!channel.master_->IsOpen()) return {nullptr, ChannelNotOpen};
  return {channel.master_, TransferSuccess};
}

int ModbusMainProtocol::EngineReference(const wire::Function& function, int32_t start_ref) {
  // With short_reference, the reference is cut to a signed 16-bit value, so 40000 becomes -25536.
  // Function 5 passes it whole.
  return function.short_reference ? static_cast<int16_t>(start_ref) : start_ref;
}

int ModbusMainProtocol::Transfer(const Channel& channel, const wire::Function& function,
                                 const Request& request) {
  // Reset first, so that a failed lookup does not leave the previous transfer's result behind.
  last_attempt_result_ = kMbusSuccess;
  const auto [master, result] = LookUp(channel);
  if (!master) return result;
  TransferRetry retry(function.attempts);
  // Stopping is checked before each attempt and again before each pause, so a stop never waits out
  // a pause. TransferRetry, built from the row's attempts, decides after each pause whether
  // another attempt follows.
  do {
    if (Stopping()) return TransferFailed;
    const bool succeeded = retry.AttemptEnded(request(*master));
    last_attempt_result_ = retry.LastAttemptResult();
    if (succeeded) return TransferSuccess;
    if (Stopping()) return TransferFailed;
    services_.Pause(TransferRetry::kPauseMs);
  } while (retry.PauseEnded());
  return TransferFailed;
}

int ModbusMainProtocol::Read(const ReadRequest& r) {
  // Every register type has a read row in the table, so this lookup always finds one.
  const wire::Function& read = *wire::FindFunction(wire::Form{r.type, wire::kRead});
  const int start = EngineReference(read, r.start_ref);
  return Transfer(r.channel, read, [&](MbusMasterFunctions& m) {
    return wire::CarriesBits(r.type) ? m.Read(read.code, r.slave, start, r.bits)
                                     : m.Read(read.code, r.slave, start, r.registers);
  });
}

int ModbusMainProtocol::Write(const WriteRequest& w) {
  const wire::Function* write = wire::FindFunction(w.form);
  // A form with no row, such as a write to an input table, fails without touching the channel, and
  // so does a read form.
  if (write == nullptr || write->form.access == wire::kRead) return TransferFailed;
  const int start = EngineReference(*write, w.start_ref);
  return Transfer(w.channel, *write, [&](MbusMasterFunctions& m) {
    return m.Write(write->code, w.slave, start, w.values);
  });
}
