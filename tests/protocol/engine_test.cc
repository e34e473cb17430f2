// Channel slots, handles and the transfers' lookup, attempts and pauses, against a loopback
// peer that accepts connections and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/modbus_main_protocol.h"
#include "tests/protocol/protocol_test_support.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"

namespace {

// Splits captured stderr into lines without their newline characters, so that each message can be
// checked on its own and the number of messages can be counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

using protocol_test::SilentTcpPeer;
using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed since start on the steady clock; the time bounds below compare
// against this count.
long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One transfer of each operation, with arguments within the limits.
struct Operation {
  const char* name;
  // Runs the transfer on the given engine and channel and returns its result code; only the
  // channel changes from case to case.
  std::function<int(ModbusMainProtocol&, const Channel&)> run;
};

// Seven entries: reads of coils, discrete inputs, holding and input registers, single coil and
// register writes, and a two-register write; each starts at reference 1 on slave 1 with a count of
// 1 or 2.
std::vector<Operation> Operations() {
  return {
      {"ReadCoils",
       [](ModbusMainProtocol& p, const Channel& h) {
         // Eight bit slots are enough for the single bit read; the buffer is never checked, only
         // the result code.
         std::vector<int32_t> bits(8);
         return test_support::ReadBits(p, h, wire::kCoil, 1, 1, bits);
       }},
      {"ReadDiscreteInputs",
       [](ModbusMainProtocol& p, const Channel& h) {
         std::vector<int32_t> bits(8);
         return test_support::ReadBits(p, h, wire::kDiscreteInput, 1, 1, bits);
       }},
      {"ReadHoldingRegisters",
       [](ModbusMainProtocol& p, const Channel& h) {
         std::vector<uint16_t> registers(4);
         return test_support::ReadRegisters(p, h, wire::kHoldingRegister, 1, 1, registers);
       }},
      {"ReadInputRegisters",
       [](ModbusMainProtocol& p, const Channel& h) {
         std::vector<uint16_t> registers(4);
         return test_support::ReadRegisters(p, h, wire::kInputRegister, 1, 1, registers);
       }},
      {"WriteSingleCoil",
       [](ModbusMainProtocol& p, const Channel& h) {
         return test_support::WriteSingle(p, h, wire::kCoil, 1, 1, 1);
       }},
      {"WriteSingleRegister",
       [](ModbusMainProtocol& p, const Channel& h) {
         return test_support::WriteSingle(p, h, wire::kHoldingRegister, 1, 1, 7);
       }},
      {"WriteMultipleRegisters",
       [](ModbusMainProtocol& p, const Channel& h) {
         const std::vector<uint16_t> registers = {1, 2};
         return test_support::WriteRegisters(p, h, 1, 1, registers);
       }},
  };
}

struct LookupCase {
  const char* name;
  // When true the handle goes through SerialChannelAt, which takes a serial index; otherwise it
  // goes through ChannelAt, which takes a handle from the whole table.
  bool serial_index_variant;
  int handle;
  // The result code that every operation in Operations() must return for this handle.
  int expected;
};

class ChannelLookupTest : public ::testing::TestWithParam<LookupCase> {};

// A lookup failure answers at once: no attempt, so no pause.
TEST_P(ChannelLookupTest, EveryOperationAnswersWithoutAttempt) {
  // No connection is opened, so every slot of the engine is empty and each handle fails at lookup.
  const LookupCase& c = GetParam();
  ModbusMainProtocol engine;
  const Channel channel =
      c.serial_index_variant ? engine.SerialChannelAt(c.handle) : engine.ChannelAt(c.handle);
  for (const Operation& operation : Operations()) {
    const auto start = Clock::now();
    EXPECT_EQ(operation.run(engine, channel), c.expected) << operation.name;
    // The 10 ms bound holds only if no attempt and no pause took place; a single pause after a
    // failed attempt would already reach it.
    EXPECT_LT(MillisecondsSince(start), 10) << operation.name;
  }
}

// Handles: -5 is refused as a transfer failure, while 510 is reported as out of range. Slot 0 and
// handle 509 are valid but empty. Serial indexes 255 and -1 fail, and 254 is valid but empty. Each
// case is named after its name field.
INSTANTIATE_TEST_SUITE_P(Handles, ChannelLookupTest,
                         ::testing::Values(LookupCase{"Negative", false, -5, TransferFailed},
                                           LookupCase{"Above509", false, 510, HandleOutOfRange},
                                           LookupCase{"EmptySerialSlot", false, 0, NoChannel},
                                           LookupCase{"EmptyTcpSlot", false, 509, NoChannel},
                                           LookupCase{"SerialIndex255", true, 255, TransferFailed},
                                           LookupCase{"SerialIndexNegative", true, -1,
                                                      TransferFailed},
                                           LookupCase{"SerialIndexEmpty", true, 254, NoChannel}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class SilentDeviceTest : public ::testing::Test {
 protected:
  // Opens the only channel of a fresh engine, so it must get the first TCP handle. It then waits
  // until the peer has accepted, so that Connections and BytesReceived start at a known count in
  // each test.
  void SetUp() override {
    handle_ = engine_.OpenTcp("127.0.0.1", peer_.Port());
    ASSERT_EQ(handle_.Handle(), ModbusMainProtocol::kFirstTcpHandle);
    while (peer_.Connections() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Declared before the engine, so the peer is destroyed after the engine and its channels.
  SilentTcpPeer peer_;
  ModbusMainProtocol engine_;
  // Reassigned by some tests when they close and reopen the channel.
  Channel handle_;
};

struct LimitCase {
  const char* name;
  // Takes the register buffer so that the test can check afterwards that a refused transfer left
  // it untouched.
  std::function<int(ModbusMainProtocol&, const Channel&, std::vector<uint16_t>&)> run;
};

class OutsideLimitsTest : public SilentDeviceTest,
                          public ::testing::WithParamInterface<LimitCase> {};

// The channel refuses before sending; both attempts fail and each is followed by its
// 10 ms pause. The buffer is left as it was.
TEST_P(OutsideLimitsTest, FailsAfterTwoPausesWithNothingSent) {
  // 130 registers give room for the largest span a case takes, 126, and the 0xABCD fill shows
  // whether anything was written.
  std::vector<uint16_t> registers(130, 0xABCD);
  const auto start = Clock::now();
  EXPECT_EQ(GetParam().run(engine_, handle_, registers), TransferFailed);
  const long long elapsed = MillisecondsSince(start);
  // The 20 ms lower bound is the two 10 ms pauses; the 500 ms upper bound rules out any wait for
  // the 1000 ms reply time-out.
  EXPECT_GE(elapsed, 20);
  EXPECT_LT(elapsed, 500);
  // Zero bytes at the peer shows that the channel refused each attempt before writing to the
  // socket.
  EXPECT_EQ(peer_.BytesReceived(), 0u);
  EXPECT_EQ(registers, std::vector<uint16_t>(130, 0xABCD));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, OutsideLimitsTest,
    ::testing::Values(
        LimitCase{"CountZero",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>& r) {
                    // A span of length zero asks for zero registers.
                    return test_support::ReadRegisters(p, h, wire::kHoldingRegister, 1, 1,
                                                       std::span(r).first(0));
                  }},
        LimitCase{"Count126",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>& r) {
                    // 126 registers, one more than the largest count a read may ask for.
                    return test_support::ReadRegisters(p, h, wire::kInputRegister, 1, 1,
                                                       std::span(r).first(126));
                  }},
        LimitCase{"ReferenceZero",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>& r) {
                    // Reference 0 is below the first valid reference, 1.
                    return test_support::ReadRegisters(p, h, wire::kHoldingRegister, 1, 0,
                                                       std::span(r).first(1));
                  }},
        // 32768 arrives as the signed 16-bit value -32768.
        LimitCase{"Reference32768",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>& r) {
                    return test_support::ReadRegisters(p, h, wire::kHoldingRegister, 1,
                                                       static_cast<int16_t>(32768),
                                                       std::span(r).first(1));
                  }},
        LimitCase{"SlaveZeroRead",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>& r) {
                    // Slave address 0 on a read.
                    return test_support::ReadRegisters(p, h, wire::kHoldingRegister, 0, 1,
                                                       std::span(r).first(1));
                  }},
        LimitCase{"WriteSingleCoilReferenceZero",
                  [](ModbusMainProtocol& p, const Channel& h, std::vector<uint16_t>&) {
                    // A coil write at reference 0 is refused like a register read at reference 0.
                    return test_support::WriteSingle(p, h, wire::kCoil, 1, 0, 1);
                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct SilentCase {
  const char* name;
  std::function<int(ModbusMainProtocol&, const Channel&)> run;
  // Lower bound in ms on the transfer's time; the test allows up to 400 ms more.
  long long at_least_ms;
  std::size_t request_bytes;  // Modbus/TCP request frames the device receives
};

class SilentDeviceTimeTest : public SilentDeviceTest,
                             public ::testing::WithParamInterface<SilentCase> {};

// Each attempt waits out the 1000 ms reply time-out and is followed by a 10 ms pause.
TEST_P(SilentDeviceTimeTest, WaitsForEveryAttempt) {
  // The peer never answers, so each attempt can only end by its reply time-out.
  const SilentCase& c = GetParam();
  const auto start = Clock::now();
  EXPECT_EQ(c.run(engine_, handle_), TransferFailed);
  const long long elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, c.at_least_ms);
  EXPECT_LT(elapsed, c.at_least_ms + 400);
  EXPECT_EQ(peer_.BytesReceived(), c.request_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SilentDeviceTimeTest,
    ::testing::Values(SilentCase{"ReadHoldingRegisters",
                                 [](ModbusMainProtocol& p, const Channel& h) {
                                   // Prefilled with 0xFFFF so that the zeroing after a failure can
                                   // be seen. If the buffer is not all zeros, 99 is returned,
                                   // which can never match TransferFailed.
                                   std::vector<uint16_t> registers(3, 0xFFFF);
                                   const int result = test_support::ReadRegisters(
                                       p, h, wire::kHoldingRegister, 1, 1, registers);
                                   // A failed read within the limits leaves zeros behind.
                                   return registers == std::vector<uint16_t>(3, 0) ? result : 99;
                                 },
                                 2015, 2 * 12},
                      SilentCase{"WriteMultipleRegisters",
                                 [](ModbusMainProtocol& p, const Channel& h) {
                                   const std::vector<uint16_t> registers = {1, 2, 3};
                                   // Three registers: one Modbus/TCP frame of 7 header bytes, 6
                                   // bytes of function code, reference, count and byte count, and
                                   // 6 data bytes, 19 bytes in all.
                                   return test_support::WriteRegisters(p, h, 1, 1, registers);
                                 },
                                 1005, 7 + 6 + 6}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SilentDeviceTest, LostConnectionAnswersNotOpenWithoutAttempt) {
  // The peer closes its side. The engine cannot know this until the next transfer touches the
  // socket.
  peer_.HangUp();
  std::vector<uint16_t> registers(1);
  // The transfer that meets the closed connection is the one that finds out.
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers),
            TransferFailed);
  // Timed from here, after the failed read has already found the closed connection.
  const auto start = Clock::now();
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers),
            ChannelNotOpen);
  EXPECT_EQ(test_support::WriteSingle(engine_, handle_, wire::kHoldingRegister, 1, 1, 5),
            ChannelNotOpen);
  EXPECT_LT(MillisecondsSince(start), 10);
  // Nothing reaches the peer from either the read that found the hang-up or the two transfers
  // after it.
  EXPECT_EQ(peer_.BytesReceived(), 0u);
  // After the close the slot is empty, so the same handle now fails at lookup with NoChannel
  // instead of ChannelNotOpen.
  engine_.CloseTcp(handle_);
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
}

// The driver's abort closes the channels from another thread while the scan thread waits
// for a reply: the wait ends at once, the transfer fails, and the slot is empty after.
TEST_F(SilentDeviceTest, CloseAllTcpDuringReadEndsItAsFailure) {
  const auto start = Clock::now();
  // Runs the read on its own thread so the main thread can close the channels while the read waits
  // for a reply that never comes.
  auto read = std::async(std::launch::async, [this] {
    std::vector<uint16_t> registers(10, 0xFFFF);
    const int result =
        test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers);
    return std::pair(result, registers);
  });
  while (peer_.BytesReceived() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine_.CloseAllTcp();
  const auto [result, registers] = read.get();
  EXPECT_EQ(result, TransferFailed);
  // A read cut short this way still zeroes its ten registers, as any failed read does.
  EXPECT_EQ(registers, std::vector<uint16_t>(10, 0));
  // Under 900 ms, below the 1000 ms reply time-out, so the close ended the wait and the time-out
  // did not.
  EXPECT_LT(MillisecondsSince(start), 900);
  std::vector<uint16_t> again(1);
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, again),
            NoChannel);
}

