// The kit against independent slaves: pymodbus (Modbus/TCP, RTU over TCP, RTU and ASCII on
// socat pseudo-terminals) and libmodbus (Modbus/TCP and RTU). Values written are checked in
// the peer's own table dump.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "mbmaster/mbus_master.h"
#include "tests/support/child_process.h"
#include "tests/support/peers.h"

namespace {

using test_support::ModbusPeer;
using test_support::PeerFraming;
using test_support::PeerKind;
using test_support::PtyPair;
using test_support::TestEnvironment;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSlave = 17;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

bool IsSerial(PeerFraming framing) {
  return framing == PeerFraming::kRtu || framing == PeerFraming::kAscii;
}

// Opens the kit's master of the framing on a TCP port or on "COMn".
std::unique_ptr<MbusMasterFunctions> OpenMaster(PeerFraming framing, const std::string& host,
                                                int port, const std::string& port_name,
                                                int& result) {
  switch (framing) {
    case PeerFraming::kTcp:
    case PeerFraming::kRtuOverTcp: {
      std::unique_ptr<MbusTcpMasterProtocol> master;
      if (framing == PeerFraming::kTcp) {
        master = std::make_unique<MbusTcpMasterProtocol>();
      } else {
        master = std::make_unique<MbusRtuOverTcpMasterProtocol>();
      }
      result = master->SetPort(port);
      if (result == kMbusSuccess) result = master->OpenProtocol(host);
      return master;
    }
    case PeerFraming::kRtu: {
      auto master = std::make_unique<MbusRtuMasterProtocol>();
      result = master->OpenProtocol(port_name, 38400, 8, 1, 0);
      return master;
    }
    case PeerFraming::kAscii: {
      auto master = std::make_unique<MbusAsciiMasterProtocol>();
      result = master->OpenProtocol(port_name, 38400, 8, 1, 0);
      return master;
    }
  }
  return nullptr;
}

// A peer of one kind and framing, and an open master talking to it.
struct Session {
  Session(PeerKind kind, PeerFraming framing, const std::string& host = "127.0.0.1",
          int delay_first_ms = 0) {
    if (IsSerial(framing)) pty.emplace(5);
    peer.emplace(
        kind, framing,
        test_support::PeerOptions{.device = pty ? pty->device_end() : std::filesystem::path(),
                                  .delay_first_ms = delay_first_ms,
                                  .table_size = 0});
    int result = -1;
    master = OpenMaster(framing, host, peer->port(), pty ? pty->port_name() : "", result);
    if (result != kMbusSuccess) {
      throw std::runtime_error(std::string("open failed: ") + MbusErrorText(result));
    }
  }
  TestEnvironment folder;
  std::optional<PtyPair> pty;
  std::optional<ModbusPeer> peer;
  std::unique_ptr<MbusMasterFunctions> master;
};

struct PeerCase {
  const char* name;
  PeerKind kind;
  PeerFraming framing;
  const char* host;
};

class EveryFraming : public testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    try {
      session_ = std::make_unique<Session>(GetParam().kind, GetParam().framing, GetParam().host);
    } catch (const std::exception& e) {
      FAIL() << GetParam().name << ": " << e.what();
    }
  }
  std::unique_ptr<Session> session_;
};

TEST_P(EveryFraming, ReadsMatchThePeersLayout) {
  MbusMasterFunctions& m = *session_->master;
  std::vector<int32_t> coils(21);
  ASSERT_EQ(m.ReadCoils(kSlave, 1, coils), kMbusSuccess);
  for (std::size_t a = 0; a < coils.size(); ++a) EXPECT_EQ(coils[a], a % 3 == 0) << a;

  std::vector<int32_t> inputs(2000);
  ASSERT_EQ(m.ReadDiscreteInputs(kSlave, 1, inputs), kMbusSuccess);
  for (std::size_t a = 0; a < inputs.size(); ++a) ASSERT_EQ(inputs[a], a % 2 == 0) << a;

  std::vector<uint16_t> holding(125);
  ASSERT_EQ(m.ReadHoldingRegisters(kSlave, 6, holding), kMbusSuccess);
  for (std::size_t i = 0; i < holding.size(); ++i) EXPECT_EQ(holding[i], 1005 + i) << i;

  std::vector<uint16_t> input(1);
  ASSERT_EQ(m.ReadInputRegisters(kSlave, 200, input), kMbusSuccess);
  EXPECT_EQ(input[0], 2199);
}

