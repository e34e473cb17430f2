// Shared pieces of the engine tests: the per-run folder that the database, registry and
// dosdevices variables name, map and registry file writers and a raw TCP peer.
#ifndef TESTS_PROTOCOL_PROTOCOL_TEST_SUPPORT_H_
#define TESTS_PROTOCOL_PROTOCOL_TEST_SUPPORT_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "protocol/modbus_main_protocol.h"

namespace protocol_test {

// The folder of this test run; VOMREL_DB, TREVALO_REGISTRY and TREVALO_DOSDEVICES point
// into it for the whole run.
std::filesystem::path RunDir();

// Writes the registry file with the Ombrisk key's ConfigPath value (as regedit writes it,
// UTF-16LE); RemoveRegistry leaves the machine without a registry file.
void WriteConfigPathRegistry(const std::string& config_path);
void RemoveRegistry();

struct VctEntry {
  int com_number = 0;
  int tcp_port = 0;
  std::string address;
  bool utf16 = false;  // store the address in the archive's UTF-16LE form
};

// Hands a text to the database's system messages, as the programs hand map failures.
void PostText(const std::string& text);
// What the programs hand their engines: the virtual COM lookup posting its failures.
EngineServices WithVirtualCom();

// A .vct map holding the entries first, then empty entries up to entry_count.
std::vector<uint8_t> VctBytes(const std::vector<VctEntry>& entries, int entry_count = 255);

// A loopback TCP peer that never answers: it accepts connections and counts the bytes
// they bring. HangUp() closes every connection it holds.
class SilentTcpPeer {
 public:
  // Listens on `port` of the loopback address, or on a free one for 0.
  explicit SilentTcpPeer(int port = 0);
  ~SilentTcpPeer();
  SilentTcpPeer(const SilentTcpPeer&) = delete;
  SilentTcpPeer& operator=(const SilentTcpPeer&) = delete;

  int Port() const { return port_; }
  std::size_t BytesReceived() const { return bytes_received_; }
  int Connections() const { return connections_; }
  void HangUp();

 private:
  void Run();

  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  int port_ = 0;
  std::atomic<std::size_t> bytes_received_ = 0;
  std::atomic<int> connections_ = 0;
  std::atomic<bool> hang_up_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace protocol_test

#endif  // TESTS_PROTOCOL_PROTOCOL_TEST_SUPPORT_H_