// Disconnect ends the connection from another thread but keeps the channel in its slot: the
// handle still names it, answers ChannelNotOpen, and no open can take its slot until the
// owner closes it.
TEST_F(SilentDeviceTest, DisconnectKeepsTheSlotForItsHandle) {
  auto read = std::async(std::launch::async, [this] {
    std::vector<uint16_t> registers(10);
    return test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers);
  });
  while (peer_.BytesReceived() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  // Disconnects every TCP channel but leaves each one in its slot.
  engine_.DisconnectAllTcp();
  EXPECT_EQ(read.get(), TransferFailed);
  EXPECT_LT(MillisecondsSince(start), 500);
  EXPECT_FALSE(engine_.IsChannelOpen(handle_));
  std::vector<uint16_t> registers(1);
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers),
            ChannelNotOpen);
  // Slot kFirstTcpHandle is still held by the disconnected channel, so the new open takes the next
  // one.
  const Channel other = engine_.OpenTcp("127.0.0.1", peer_.Port());
  EXPECT_EQ(other.Handle(), ModbusMainProtocol::kFirstTcpHandle + 1);
  EXPECT_TRUE(engine_.IsChannelOpen(other));
  engine_.Disconnect(other);
  // Disconnect on handles outside the table, -1 and one past kLastTcpHandle, does nothing and must
  // not touch other.
  engine_.Disconnect(engine_.ChannelAt(-1));
  engine_.Disconnect(engine_.ChannelAt(ModbusMainProtocol::kLastTcpHandle + 1));
  EXPECT_FALSE(engine_.IsChannelOpen(other));
  engine_.CloseTcp(handle_);
  // Only CloseTcp frees the slot, and the next open takes the lowest free slot, so it gets the
  // handle of the channel just closed.
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", peer_.Port()).Handle(), handle_.Handle());
}