TEST_P(EveryFraming, WritesLandInThePeersTables) {
  MbusMasterFunctions& m = *session_->master;
  ASSERT_EQ(m.WriteSingleCoil(kSlave, 2, 1), kMbusSuccess);
  ASSERT_EQ(m.WriteSingleCoil(kSlave, 1, 0), kMbusSuccess);
  ASSERT_EQ(m.WriteSingleRegister(kSlave, 3, 0xBEEF), kMbusSuccess);
  const std::vector<uint16_t> values = {7, 0x8000, 65535};
  ASSERT_EQ(m.WriteMultipleRegisters(kSlave, 10, values), kMbusSuccess);
  const auto tables = session_->peer->WaitForTables([](const nlohmann::json& t) {
    return t["holding_registers"][11] == 65535 && t["coils"][1] == 1;
  });
  EXPECT_EQ(tables["coils"][0], 0);
  EXPECT_EQ(tables["coils"][1], 1);
  EXPECT_EQ(tables["holding_registers"][2], 0xBEEF);
  EXPECT_EQ(tables["holding_registers"][9], 7);
  EXPECT_EQ(tables["holding_registers"][10], 0x8000);
  EXPECT_EQ(tables["holding_registers"][11], 65535);

  std::vector<uint16_t> back(12);
  ASSERT_EQ(m.ReadHoldingRegisters(kSlave, 1, back), kMbusSuccess);
  EXPECT_EQ(back[2], 0xBEEF);
  EXPECT_EQ(back[10], 0x8000);
  std::vector<int32_t> coils(3);
  ASSERT_EQ(m.ReadCoils(kSlave, 1, coils), kMbusSuccess);
  EXPECT_EQ(coils, (std::vector<int32_t>{0, 1, 0}));
}

// Slave 0: a serial line sends it as a broadcast and awaits nothing; a TCP kind awaits the
// reply as for any other unit.
TEST_P(EveryFraming, WriteToSlaveZero) {
  const auto start = Clock::now();
  ASSERT_EQ(session_->master->WriteSingleRegister(0, 50, 4242), kMbusSuccess);
  EXPECT_LT(MillisecondsSince(start), 500);
  const auto tables = session_->peer->WaitForTables(
      [](const nlohmann::json& t) { return t["holding_registers"][49] == 4242; });
  EXPECT_EQ(tables["holding_registers"][49], 4242);
}

TEST_P(EveryFraming, ExceptionRepliesGiveTheirCodes) {
  MbusMasterFunctions& m = *session_->master;
  std::vector<uint16_t> registers(4, 9);
  EXPECT_EQ(m.ReadHoldingRegisters(kSlave, 199, registers), kMbusException + 2);
  EXPECT_EQ(registers, std::vector<uint16_t>(4, 0));
  std::vector<int32_t> bits(1, 9);
  EXPECT_EQ(m.ReadCoils(kSlave, 2001, bits), kMbusException + 2);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(m.WriteSingleRegister(kSlave, 201, 1), kMbusException + 2);
  // The channel goes on working after an exception.
  EXPECT_EQ(m.ReadInputRegisters(kSlave, 1, registers), kMbusSuccess);
  EXPECT_EQ(registers[3], 2003);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, EveryFraming,
    testing::Values(PeerCase{"pymodbus_tcp", PeerKind::kPymodbus, PeerFraming::kTcp, "localhost"},
                    PeerCase{"pymodbus_rtu_over_tcp", PeerKind::kPymodbus, PeerFraming::kRtuOverTcp,
                             "127.0.0.1"},
                    PeerCase{"pymodbus_rtu", PeerKind::kPymodbus, PeerFraming::kRtu, ""},
                    PeerCase{"pymodbus_ascii", PeerKind::kPymodbus, PeerFraming::kAscii, ""},
                    PeerCase{"libmodbus_tcp", PeerKind::kLibmodbus, PeerFraming::kTcp, "127.0.0.1"},
                    PeerCase{"libmodbus_rtu", PeerKind::kLibmodbus, PeerFraming::kRtu, ""}),
    [](const testing::TestParamInfo<PeerCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A loopback listener that never accepts nor answers; the kernel completes up to `backlog`
// connections for it and drops the handshakes of any more.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 4) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(SilentDevice, EveryFramingTimesOutAfterItsTimeout) {
  SilentListener listener;
  TestEnvironment folder;
  PtyPair rtu_line(3);
  PtyPair ascii_line(4);
  const struct {
    PeerFraming framing;
    std::string port_name;
  } cases[] = {{PeerFraming::kTcp, ""},
               {PeerFraming::kRtuOverTcp, ""},
               {PeerFraming::kRtu, rtu_line.port_name()},
               {PeerFraming::kAscii, ascii_line.port_name()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.framing));
    int result = -1;
    auto master = OpenMaster(c.framing, "127.0.0.1", listener.port(), c.port_name, result);
    ASSERT_EQ(result, kMbusSuccess);
    std::vector<uint16_t> registers(2, 5);
    auto start = Clock::now();
    EXPECT_EQ(master->ReadHoldingRegisters(kSlave, 1, registers), kMbusReplyTimeout);
    EXPECT_GE(MillisecondsSince(start), 990);
    EXPECT_LT(MillisecondsSince(start), 1400);
    EXPECT_EQ(registers, std::vector<uint16_t>(2, 0));
    master->SetTimeout(200);
    start = Clock::now();
    EXPECT_EQ(master->WriteMultipleRegisters(kSlave, 1, registers), kMbusReplyTimeout);
    EXPECT_GE(MillisecondsSince(start), 190);
    EXPECT_LT(MillisecondsSince(start), 600);
    EXPECT_TRUE(master->IsOpen());
  }
}

