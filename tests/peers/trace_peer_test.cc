// The frame trace of masters talking to pymodbus slaves, over loopback TCP and on a socat
// pseudo-terminal: every frame sent and received with its decoding, the late reply that is
// dropped as stale, exception replies and time-outs, as a person reads them in the file.
// BRUMET_TRACE is set before anything in this program runs, as a user sets it for brumet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mbmaster/mbus_master.h"
#include "tests/support/peers.h"
#include "tests/support/temp_folder.h"

namespace {

using test_support::ModbusPeer;
using test_support::PeerFraming;
using test_support::PeerKind;
using test_support::PtyPair;
using test_support::TestEnvironment;

constexpr int kSlave = 17;

const std::string& TracePath() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("trace_peer_test_" + std::to_string(::getpid()) + ".log"))
                                      .string();
  return path;
}

// Before main, so before the first master asks for the process's trace.
const bool kTraceSet = [] {
  ::setenv("BRUMET_TRACE", TracePath().c_str(), 1);
  return true;
}();

class TraceFile : public testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove(TracePath()); }
};
[[maybe_unused]] const auto* const kTraceFile = testing::AddGlobalTestEnvironment(new TraceFile);

struct TraceLine {
  char direction;
  std::string hex;
  std::string decoding;
};

// The lines of one channel, without their times.
std::vector<TraceLine> LinesOf(const std::string& channel) {
  std::ifstream in(TracePath());
  std::vector<TraceLine> lines;
  for (std::string line; std::getline(in, line);) {
    const std::size_t channel_at = line.find(' ') + 1;
    if (line.compare(channel_at, channel.size() + 1, channel + " ") != 0) continue;
    const std::size_t direction_at = channel_at + channel.size() + 1;
    const std::size_t bar = line.find(" | ", direction_at);
    lines.push_back({line[direction_at], line.substr(direction_at + 2, bar - direction_at - 2),
                     line.substr(bar + 3)});
  }
  return lines;
}

std::string Describe(const std::vector<TraceLine>& lines) {
  std::string text;
  for (const TraceLine& l : lines)
    text += std::string(1, l.direction) + " " + l.hex + " | " + l.decoding + "\n";
  return text;
}

TEST(FrameTracePeers, ModbusTcpLateReplyExceptionAndTimeOut) {
  ASSERT_TRUE(kTraceSet);
  const TestEnvironment environment;
  // The first reply comes 1.5 s late: after the master's 1 s time-out, before the next read.
  ModbusPeer peer(PeerKind::kPymodbus, PeerFraming::kTcp,
                  {.device = {}, .delay_first_ms = 1500, .table_size = 0});
  MbusTcpMasterProtocol master;
  ASSERT_EQ(master.SetPort(peer.port()), kMbusSuccess);
  ASSERT_EQ(master.OpenProtocol("127.0.0.1"), kMbusSuccess);
  std::array<uint16_t, 2> registers{};
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 1, registers), kMbusReplyTimeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 1, registers), kMbusSuccess);
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 301, registers), kMbusException + 2);
  master.Close();

  const std::vector<TraceLine> lines = LinesOf("127.0.0.1:" + std::to_string(peer.port()));
  const std::vector<std::pair<char, std::string>> expected = {
      {'>', "tid 1 unit 17 fn 3 start 0 count 2 MBAP ok"},
      {'!', "Reply time-out"},
      {'<', "13 bytes from before the request, dropped as stale"},
      {'>', "tid 2 unit 17 fn 3 start 0 count 2 MBAP ok"},
      {'<', "tid 2 unit 17 fn 3 bytes 4 MBAP ok"},
      {'>', "tid 3 unit 17 fn 3 start 300 count 2 MBAP ok"},
      {'<', "tid 3 unit 17 fn 3 exception 2 MBAP ok"},
  };
  ASSERT_EQ(lines.size(), expected.size()) << Describe(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].direction, expected[i].first) << i << "\n" << Describe(lines);
    EXPECT_EQ(lines[i].decoding, expected[i].second) << i << "\n" << Describe(lines);
  }
  // The frames as they went over the wire: holding registers a hold 1000 + a.
  EXPECT_EQ(lines[0].hex, "00 01 00 00 00 06 11 03 00 00 00 02");
  EXPECT_EQ(lines[1].hex, "-");
  EXPECT_EQ(lines[2].hex, "00 01 00 00 00 07 11 03 04 03 E8 03 E9");
  EXPECT_EQ(lines[4].hex, "00 02 00 00 00 07 11 03 04 03 E8 03 E9");
  EXPECT_EQ(lines[6].hex, "00 03 00 00 00 03 11 83 02");
}

TEST(FrameTracePeers, RtuOnAPtyUntilTheDeviceStops) {
  const TestEnvironment environment;
  PtyPair line(7);
  ModbusPeer peer(PeerKind::kPymodbus, PeerFraming::kRtu,
                  {.device = line.device_end(), .delay_first_ms = 0, .table_size = 0});
  MbusRtuMasterProtocol master;
  ASSERT_EQ(master.OpenProtocol(line.port_name(), 38400, 8, 1, 0), kMbusSuccess);
  std::array<uint16_t, 2> registers{};
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 1, registers), kMbusSuccess);
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 301, registers), kMbusException + 2);
  peer.Kill();
  EXPECT_EQ(master.ReadHoldingRegisters(kSlave, 1, registers), kMbusReplyTimeout);
  master.Close();

  const std::vector<TraceLine> lines = LinesOf("COM7");
  const std::vector<std::pair<char, std::string>> expected = {
      {'>', "unit 17 fn 3 start 0 count 2 CRC ok"},   {'<', "unit 17 fn 3 bytes 4 CRC ok"},
      {'>', "unit 17 fn 3 start 300 count 2 CRC ok"}, {'<', "unit 17 fn 3 exception 2 CRC ok"},
      {'>', "unit 17 fn 3 start 0 count 2 CRC ok"},   {'!', "Reply time-out"},
  };
  ASSERT_EQ(lines.size(), expected.size()) << Describe(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].direction, expected[i].first) << i << "\n" << Describe(lines);
    EXPECT_EQ(lines[i].decoding, expected[i].second) << i << "\n" << Describe(lines);
  }
  EXPECT_EQ(lines[0].hex, "11 03 00 00 00 02 C6 9B");
  EXPECT_TRUE(lines[1].hex.starts_with("11 03 04 03 E8 03 E9 ")) << lines[1].hex;
}

}  // namespace
