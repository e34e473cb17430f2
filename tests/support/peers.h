// Peers the integration tests talk Modbus to: pymodbus and libmodbus slaves, socat
// pseudo-terminal pairs and free loopback ports.
#ifndef TESTS_SUPPORT_PEERS_H_
#define TESTS_SUPPORT_PEERS_H_

#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace test_support {

// The path of a peer script in tests/peers/.
std::string PeerScript(const std::string& name);
// The libmodbus slave program of the build.
std::string LibmodbusSlavePath();

// An unused loopback TCP port.
int FreeTcpPort();

// A listening socket on an IPv4 address (a loopback one: 127.x.y.z) whose accept queue a
// connection of its own fills, so that every later connect to it goes unanswered, as one to
// a host behind a firewall that drops it does. Port 0 picks a free one.
class HangingListener {
 public:
  explicit HangingListener(const std::string& address = "127.0.0.1", int port = 0);
  int port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  platform::UniqueFd filler_;
  int port_ = 0;
};

// A listening socket on an IPv4 address that is never accepted from: the kernel completes
// the connects to it (up to a queue of 128), and the requests sent on them are never read or
// answered, as by a device that is there and silent. Port 0 picks a free one.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address = "127.0.0.1", int port = 0);
  int port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  int port_ = 0;
};

// The writes in the request log of a driver_device.py peer (its --log file), in the order
// they arrived: function code, protocol address and the values written.
struct LoggedWrite {
  int function = 0;
  int address = 0;
  std::vector<int> values;
  bool operator==(const LoggedWrite&) const = default;
  auto operator<=>(const LoggedWrite&) const = default;
};
// For test failures: "fn 6 address 10 values 0".
void PrintTo(const LoggedWrite& write, std::ostream* out);
std::vector<LoggedWrite> LoggedWrites(const std::string& log_path);
// Of those, the single-register writes (function 6), as (address, value).
std::vector<std::pair<int, int>> SingleRegisterWrites(const std::string& log_path);

// A driver_device.py peer: a Modbus slave serving the tables its options give, which logs
// every request to its own file.
struct DriverDevice {
  std::unique_ptr<ChildProcess> process;
  int port = 0;  // the port it listens on (TCP)
  std::string log;
};

// The command line of a driver_device.py peer with `framing` ("tcp", "rtu", "ascii") on
// `where`, "HOST:PORT" for TCP (port 0 picks a free one) or the device end of a serial
// line, logging its requests to `log`, with further options such as {"--holding", "0:5,6"}.
std::vector<std::string> DriverDeviceCommand(const std::string& framing, const std::string& where,
                                             const std::string& log,
                                             const std::vector<std::string>& options = {});

// Starts that peer and waits (at most `ready_within`) until it serves. Throws with the
// peer's own words if it does not.
DriverDevice StartDriverDevice(const std::string& framing, const std::string& where,
                               const std::string& log, const std::vector<std::string>& options = {},
                               std::chrono::milliseconds ready_within = std::chrono::seconds(10));

// A socat pseudo-terminal pair: the project's end is the link comN in the dosdevices folder
// that TREVALO_DOSDEVICES names (see UseTestEnvironment), the device's end is device_end().
// Throws with socat's own words if the pair does not appear. The links go with the pair.
class PtyPair {
 public:
  explicit PtyPair(int com_number);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::filesystem::path& device_end() const { return device_end_; }
  std::string port_name() const { return "COM" + std::to_string(com_number_); }

 private:
  int com_number_;
  TempFolder folder_;
  std::filesystem::path link_;
  std::filesystem::path device_end_;
  ChildProcess socat_;
};

enum class PeerKind { kPymodbus, kLibmodbus };
enum class PeerFraming { kTcp, kRtuOverTcp, kRtu, kAscii };

struct PeerOptions {
  std::filesystem::path device;  // the line of a serial framing
  int delay_first_ms = 0;        // holds the first reply back (pymodbus only)
  int table_size = 0;            // entries of every table; 0 keeps the peer's own sizes
};

// A Modbus slave with the layout of tests/peers/modbus_server.py, its tables dumped to a
// JSON file after every write. TCP kinds listen on a free loopback port.
class ModbusPeer {
 public:
  ModbusPeer(PeerKind kind, PeerFraming framing, const PeerOptions& options = {});
  int port() const { return port_; }
  void Kill() { process_.Kill(); }
  // SIGSTOP makes a device that stops answering with its connection open; SIGCONT brings it
  // back.
  void Signal(int signal_number) const { process_.Signal(signal_number); }
  // The tables as the peer last dumped them.
  nlohmann::json Tables() const;
  // Waits (at most 3 s) until the dump satisfies `check`; returns the last dump read.
  nlohmann::json WaitForTables(const std::function<bool(const nlohmann::json&)>& check) const;

 private:
  static std::vector<std::string> Command(PeerKind kind, PeerFraming framing,
                                          const PeerOptions& options,
                                          const std::filesystem::path& dump);
  TempFolder files_;
  std::filesystem::path dump_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_PEERS_H_