TEST(TcpOpen, ClosedPortAndUnknownHostRefused) {
  int closed_port = 0;
  {
    SilentListener gone;
    closed_port = gone.port();
  }
  MbusTcpMasterProtocol master;
  ASSERT_EQ(master.SetPort(closed_port), kMbusSuccess);
  const auto start = Clock::now();
  EXPECT_EQ(master.OpenProtocol("127.0.0.1"), kMbusTcpConnectError);
  EXPECT_LT(MillisecondsSince(start), 500);
  EXPECT_FALSE(master.IsOpen());
  EXPECT_STREQ(MbusErrorText(kMbusTcpConnectError), "TCP/IP connection error");
  EXPECT_EQ(master.OpenProtocol("not a host name"), kMbusTcpConnectError);
}

TEST(TcpOpen, UnansweredConnectGivesUpAfterTheTimeout) {
  SilentListener full(0);
  MbusTcpMasterProtocol filler;
  ASSERT_EQ(filler.SetPort(full.port()), kMbusSuccess);
  ASSERT_EQ(filler.OpenProtocol("127.0.0.1"), kMbusSuccess);
  MbusRtuOverTcpMasterProtocol master;
  ASSERT_EQ(master.SetPort(full.port()), kMbusSuccess);
  const auto start = Clock::now();
  EXPECT_EQ(master.OpenProtocol("127.0.0.1"), kMbusTcpConnectError);
  EXPECT_GE(MillisecondsSince(start), 990);
  EXPECT_LT(MillisecondsSince(start), 1500);
  EXPECT_FALSE(master.IsOpen());
}

