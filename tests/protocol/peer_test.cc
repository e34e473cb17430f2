// Transfers against pymodbus slaves: Modbus/TCP, RTU over TCP reached through the virtual
// COM map, and serial lines on socat pseudo-terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/modbus_main_protocol.h"
#include "tests/protocol/protocol_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_blocks.h"
#include "tests/support/peers.h"
#include "tests/support/system_messages.h"

namespace {

using protocol_test::RunDir;
using test_support::NewSystemMessages;
using Clock = std::chrono::steady_clock;

using test_support::ModbusPeer;
using test_support::PeerFraming;
using test_support::PeerKind;
using test_support::PtyPair;

// Every address a signed 16-bit reference can name. The pymodbus slave's layout: coils on
// where a % 3 == 0, discrete inputs where a % 2 == 0, holding registers 1000 + a, input
// registers 2000 + a (a = protocol address).
const test_support::PeerOptions kFullTables{.device = {}, .delay_first_ms = 0, .table_size = 32768};

class TcpTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slave_ = std::make_unique<ModbusPeer>(PeerKind::kPymodbus, PeerFraming::kTcp, kFullTables);
  }
  static void TearDownTestSuite() { slave_.reset(); }
  void SetUp() override {
    ASSERT_NE(slave_, nullptr) << "pymodbus slave did not start";
    handle_ = engine_.OpenTcp("127.0.0.1", slave_->port());
    ASSERT_GE(handle_.Handle(), ModbusMainProtocol::kFirstTcpHandle);
  }

  static std::unique_ptr<ModbusPeer> slave_;
  ModbusMainProtocol engine_{protocol_test::WithVirtualCom()};
  Channel handle_;
};

std::unique_ptr<ModbusPeer> TcpTransferTest::slave_;

struct RegisterReadCase {
  const char* name;
  bool input_registers;
  int16_t start_ref;
  int count;
  uint16_t first_value;  // values rise by one from here
};

class RegisterReadTest : public TcpTransferTest,
                         public ::testing::WithParamInterface<RegisterReadCase> {};

TEST_P(RegisterReadTest, ReadsTheAddressesBelowTheReferences) {
  const RegisterReadCase& c = GetParam();
  std::vector<uint16_t> registers(c.count, 0xDEAD);
  const int result = c.input_registers
                         ? test_support::ReadRegisters(engine_, handle_, wire::kInputRegister, 1,
                                                       c.start_ref, registers)
                         : test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1,
                                                       c.start_ref, registers);
  ASSERT_EQ(result, TransferSuccess);
  for (int i = 0; i < c.count; ++i) ASSERT_EQ(registers[i], c.first_value + i) << i;
}

INSTANTIATE_TEST_SUITE_P(
    References, RegisterReadTest,
    ::testing::Values(RegisterReadCase{"ReferenceOneIsAddressZero", false, 1, 3, 1000},
                      RegisterReadCase{"InputRegisters", true, 11, 2, 2010},
                      RegisterReadCase{"Count125", false, 100, 125, 1099},
                      RegisterReadCase{"Reference32767", false, 32767, 1, 1000 + 32766}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TcpTransferTest, ReadsBitsFromTheLeastSignificantBitOn) {
  std::vector<int32_t> coils(2000, 7);
  ASSERT_EQ(test_support::ReadBits(engine_, handle_, wire::kCoil, 1, 1, coils), TransferSuccess);
  std::vector<int32_t> inputs(13, 7);
  ASSERT_EQ(test_support::ReadBits(engine_, handle_, wire::kDiscreteInput, 1, 4, inputs),
            TransferSuccess);
  for (int a = 0; a < 2000; ++a) ASSERT_EQ(coils[a], a % 3 == 0 ? 1 : 0) << a;
  for (int i = 0; i < 13; ++i) ASSERT_EQ(inputs[i], (3 + i) % 2 == 0 ? 1 : 0) << i;
}

TEST_F(TcpTransferTest, WritesReachTheDevice) {
  ASSERT_EQ(test_support::WriteSingle(engine_, handle_, wire::kHoldingRegister, 1, 5, 0x12345),
            TransferSuccess);
  const std::vector<uint16_t> values = {7, 0xFFFF, 9};
  ASSERT_EQ(test_support::WriteRegisters(engine_, handle_, 1, 20, values), TransferSuccess);
  ASSERT_EQ(test_support::WriteSingle(engine_, handle_, wire::kCoil, 1, 2, 5), TransferSuccess);
  // 32768 is a usable coil reference: WriteSingleCoil takes it as a 32-bit value.
  ASSERT_EQ(test_support::WriteSingle(engine_, handle_, wire::kCoil, 1, 32768, 1), TransferSuccess);
  ASSERT_EQ(test_support::WriteSingle(engine_, handle_, wire::kCoil, 1, 32769, 1), TransferFailed);
  const nlohmann::json tables = slave_->Tables();
  EXPECT_EQ(tables["holding_registers"][4], 0x2345);  // low 16 bits of the value
  EXPECT_EQ(tables["holding_registers"][19], 7);
  EXPECT_EQ(tables["holding_registers"][20], 0xFFFF);
  EXPECT_EQ(tables["holding_registers"][21], 9);
  EXPECT_EQ(tables["coils"][1], 1);
  EXPECT_EQ(tables["coils"][32767], 1);
}

TEST_F(TcpTransferTest, ExceptionReplyFailsBothAttemptsWithZeroedBuffer) {
  std::vector<uint16_t> registers(3, 0xDEAD);
  const auto start = Clock::now();
  // Addresses 32766 to 32768: the last is past the slave's table (exception 2).
  EXPECT_EQ(
      test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 32767, registers),
      TransferFailed);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(registers, std::vector<uint16_t>(3, 0));
  std::vector<uint16_t> after(1);
  EXPECT_EQ(test_support::ReadRegisters(engine_, handle_, wire::kHoldingRegister, 1, 1, after),
            TransferSuccess);
}