// After Stop every open and transfer fails at once, without I/O, messages or pauses, and a
// transfer waiting for its reply ends.
TEST_F(SilentDeviceTest, StopEndsTransfersAndRefusesNewOnes) {
  auto read = std::async(std::launch::async, [this] {
    std::vector<uint16_t> registers(10);
    return test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, registers);
  });
  while (peer_.BytesReceived() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Bytes received so far, taken once the read has been sent; the check at the end shows that
  // nothing more was written after Stop.
  const std::size_t sent = peer_.BytesReceived();
  const auto start = Clock::now();
  EXPECT_FALSE(engine_.Stopping());
  engine_.Stop();
  EXPECT_TRUE(engine_.Stopping());
  EXPECT_EQ(read.get(), TransferFailed);
  std::vector<uint16_t> registers(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", peer_.Port()).Handle(), -1);
  // An open to a free port would fail with a connection error line, but after Stop it fails before
  // trying, so nothing is written.
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", test_support::FreeTcpPort()).Handle(), -1);
  EXPECT_EQ(test_support::WriteRegisters(engine_, handle_, 1, 1, registers), ChannelNotOpen);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(MillisecondsSince(start), 200);
  EXPECT_EQ(peer_.BytesReceived(), sent);
  // Still one connection: neither open after Stop reached the peer.
  EXPECT_EQ(peer_.Connections(), 1);
}

// One read of holding register 1 on the fixture's silent channel through ReadConcurrently;
// the results it ended with.
std::vector<int> ReadOnceConcurrently(ModbusMainProtocol& engine, const Channel& channel) {
  // Ten or more values are not needed here: the single register only has to exist for the request
  // span.
  std::vector<uint16_t> registers(1);
  std::vector<int> results;
  // The request callback is asked repeatedly; given makes it supply one request and then return
  // false, which ends the only source.
  bool given = false;
  engine.ReadConcurrently(
      1,
      [&](int, ModbusMainProtocol::ReadRequest& request) {
        if (given) return false;
        given = true;
        request = {.channel = channel,
                   .type = wire::kHoldingRegister,
                   .slave = 1,
                   .start_ref = 1,
                   .registers = registers};
        return true;
      },
      [&](int, int result, int) { results.push_back(result); });
  return results;
}

// From another thread: a stop ends the loop at once and the read it cut short is not
// reported; a disconnect ends the read at once as a failure, as it does a read alone.
TEST_F(SilentDeviceTest, StopOrDisconnectEndConcurrentReadsAtOnce) {
  // The disconnect pass comes first. After Stop every open fails, so the reopen at the end of the
  // stop pass gives no working channel.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "disconnect");
    // Baseline for this pass, so the wait below ends only when this pass's request has reached the
    // peer.
    const std::size_t sent = peer_.BytesReceived();
    auto run =
        std::async(std::launch::async, [this] { return ReadOnceConcurrently(engine_, handle_); });
    while (peer_.BytesReceived() == sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    if (stop) {
      engine_.Stop();
    } else {
      engine_.DisconnectAllTcp();
    }
    const std::vector<int> results = run.get();
    EXPECT_LT(MillisecondsSince(start), 500);
    // A stop reports nothing for the cut read, while a disconnect reports exactly one
    // TransferFailed.
    EXPECT_EQ(results, stop ? std::vector<int>{} : std::vector<int>{TransferFailed});
    // Closing and reopening puts a fresh open channel back in the same slot for the next pass.
    engine_.CloseTcp(handle_);
    handle_ = engine_.OpenTcp("127.0.0.1", peer_.Port());
  }
}

TEST_F(SilentDeviceTest, TwoOpensToOneHostGiveTwoChannels) {
  const Channel second = engine_.OpenTcp("127.0.0.1", peer_.Port());
  // The same host and port give a second, separate channel in the next slot, not the first one
  // shared.
  EXPECT_EQ(second.Handle(), ModbusMainProtocol::kFirstTcpHandle + 1);
  while (peer_.Connections() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(peer_.Connections(), 2);
}

TEST_F(SilentDeviceTest, FailedOpenLeavesItsSlotForTheNextOpen) {
  ::testing::internal::CaptureStderr();
  // A port with nothing listening, so the connection is refused.
  const int closed_port = test_support::FreeTcpPort();
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", closed_port).Handle(), -1);
  // Port 0 is refused as an illegal argument before any connection is tried.
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", 0).Handle(), -1);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Error opening TCP protocol: TCP/IP connection error! (TCP protocol to 127.0.0.1 "
      "port " +
          std::to_string(closed_port) +
          ": Connection refused)\n"
          "Error setting TCP port: Illegal argument error! (TCP protocol to 127.0.0.1 port 0)\n");
  // Neither failed open kept a slot, so the next successful open takes the first free one,
  // kFirstTcpHandle + 1.
  EXPECT_EQ(engine_.OpenTcp("127.0.0.1", peer_.Port()).Handle(),
            ModbusMainProtocol::kFirstTcpHandle + 1);
  engine_.CloseTcp(handle_);
  // With handle_ closed, its slot is the lowest free one again; the open by host name also
  // succeeds and takes it.
  EXPECT_EQ(engine_.OpenTcp("localhost", peer_.Port()).Handle(),
            ModbusMainProtocol::kFirstTcpHandle);
}

// Opens that keep failing write their line when the failures start, and one line when the
// target opens again; another target has a count of its own.
TEST_F(SilentDeviceTest, RepeatedOpenFailuresAreWrittenOncePerChange) {
  const int closed_port = test_support::FreeTcpPort();
  const std::string closed = "TCP protocol to 127.0.0.1 port " + std::to_string(closed_port);
  ::testing::internal::CaptureStderr();
  // Three failures to the same target write one line, the first one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine_.OpenTcp("127.0.0.1", closed_port).Handle(), -1);
  // A different target keeps a failure count of its own, so its first failure writes its own line.
  EXPECT_EQ(engine_.OpenTcp("no-such-host.invalid", closed_port).Handle(), -1);
  // Two more failures to the first target write nothing, bringing its count to 3 + 2 = 5.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine_.OpenTcp("127.0.0.1", closed_port).Handle(), -1);
  const std::string failing = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Lines(failing);
  ASSERT_EQ(lines.size(), 2u) << failing;
  EXPECT_EQ(lines[0], "Error opening TCP protocol: TCP/IP connection error! (" + closed +
                          ": Connection refused)");
  EXPECT_TRUE(
      lines[1].starts_with("Error opening TCP protocol: TCP/IP connection error! (TCP "
                           "protocol to no-such-host.invalid port "))
      << lines[1];

  // The device comes up on that port.
  SilentTcpPeer device(closed_port);
  ::testing::internal::CaptureStderr();
  // The first successful open writes one restored line with the count of 5. The second open writes
  // nothing, since the target is no longer failing.
  EXPECT_GE(engine_.OpenTcp("127.0.0.1", closed_port).Handle(),
            ModbusMainProtocol::kFirstTcpHandle);
  EXPECT_GE(engine_.OpenTcp("127.0.0.1", closed_port).Handle(),
            ModbusMainProtocol::kFirstTcpHandle);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), closed + " restored after 5 failures\n");
}