// A close from another thread breaks off a connect that nobody answers; a close before an
// open does not stop the next open.
TEST(TcpOpen, CloseBreaksOffAConnectInProgress) {
  SilentListener full(0);
  MbusTcpMasterProtocol filler;
  ASSERT_EQ(filler.SetPort(full.port()), kMbusSuccess);
  ASSERT_EQ(filler.OpenProtocol("127.0.0.1"), kMbusSuccess);
  MbusTcpMasterProtocol master;
  ASSERT_EQ(master.SetPort(full.port()), kMbusSuccess);
  master.Close();
  const auto start = Clock::now();
  auto open =
      std::async(std::launch::async, [&master] { return master.OpenProtocol("127.0.0.1"); });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(open.wait_for(milliseconds(0)), std::future_status::timeout);
  master.Close();
  ASSERT_EQ(open.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_EQ(open.get(), kMbusTcpConnectError);
  EXPECT_LT(MillisecondsSince(start), 700);
  EXPECT_EQ(master.OpenFailureCause(), "connect broken off by a close");
}

TEST(TcpOpen, TwoMastersTwoConnectionsAndNoSecondOpen) {
  TestEnvironment folder;
  ModbusPeer peer(PeerKind::kLibmodbus, PeerFraming::kTcp);
  MbusTcpMasterProtocol first;
  ASSERT_EQ(first.SetPort(peer.port()), kMbusSuccess);
  ASSERT_EQ(first.OpenProtocol("127.0.0.1"), kMbusSuccess);
  EXPECT_EQ(first.OpenProtocol("127.0.0.1"), kMbusIllegalState);
  EXPECT_EQ(first.SetPort(1), kMbusIllegalState);
  std::vector<uint16_t> registers(1);
  EXPECT_EQ(first.ReadHoldingRegisters(kSlave, 1, registers), kMbusSuccess);
  // Closed and opened again, the same master works on a new connection.
  first.Close();
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(first.ReadHoldingRegisters(kSlave, 1, registers), kMbusIllegalState);
  ASSERT_EQ(first.OpenProtocol("127.0.0.1"), kMbusSuccess);
  EXPECT_EQ(first.ReadHoldingRegisters(kSlave, 2, registers), kMbusSuccess);
  EXPECT_EQ(registers[0], 1001);
}

TEST(TcpPeer, DroppedConnectionReportedAndChannelNotOpen) {
  for (PeerKind kind : {PeerKind::kPymodbus, PeerKind::kLibmodbus}) {
    Session session(kind, PeerFraming::kTcp);
    std::vector<uint16_t> registers(3);
    ASSERT_EQ(session.master->ReadHoldingRegisters(kSlave, 1, registers), kMbusSuccess);
    session.peer->Kill();
    const auto start = Clock::now();
    EXPECT_EQ(session.master->ReadHoldingRegisters(kSlave, 1, registers), kMbusConnectionClosed);
    EXPECT_LT(MillisecondsSince(start), 500);
    EXPECT_FALSE(session.master->IsOpen());
  }
}

// A reply that comes after its request timed out never passes as the next one's reply.
TEST(LateReply, DroppedByTransactionOnTcp) {
  Session session(PeerKind::kPymodbus, PeerFraming::kTcp, "127.0.0.1", 1500);
  std::vector<uint16_t> first(5);
  EXPECT_EQ(session.master->ReadHoldingRegisters(kSlave, 1, first), kMbusReplyTimeout);
  std::vector<uint16_t> second(3);
  ASSERT_EQ(session.master->ReadHoldingRegisters(kSlave, 101, second), kMbusSuccess);
  EXPECT_EQ(second, (std::vector<uint16_t>{1100, 1101, 1102}));
}

TEST(LateReply, FlushedBeforeTheNextRequestOnSerial) {
  for (PeerFraming framing : {PeerFraming::kRtu, PeerFraming::kAscii}) {
    Session session(PeerKind::kPymodbus, framing, "", 1500);
    std::vector<uint16_t> first(3);
    EXPECT_EQ(session.master->ReadHoldingRegisters(kSlave, 1, first), kMbusReplyTimeout);
    std::this_thread::sleep_for(milliseconds(900));  // the late reply is waiting by now
    std::vector<uint16_t> second(3);
    ASSERT_EQ(session.master->ReadHoldingRegisters(kSlave, 101, second), kMbusSuccess);
    EXPECT_EQ(second, (std::vector<uint16_t>{1100, 1101, 1102}));
  }
}

TEST(SerialOpen, SettingsPortsAndHolders) {
  TestEnvironment folder;
  PtyPair line(7);
  std::filesystem::create_symlink("/dev/null", folder.dosdevices() / "com9");
  MbusRtuMasterProtocol missing;
  EXPECT_EQ(missing.OpenProtocol("\\\\.\\COM250", 9600, 8, 1, 0), kMbusOpenError);
  EXPECT_EQ(missing.OpenProtocol("COM9", 9600, 8, 1, 0), kMbusOpenError);
  EXPECT_EQ(missing.OpenProtocol("LPT1", 9600, 8, 1, 0), kMbusOpenError);

  MbusRtuMasterProtocol holder;
  ASSERT_EQ(holder.OpenProtocol("COM7", 38400, 8, 1, 0), kMbusSuccess);
  EXPECT_EQ(holder.OpenProtocol("COM7", 38400, 8, 1, 0), kMbusIllegalState);
  // RTU refuses 7 data bits before it looks at the port; ASCII takes them and meets the
  // port, here held by another master.
  MbusRtuMasterProtocol rtu;
  MbusAsciiMasterProtocol ascii;
  EXPECT_EQ(rtu.OpenProtocol("COM7", 38400, 7, 1, 0), kMbusIllegalArgument);
  EXPECT_EQ(ascii.OpenProtocol("COM7", 38400, 7, 1, 0), kMbusPortAlreadyOpen);
  EXPECT_EQ(rtu.OpenProtocol("COM7", 38400, 8, 1, 0), kMbusPortAlreadyOpen);
  for (const auto& [baud, data, stop, parity] :
       {std::tuple{57600L, 8, 1, 0}, {38400L, 8, 3, 0}, {38400L, 8, 1, 3}, {38400L, 9, 1, 0}}) {
    EXPECT_EQ(ascii.OpenProtocol("COM7", baud, data, stop, parity), kMbusIllegalArgument);
  }
  // Once closed, the port is free for others at once, though the holder still exists.
  holder.Close();
  EXPECT_FALSE(holder.IsOpen());
  // A pseudo-terminal takes only 8 data bits without parity: the port refuses the rest.
  EXPECT_EQ(ascii.OpenProtocol("COM7", 38400, 7, 1, 0), kMbusIllegalArgument);
  EXPECT_EQ(ascii.OpenProtocol("com7", 38400, 8, 1, 2), kMbusIllegalArgument);
  EXPECT_EQ(ascii.OpenProtocol("COM7", 62500, 8, 2, 0), kMbusSuccess);
  EXPECT_TRUE(ascii.IsOpen());
}

// Close() from another thread ends a transfer that is waiting for its reply, at once.
// A fault device of tests/peers/fault_device.py on a free loopback port, and a master on it.
struct FaultSession {
  explicit FaultSession(const std::string& fault)
      : device({"/usr/bin/python3", test_support::PeerScript("fault_device.py"), "--fault", fault,
                "--port", "0"}) {
    const std::optional<int> port = test_support::WaitForReady(device);
    if (!port) throw std::runtime_error("fault device did not start: " + device.Errors());
    int result = -1;
    master = OpenMaster(PeerFraming::kTcp, "127.0.0.1", *port, "", result);
    if (result != kMbusSuccess) throw std::runtime_error(MbusErrorText(result));
  }
  test_support::ChildProcess device;
  std::unique_ptr<MbusMasterFunctions> master;
};

// Devices that never stop sending cannot hold an attempt past its time-out: not with late
// replies to old transactions faster than they can be read, not with junk after a good
// reply (which the next request must not see).
TEST(EndlessSender, EveryAttemptEndsByItsDeadline) {
  const struct {
    const char* fault;
    int first;  // the first read's result
  } cases[] = {{"stale-flood", kMbusReplyTimeout}, {"junk-after-reply", kMbusSuccess}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    FaultSession session(c.fault);
    session.master->SetTimeout(300);
    std::vector<uint16_t> registers(2);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto start = Clock::now();
      const int result = session.master->ReadHoldingRegisters(kSlave, 1, registers);
      if (attempt == 0) {
        EXPECT_EQ(result, c.first);
      } else {
        EXPECT_NE(result, kMbusSuccess);
      }
      // The deadline, and room for a loaded machine; never the seconds a flood can last.
      EXPECT_LT(MillisecondsSince(start), 700) << "attempt " << attempt;
    }
  }
}