TEST_F(TcpTransferTest, Handle509NamesTheLastTcpSlot) {
  protocol_test::SilentTcpPeer filler;
  for (int i = 1; i < ModbusMainProtocol::kSlots - 1; ++i) {
    ASSERT_EQ(engine_.OpenTcp("127.0.0.1", filler.Port()).Handle(),
              ModbusMainProtocol::kFirstTcpHandle + i);
  }
  ASSERT_EQ(engine_.OpenTcp("127.0.0.1", slave_->port()).Handle(), 509);
  std::vector<uint16_t> registers(1);
  EXPECT_EQ(test_support::ReadRegisters(engine_, engine_.ChannelAt(509), wire::kHoldingRegister, 1,
                                        2, registers),
            TransferSuccess);
  EXPECT_EQ(registers[0], 1001);
  engine_.CloseAllTcp();
}

// Reads of several sources at once give each read the result and the values it has alone:
// a healthy device, a silent one, a channel closed before, a handle beyond the table, and
// arguments outside the limits. Each source's reads run in order, and the silent source's
// two reads cost it alone: the run ends well before the silent reads would end one after
// another.
TEST_F(TcpTransferTest, ConcurrentReadsEndAsTheyWouldAlone) {
  protocol_test::SilentTcpPeer silent;
  const Channel silent_a = engine_.OpenTcp("127.0.0.1", silent.Port());
  const Channel silent_b = engine_.OpenTcp("127.0.0.1", silent.Port());
  const Channel closed = engine_.OpenTcp("127.0.0.1", slave_->port());
  engine_.CloseTcp(closed);
  struct Read {
    int source;
    Channel channel;
    wire::RegisterType type;
    int16_t start_ref;
    int count;
  };
  using enum wire::RegisterType;
  const std::vector<Read> reads = {
      {0, handle_, kHoldingRegister, 1, 3},
      {0, handle_, kInputRegister, 11, 2},
      {0, handle_, kCoil, 1, 20},
      {0, handle_, kDiscreteInput, 4, 13},
      {1, silent_a, kHoldingRegister, 1, 2},
      {2, silent_b, kInputRegister, 1, 1},
      {3, closed, kHoldingRegister, 1, 1},
      {3, engine_.ChannelAt(510), kHoldingRegister, 1, 1},
      {3, handle_, kHoldingRegister, 1, 126},
      {0, handle_, kHoldingRegister, 32767, 3},  // exception reply: zeros
  };
  const auto request_for = [&](const Read& read, std::vector<int32_t>& bits,
                               std::vector<uint16_t>& registers) {
    bits.assign(2000, 7);
    registers.assign(126, 0xDEAD);
    ModbusMainProtocol::ReadRequest request{
        .channel = read.channel, .type = read.type, .slave = 1, .start_ref = read.start_ref};
    if (wire::CarriesBits(read.type)) {
      request.bits = std::span(bits).first(static_cast<std::size_t>(read.count));
    } else {
      request.registers = std::span(registers).first(static_cast<std::size_t>(read.count));
    }
    return request;
  };

  struct Outcome {
    int result;
    int attempt_result;
    std::vector<int32_t> bits;
    std::vector<uint16_t> registers;
    bool operator==(const Outcome&) const = default;
  };
  // Alone, one after another; the silent reads are left out, their outcome is known.
  std::vector<Outcome> alone(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i].source == 1 || reads[i].source == 2) continue;
    Outcome& outcome = alone[i];
    outcome.result = engine_.Read(request_for(reads[i], outcome.bits, outcome.registers));
    outcome.attempt_result = engine_.LastAttemptResult();
  }
  alone[4] = {TransferFailed, kMbusReplyTimeout, std::vector<int32_t>(2000, 7),
              std::vector<uint16_t>(126, 0xDEAD)};
  std::fill_n(alone[4].registers.begin(), 2, 0);
  alone[5] = {TransferFailed, kMbusReplyTimeout, std::vector<int32_t>(2000, 7),
              std::vector<uint16_t>(126, 0xDEAD)};
  alone[5].registers[0] = 0;

  std::vector<Outcome> together(reads.size());
  std::vector<std::size_t> taken(4, 0);
  std::vector<std::size_t> current(4, 0);
  std::vector<std::size_t> order;
  const auto start = Clock::now();
  engine_.ReadConcurrently(
      4,
      [&](int source, ModbusMainProtocol::ReadRequest& request) {
        for (std::size_t& i = taken[static_cast<std::size_t>(source)]; i < reads.size(); ++i) {
          if (reads[i].source != source) continue;
          current[static_cast<std::size_t>(source)] = i;
          Outcome& outcome = together[i];
          request = request_for(reads[i], outcome.bits, outcome.registers);
          ++i;
          return true;
        }
        return false;
      },
      [&](int source, int result, int attempt_result) {
        const std::size_t i = current[static_cast<std::size_t>(source)];
        together[i].result = result;
        together[i].attempt_result = attempt_result;
        order.push_back(i);
      });
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  EXPECT_EQ(alone[0].result, TransferSuccess);
  EXPECT_EQ(alone[6].result, NoChannel);
  EXPECT_EQ(alone[7].result, HandleOutOfRange);
  EXPECT_EQ(alone[8].result, TransferFailed);
  EXPECT_EQ(alone[9].result, TransferFailed);
  EXPECT_EQ(alone[9].attempt_result, kMbusException + 2);
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(together[i], alone[i]) << i;
  // Every read ended once; each source's reads in their order.
  ASSERT_EQ(order.size(), reads.size());
  for (int source = 0; source < 4; ++source) {
    std::vector<std::size_t> of_source;
    for (std::size_t i : order) {
      if (reads[i].source == source) of_source.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(of_source.begin(), of_source.end())) << source;
  }
  // Each silent read takes its two attempts of 1000 ms; the two together take that once.
  EXPECT_GE(elapsed, 2000);
  EXPECT_LT(elapsed, 4000);
  EXPECT_EQ(silent.BytesReceived(), 2u * (12 + 12));
}