TEST_F(SilentDeviceTest, ClosesOutsideTheirTableDoNothing) {
  // Handle 254 lies below the TCP table and 510 above it, so both closes find no TCP channel.
  engine_.CloseTcp(engine_.ChannelAt(254));
  engine_.CloseTcp(engine_.ChannelAt(510));
  engine_.CloseSerial(engine_.SerialChannelAt(255));
  engine_.CloseSerial(engine_.SerialChannelAt(-1));
  // Serial index 0 is valid but the slot is empty, so this close finds nothing to close.
  engine_.CloseSerial(engine_.SerialChannelAt(0));
  // Nor does closing a TCP-kind channel as a serial one.
  engine_.CloseSerial(handle_);
  // The channel is still there: a read outside the limits fails its attempts instead of
  // finding no channel.
  std::vector<uint16_t> registers(1);
  // TransferFailed rather than NoChannel proves the channel survived the close calls. The count of
  // zero keeps the read from waiting on the silent peer.
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1,
                                        std::span(registers).first(0)),
            TransferFailed);
}

TEST(ChannelSlots, AllSlotsTakenRefusesTheNextOpen) {
  SilentTcpPeer peer;
  ModbusMainProtocol engine;
  // Fills every TCP slot in order; each open takes the next handle.
  for (int i = 0; i < ModbusMainProtocol::kSlots; ++i) {
    ASSERT_EQ(engine.OpenTcp("127.0.0.1", peer.Port()).Handle(),
              ModbusMainProtocol::kFirstTcpHandle + i);
  }
  ::testing::internal::CaptureStderr();
  // One open beyond kSlots is refused with a single "all slots in use" line.
  EXPECT_EQ(engine.OpenTcp("127.0.0.1", peer.Port()).Handle(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error opening TCP protocol: All 255 channel slots are in use!\n");
  const Channel last = engine.ChannelAt(ModbusMainProtocol::kLastTcpHandle);
  const Channel first = engine.ChannelAt(ModbusMainProtocol::kFirstTcpHandle);
  // Frees only the last slot, so it is the one the next open must take.
  engine.CloseTcp(last);
  std::vector<uint16_t> registers(1);
  EXPECT_EQ(test_support::ReadRegisters(engine, last, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
  const Channel reopened = engine.OpenTcp("127.0.0.1", peer.Port());
  EXPECT_EQ(reopened.Handle(), ModbusMainProtocol::kLastTcpHandle);
  // The closed channel's value does not name the channel that took its slot.
  EXPECT_EQ(test_support::ReadRegisters(engine, last, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
  // Empties every slot. Both the channel opened first and the one that reused the last slot then
  // answer NoChannel.
  engine.CloseAllTcp();
  EXPECT_EQ(test_support::ReadRegisters(engine, first, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
  EXPECT_EQ(test_support::ReadRegisters(engine, reopened, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
}

}  // namespace
