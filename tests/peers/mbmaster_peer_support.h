// Peers for the kit's integration tests: child processes (pymodbus, the libmodbus slave,
// socat) started and stopped by the tests, a per-test folder, and the peers' table dumps.
#ifndef TESTS_PEERS_MBMASTER_PEER_SUPPORT_H_
#define TESTS_PEERS_MBMASTER_PEER_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peers {

// A child process with its standard output on a pipe and its standard error in a file.
// Killed (SIGKILL) and reaped by the destructor or Kill().
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or an empty text after `timeout` or end of output.
  std::string ReadLine(std::chrono::milliseconds timeout);
  void Kill();
  // What the child wrote to standard error so far, for failure messages.
  std::string ErrorOutput() const;

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::filesystem::path stderr_file_;
  std::string pending_;
};

// A fresh folder for one test, removed with it; TREVALO_DOSDEVICES points into it.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path dosdevices() const { return path_ / "dosdevices"; }

 private:
  std::filesystem::path path_;
};

// A socat pseudo-terminal pair: the kit's end is the link dosdevices/comN, the device's end
// the returned path. Throws with socat's own words if the pair does not appear.
class PtyPair {
 public:
  PtyPair(const TestFolder& folder, int com_number);
  const std::filesystem::path& device_end() const { return device_end_; }
  std::string port_name() const { return "COM" + std::to_string(com_number_); }

 private:
  int com_number_;
  std::filesystem::path device_end_;
  ChildProcess socat_;
};

enum class PeerKind { kPymodbus, kLibmodbus };
enum class PeerFraming { kTcp, kRtuOverTcp, kRtu, kAscii };

// A Modbus slave peer with the layout of tests/peers/modbus_server.py, its tables dumped to
// a JSON file after every write. TCP kinds listen on a free loopback port.
class ModbusPeer {
 public:
  ModbusPeer(PeerKind kind, PeerFraming framing, const TestFolder& folder,
             const std::filesystem::path& device = {}, int delay_first_ms = 0);
  int port() const { return port_; }
  void Kill() { process_.Kill(); }
  // Waits (at most 3 s) until the dump satisfies `check`; returns the last dump read.
  nlohmann::json WaitForTables(const std::function<bool(const nlohmann::json&)>& check) const;

 private:
  static std::vector<std::string> Command(PeerKind kind, PeerFraming framing,
                                          const std::filesystem::path& device, int delay_first_ms,
                                          const std::filesystem::path& dump);
  std::filesystem::path dump_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace peers

#endif  // TESTS_PEERS_MBMASTER_PEER_SUPPORT_H_