// A frame that arrives before its request is sent is never taken as the reply, even when
// it carries the transaction identifier that the request will have.
TEST(EarlyFrame, NeverTakenAsTheNextReply) {
  FaultSession session("reply-ahead");
  for (int read = 0; read < 4; ++read) {
    std::vector<uint16_t> registers(3);
    ASSERT_EQ(session.master->ReadHoldingRegisters(kSlave, 11, registers), kMbusSuccess);
    EXPECT_EQ(registers, (std::vector<uint16_t>{1010, 1011, 1012})) << "read " << read;
    // The early frame for the next request has arrived by now.
    std::this_thread::sleep_for(milliseconds(150));
  }
}

TEST(CloseFromAnotherThread, EndsTheWaitingTransfer) {
  SilentListener listener;
  TestEnvironment folder;
  PtyPair line(2);
  for (PeerFraming framing : {PeerFraming::kTcp, PeerFraming::kRtu}) {
    SCOPED_TRACE(static_cast<int>(framing));
    int result = -1;
    std::shared_ptr<MbusMasterFunctions> master =
        OpenMaster(framing, "127.0.0.1", listener.port(), line.port_name(), result);
    ASSERT_EQ(result, kMbusSuccess);
    const auto start = Clock::now();
    auto transfer = std::async(std::launch::async, [master] {
      std::vector<uint16_t> registers(10);
      return master->ReadHoldingRegisters(kSlave, 1, registers);
    });
    std::this_thread::sleep_for(milliseconds(100));
    master->Close();
    ASSERT_EQ(transfer.wait_for(milliseconds(300)), std::future_status::ready);
    EXPECT_NE(transfer.get(), kMbusSuccess);
    EXPECT_LT(MillisecondsSince(start), 400);
    EXPECT_FALSE(master->IsOpen());
    std::vector<uint16_t> registers(1);
    EXPECT_EQ(master->ReadHoldingRegisters(kSlave, 1, registers), kMbusIllegalState);
  }
}

}  // namespace
