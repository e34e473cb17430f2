/*
 * Support code that lets tests run Modbus peers and serial pty pairs as child processes.
 * ChildProcess starts a program with its stdout on a pipe and its stderr in a file, and ReadLine
 * collects that output line by line until a deadline. TestFolder makes a temporary folder and
 * points TREVALO_DOSDEVICES, TREVALO_REGISTRY and VOMREL_DB into it for this process and every
 * child started after it. PtyPair and ModbusPeer take their paths from a TestFolder, so it must be
 * built first. ModbusPeer waits for the peer's "ready" line, keeps any port it reports, and
 * WaitForTables polls the peer's JSON dump of its tables.
 */
#include "tests/peers/mbmaster_peer_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace peers {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& stderr_file)
    : stderr_file_(stderr_file) {
  int pipe_fds[2];
  // dup2 clears close-on-exec on the new descriptor, so the child keeps the pipe as stdout while
  // both original pipe ends close when it runs exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // args[0] must be a path because posix_spawn does no PATH search; it returns an error number
  // instead of setting errno, which is why spawned goes to strerror.
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (spawned != 0) {
    pid_ = -1;
    ::close(stdout_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
}

ChildProcess::~ChildProcess() {
  Kill();
  ::close(stdout_fd_);
}

void ChildProcess::Kill() {
  // Kill can be called more than once: after reaping, pid_ is -1, so the destructor does nothing
  // more.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A complete line already in pending_ is returned first. For example, with "ready 5020\nx" it
// returns "ready 5020" and keeps "x". A timeout or end of file returns an empty string, which
// looks the same as an empty line.
std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{stdout_fd_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check above instead of failing.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    // A partial line left in pending_ when the pipe closes is never returned.
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::ErrorOutput() const {
  std::ifstream in(stderr_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestFolder::TestFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mbmaster-peer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::create_directory(dosdevices());
  ::setenv("TREVALO_DOSDEVICES", dosdevices().c_str(), 1);
  ::setenv("TREVALO_REGISTRY", (path_ / "registry.reg").c_str(), 1);
  ::setenv("VOMREL_DB", (path_ / "vomrel.db").c_str(), 1);
}

// The error_code form keeps the destructor from throwing.
TestFolder::~TestFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PtyPair::PtyPair(const TestFolder& folder, int com_number)
    : com_number_(com_number),
      device_end_(folder.path() / ("device" + std::to_string(com_number))),
      socat_({"/usr/bin/socat", "-d",
              "pty,raw,echo=0,link=" +
                  (folder.dosdevices() / ("com" + std::to_string(com_number))).string(),
              "pty,raw,echo=0,link=" + device_end_.string()},
             folder.path() / ("socat" + std::to_string(com_number) + ".err")) {
  // The driver opens this link as comN. The loop checks every 10 ms for up to 5 s until socat has
  // made both links.
  const auto kit_end = folder.dosdevices() / ("com" + std::to_string(com_number));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(std::filesystem::exists(kit_end) && std::filesystem::exists(device_end_))) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("socat made no pty pair: " + socat_.ErrorOutput());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ModbusPeer::Command(PeerKind kind, PeerFraming framing,
                                             const std::filesystem::path& device,
                                             int delay_first_ms,
                                             const std::filesystem::path& dump) {
  const bool tcp = framing == PeerFraming::kTcp || framing == PeerFraming::kRtuOverTcp;
  if (kind == PeerKind::kLibmodbus) {
    if (framing == PeerFraming::kTcp) {
      // With port 0 the slave binds a free port and reports it as "ready PORT".
      return {LIBMODBUS_SLAVE_PATH, "--tcp", "0", "--dump", dump.string()};
    }
    if (framing == PeerFraming::kRtu) {
      return {LIBMODBUS_SLAVE_PATH, "--rtu", device.string(), "--slave", "17", "--dump",
              dump.string()};
    }
    throw std::invalid_argument("the libmodbus slave speaks Modbus/TCP and RTU only");
  }
  // The array is indexed by the framing's integer value, so its order must follow PeerFraming's
  // enumerators.
  const char* names[] = {"tcp", "rtu-over-tcp", "rtu", "ascii"};
  std::vector<std::string> command = {"/usr/bin/python3",
                                      std::string(MBMASTER_PEERS_DIR) + "/modbus_server.py",
                                      "--framing", names[static_cast<int>(framing)]};
  if (tcp) {
    command.insert(command.end(), {"--port", "0"});
  } else {
    command.insert(command.end(), {"--device", device.string()});
  }
  // Only the Python server gets delay_first_ms; the libmodbus branch ignores it.
  command.insert(command.end(),
                 {"--dump", dump.string(), "--delay-first-ms", std::to_string(delay_first_ms)});
  return command;
}

ModbusPeer::ModbusPeer(PeerKind kind, PeerFraming framing, const TestFolder& folder,
                       const std::filesystem::path& device, int delay_first_ms)
    : dump_(folder.path() / "tables.json"),
      process_(Command(kind, framing, device, delay_first_ms, dump_), folder.path() / "peer.err") {
  const std::string line = process_.ReadLine(std::chrono::seconds(15));
  if (!line.starts_with("ready")) {
    throw std::runtime_error("Modbus peer did not start: " + process_.ErrorOutput());
  }
  // "ready 5020" gives substr(6) == "5020". The RTU line "ready" has size 5, so port_ keeps its
  // prior value.
  if (line.size() > 6) port_ = std::stoi(line.substr(6));
}

nlohmann::json ModbusPeer::WaitForTables(
    const std::function<bool(const nlohmann::json&)>& check) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  nlohmann::json tables;
  for (;;) {
    std::ifstream in(dump_);
    // With exceptions off, a missing or unparsable file gives a discarded value, and the loop
    // tries again.
    tables = nlohmann::json::parse(in, nullptr, false);
    if (!tables.is_discarded() && check(tables)) return tables;
    // After 3 s it returns the last tables even if check failed, so the caller must check them
    // again.
    if (std::chrono::steady_clock::now() > deadline) return tables;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace peers