// A map naming COM5 (in UTF-16) and COM3, in a folder the registry points at.
void WriteVirtualComMap(int com5_port) {
  std::filesystem::create_directories(RunDir() / "ombrisk-e2e");
  test_support::WriteFile(
      RunDir() / "ombrisk-e2e" / "Ports.vct",
      protocol_test::VctBytes({{3, 1, "192.0.2.1"}, {5, com5_port, "127.0.0.1", true}}));
  protocol_test::WriteConfigPathRegistry((RunDir() / "ombrisk-e2e" / "Ports.cfg").string());
}

TEST(VirtualCom, OpenRtuOnAMappedPortReadsOverTcp) {
  ModbusPeer slave(PeerKind::kPymodbus, PeerFraming::kRtuOverTcp, kFullTables);
  ASSERT_GT(slave.port(), 0);
  WriteVirtualComMap(slave.port());
  PtyPair line(7);
  NewSystemMessages();
  ModbusMainProtocol engine(protocol_test::WithVirtualCom());

  // The serial settings do not matter for a virtual port: 7 data bits are not refused.
  const Channel handle = engine.OpenRtu("COM5", 9600, 7, 1, 0);
  ASSERT_EQ(handle.Handle(), ModbusMainProtocol::kFirstTcpHandle);
  EXPECT_TRUE(engine.LastRtuIsVirtual);
  std::vector<uint16_t> registers(3);
  ASSERT_EQ(test_support::ReadRegisters(engine, handle, wire::kHoldingRegister, 1, 1, registers),
            TransferSuccess);
  EXPECT_EQ(registers, (std::vector<uint16_t>{1000, 1001, 1002}));
  ASSERT_EQ(test_support::WriteSingle(engine, handle, wire::kHoldingRegister, 1, 1, 4321),
            TransferSuccess);
  EXPECT_EQ(slave.Tables()["holding_registers"][0], 4321);

  const Channel second = engine.OpenRtu("\\\\.\\COM5", 19200, 8, 2, 2);
  EXPECT_EQ(second.Handle(), ModbusMainProtocol::kFirstTcpHandle + 1);
  engine.CloseRtu(handle);
  EXPECT_EQ(test_support::ReadRegisters(engine, handle, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
  EXPECT_EQ(test_support::ReadRegisters(engine, second, wire::kHoldingRegister, 1, 1, registers),
            TransferSuccess);

  // COM7 is not in the map: a serial channel, and CloseRtu now names serial slots.
  const Channel serial = engine.OpenRtu("COM7", 38400, 8, 1, 0);
  ASSERT_EQ(serial.Handle(), 0);
  EXPECT_FALSE(engine.LastRtuIsVirtual);
  engine.CloseRtu(serial);
  EXPECT_EQ(test_support::ReadRegisters(engine, serial, wire::kHoldingRegister, 1, 1, registers),
            NoChannel);
  EXPECT_EQ(test_support::ReadRegisters(engine, second, wire::kHoldingRegister, 1, 1, registers),
            TransferSuccess);
  EXPECT_TRUE(NewSystemMessages().empty());
}

// Linux pseudo-terminals keep 8 data bits without parity whatever is asked, so an ASCII
// open with 7 data bits cannot be shown to succeed here; 8N1 can.
TEST(SerialChannels, RtuRefusesSevenDataBitsOnANonVirtualPort) {
  PtyPair line(7);
  protocol_test::RemoveRegistry();
  NewSystemMessages();
  ModbusMainProtocol engine(protocol_test::WithVirtualCom());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine.OpenRtu("COM7", 38400, 7, 1, 0).Handle(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error opening Serial protocol: Illegal argument error! (Serial protocol on COM7)\n");
  EXPECT_FALSE(engine.LastRtuIsVirtual);
  const std::vector<std::string> messages = NewSystemMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Virtual COM to TCP: Registry key missing (")) << messages[0];
  // The failed open left slot 0 empty.
  const Channel ascii = engine.OpenAscii("COM7", 38400, 8, 1, 0);
  EXPECT_EQ(ascii.Handle(), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine.OpenAscii("COM7", 38400, 8, 1, 0).Handle(), -1);
  const std::string busy = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(busy.starts_with(
      "Error opening Serial protocol: Serial port already open! (Serial protocol on COM7: "))
      << busy;
  engine.CloseSerial(ascii);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine.OpenRtu("COM7", 38400, 8, 1, 0).Handle(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Serial protocol on COM7 restored after 1 failures\n");
}

TEST(SerialChannels, RtuSlaveOnAPseudoTerminal) {
  PtyPair line(7);
  ModbusPeer slave(PeerKind::kPymodbus, PeerFraming::kRtu,
                   {.device = line.device_end(), .delay_first_ms = 0, .table_size = 0});
  protocol_test::RemoveRegistry();
  ModbusMainProtocol engine(protocol_test::WithVirtualCom());
  const Channel handle = engine.OpenRtu("COM7", 38400, 8, 1, 0);
  ASSERT_EQ(handle.Handle(), 0);
  std::vector<uint16_t> registers(2);
  ASSERT_EQ(test_support::ReadRegisters(engine, handle, wire::kInputRegister, 7, 3, registers),
            TransferSuccess);
  EXPECT_EQ(registers, (std::vector<uint16_t>{2002, 2003}));
  // A broadcast is sent and not answered.
  EXPECT_EQ(test_support::WriteSingle(engine, handle, wire::kHoldingRegister, 0, 1, 5),
            TransferSuccess);
  std::vector<int32_t> coils(4);
  ASSERT_EQ(test_support::ReadBits(engine, engine.SerialChannelAt(0), wire::kCoil, 7, 1, coils),
            TransferSuccess);
  EXPECT_EQ(coils, (std::vector<int32_t>{1, 0, 0, 1}));
}

// A line of `baud` bits per second on COMn: socat's pseudo-terminal pair, with
// tests/peers/paced_line.py between its device end and a pseudo-terminal of the device's own,
// passing each character on only after its time on the line (8N1: 10 bits).
class PacedLine {
 public:
  PacedLine(int com_number, int baud)
      : pair_(com_number),
        device_end_(folder_.path() / "device"),
        relay_({"/usr/bin/python3", test_support::PeerScript("paced_line.py"), "--line",
                pair_.device_end().string(), "--device-link", device_end_.string(), "--baud",
                std::to_string(baud)}) {
    if (!test_support::WaitForReady(relay_)) {
      throw std::runtime_error("paced_line.py did not start: " + relay_.Errors());
    }
  }
  const std::filesystem::path& device_end() const { return device_end_; }

 private:
  test_support::TempFolder folder_;
  PtyPair pair_;
  std::filesystem::path device_end_;
  test_support::ChildProcess relay_;
};

// Line time in ms of `characters` at 1200 baud 8N1.
long long At1200Baud(int characters) {
  return characters * 10LL * 1000 / 1200;
}

struct PacedReadCase {
  const char* name;
  PeerFraming framing;
  int reads;
  int request_characters;  // the frame of a read request
  int reply_characters;    // the frame of the reply with 125 registers
};

class PacedReadTest : public ::testing::TestWithParam<PacedReadCase> {};

// At 1200 baud the reply to a read of 125 registers takes 2.1 s (RTU) or 4.3 s (ASCII) on
// the line, longer than the 1000 ms reply time-out: the time-out runs to its first byte,
// and the rest comes within its time on the line. Every read succeeds at its first attempt.
TEST_P(PacedReadTest, ReadsOf125RegistersSucceedAt1200Baud) {
  const PacedReadCase& c = GetParam();
  PacedLine line(7, 1200);
  ModbusPeer slave(PeerKind::kPymodbus, c.framing,
                   {.device = line.device_end(), .delay_first_ms = 0, .table_size = 0});
  protocol_test::RemoveRegistry();
  ModbusMainProtocol engine(protocol_test::WithVirtualCom());
  const Channel channel = c.framing == PeerFraming::kRtu ? engine.OpenRtu("COM7", 1200, 8, 1, 0)
                                                         : engine.OpenAscii("COM7", 1200, 8, 1, 0);
  ASSERT_EQ(channel.Handle(), 0);
  const long long line_time = At1200Baud(c.request_characters + c.reply_characters);
  for (int i = 0; i < c.reads; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint16_t> registers(125, 0xDEAD);
    const auto start = Clock::now();
    ASSERT_EQ(test_support::ReadRegisters(engine, channel, wire::kHoldingRegister, 1,
                                          static_cast<int16_t>(1 + i), registers),
              TransferSuccess);
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    for (int k = 0; k < 125; ++k) ASSERT_EQ(registers[k], 1000 + i + k) << k;
    // The line really is that slow, and no second attempt was needed.
    EXPECT_GE(elapsed, line_time);
    EXPECT_LT(elapsed, line_time + 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, PacedReadTest,
    ::testing::Values(PacedReadCase{"Rtu", PeerFraming::kRtu, 3, 8, 3 + 250 + 2},
                      PacedReadCase{"Ascii", PeerFraming::kAscii, 2, 17, 1 + 2 * 254 + 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Nobody at the far end of a 1200-baud line: each of the read's two attempts still gives up
// 1000 ms after its request has crossed the line.
TEST(SerialChannels, UnansweredReadAt1200BaudFailsAfterTheReplyTimeout) {
  PacedLine line(7, 1200);
  protocol_test::RemoveRegistry();
  ModbusMainProtocol engine(protocol_test::WithVirtualCom());
  const Channel channel = engine.OpenRtu("COM7", 1200, 8, 1, 0);
  ASSERT_EQ(channel.Handle(), 0);
  std::vector<uint16_t> registers(125);
  const auto start = Clock::now();
  EXPECT_EQ(test_support::ReadRegisters(engine, channel, wire::kHoldingRegister, 1, 1, registers),
            TransferFailed);
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(engine.LastAttemptResult(), kMbusReplyTimeout);
  const long long attempt = At1200Baud(8) + 1000;
  EXPECT_GE(elapsed, 2 * attempt);
  EXPECT_LT(elapsed, 2 * attempt + 400);
}

}  // namespace
