/*
 * Sets up the far ends of integration tests: Python and libmodbus slave processes, sockets that
 * accept but never answer, socat pseudo-terminal pairs, and readers for the files that peers dump.
 * Each peer class starts its ChildProcess in a temporary folder, then waits for the "ready" line
 * through WaitForReady to learn its port before any test uses it. Destruction kills the processes
 * and removes the links.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.h"

namespace test_support {

std::string PeerScript(const std::string& name) {
  return SourceDir() + "/tests/peers/" + name;
}

std::string LibmodbusSlavePath() {
  return LIBMODBUS_SLAVE_PATH;
}

int FreeTcpPort() {
  // Binding port 0 lets the kernel choose; the socket closes on return, leaving the port unused. A
  // failed bind gives -1.
  const platform::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return -1;
  }
  socklen_t length = sizeof(address);
  ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

namespace {

// Binds `listener` to address:port (0: a free one) and listens with `backlog`; returns the
// address bound.
sockaddr_in Listen(const platform::UniqueFd& listener, const std::string& address, int port,
                   int backlog) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof where;
  // SO_REUSEADDR lets a port still in TIME_WAIT from an earlier run be bound again.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), length) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
  }
  return where;
}

}  // namespace

HangingListener::HangingListener(const std::string& address, int port)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // A backlog of 0 leaves the accept queue one place, which the filler takes; the kernel
  // then drops the connects that follow without an answer.
  const sockaddr_in where = Listen(listener_, address, port, 0);
  // The queue still has room for this one connect, so it completes.
  if (::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    throw std::runtime_error("cannot fill " + address + ": " + std::strerror(errno));
  }
  port_ = ntohs(where.sin_port);
}

// listener_ is declared before port_, so the socket exists when port_'s initializer binds it.
SilentListener::SilentListener(const std::string& address, int port)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      port_(ntohs(Listen(listener_, address, port, 128).sin_port)) {}

namespace {

std::filesystem::path DosDevicesLink(int com_number) {
  const char* folder = std::getenv("TREVALO_DOSDEVICES");
  if (folder == nullptr || *folder == '\0') {
    // Refusing here keeps a test from creating links among the machine's own serial ports.
    throw std::logic_error("TREVALO_DOSDEVICES is not set; a test must not link machine ports");
  }
  // com_number 3 gives <folder>/com3.
  return std::filesystem::path(folder) / ("com" + std::to_string(com_number));
}

}  // namespace

// The members are declared in this order, so folder_ exists before device_end_ is built inside it.
PtyPair::PtyPair(int com_number)
    : com_number_(com_number),
      link_(DosDevicesLink(com_number)),
      device_end_(folder_.path() / "device"),
      socat_({"/usr/bin/socat", "-d", "pty,raw,echo=0,link=" + link_.string(),
              "pty,raw,echo=0,link=" + device_end_.string()}) {
  // The links appear only after socat has started, so the constructor waits for both before the
  // pair is used.
  if (!WaitForPath(link_, 5000) || !WaitForPath(device_end_, 5000)) {
    throw std::runtime_error("socat made no pty pair: " + socat_.Errors());
  }
}

PtyPair::~PtyPair() {
  // socat goes first, then link_, which lies in the dosdevices folder and not in folder_.
  socat_.Kill();
  std::error_code ignored;
  std::filesystem::remove(link_, ignored);
}

std::vector<std::string> ModbusPeer::Command(PeerKind kind, PeerFraming framing,
                                             const PeerOptions& options,
                                             const std::filesystem::path& dump) {
  if (kind == PeerKind::kLibmodbus) {
    if (framing == PeerFraming::kTcp) {
      return {LibmodbusSlavePath(), "--tcp", "0", "--dump", dump.string()};
    }
    // The libmodbus slave always answers as slave 17 on RTU.
    if (framing == PeerFraming::kRtu) {
      return {LibmodbusSlavePath(), "--rtu", options.device.string(), "--slave", "17", "--dump",
              dump.string()};
    }
    throw std::invalid_argument("the libmodbus slave speaks Modbus/TCP and RTU only");
  }
  // Indexed by the enum's order: kTcp, kRtuOverTcp, kRtu, kAscii.
  const char* names[] = {"tcp", "rtu-over-tcp", "rtu", "ascii"};
  std::vector<std::string> command = {"/usr/bin/python3", PeerScript("modbus_server.py"),
                                      "--framing", names[static_cast<int>(framing)]};
  if (framing == PeerFraming::kTcp || framing == PeerFraming::kRtuOverTcp) {
    // Port 0 makes the peer pick a free port, which it reports in its ready line.
    command.insert(command.end(), {"--port", "0"});
  } else {
    command.insert(command.end(), {"--device", options.device.string()});
  }
  command.insert(command.end(), {"--dump", dump.string(), "--delay-first-ms",
                                 std::to_string(options.delay_first_ms)});
  // A size of 0 leaves out the option, so the peer keeps its own table sizes.
  if (options.table_size > 0) {
    command.insert(command.end(), {"--table-size", std::to_string(options.table_size)});
  }
  return command;
}

ModbusPeer::ModbusPeer(PeerKind kind, PeerFraming framing, const PeerOptions& options)
    : dump_(files_.path() / "tables.json"), process_(Command(kind, framing, options, dump_)) {
  const std::optional<int> port = WaitForReady(process_);
  if (!port) throw std::runtime_error("Modbus peer did not start: " + process_.Errors());
  // Serial framings report plain "ready", so their port stays 0.
  port_ = *port;
}

nlohmann::json ModbusPeer::Tables() const {
  // Parsing without exceptions gives a discarded value for text that is not complete JSON, such as
  // a dump still being written.
  return nlohmann::json::parse(ReadFile(dump_), nullptr, false);
}

nlohmann::json ModbusPeer::WaitForTables(
    const std::function<bool(const nlohmann::json&)>& check) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    nlohmann::json tables = Tables();
    if (!tables.is_discarded() && check(tables)) return tables;
    // At the deadline the last dump is returned even if it fails check, so the caller must test it
    // again.
    if (std::chrono::steady_clock::now() > deadline) return tables;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// googletest uses this overload to print values in failure messages, e.g. "fn 16 address 0 values
// 1 2".
void PrintTo(const LoggedWrite& write, std::ostream* out) {
  *out << "fn " << write.function << " address " << write.address << " values";
  for (const int value : write.values) *out << ' ' << value;
}

std::vector<LoggedWrite> LoggedWrites(const std::string& log_path) {
  std::vector<LoggedWrite> writes;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    // Lines that fail to parse or have no "values", such as reads, are skipped.
    if (!request.is_discarded() && request.contains("values")) {
      writes.push_back({request["fn"], request["address"], request["values"]});
    }
  }
  return writes;
}

std::vector<std::pair<int, int>> SingleRegisterWrites(const std::string& log_path) {
  std::vector<std::pair<int, int>> writes;
  for (const LoggedWrite& write : LoggedWrites(log_path)) {
    // Function 6 writes one register, so its first value is the written value.
    if (write.function == 6) writes.emplace_back(write.address, write.values.at(0));
  }
  return writes;
}

std::vector<std::string> DriverDeviceCommand(const std::string& framing, const std::string& where,
                                             const std::string& log,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", PeerScript("driver_device.py"), "--framing", framing, "--log", log};
  if (framing == "tcp") {
    const std::size_t colon = where.find(':');
    argv.insert(argv.end(), {"--host", where.substr(0, colon), "--port", where.substr(colon + 1)});
  } else {
    argv.insert(argv.end(), {"--device", where});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

DriverDevice StartDriverDevice(const std::string& framing, const std::string& where,
                               const std::string& log, const std::vector<std::string>& options,
                               std::chrono::milliseconds ready_within) {
  DriverDevice device;
  device.log = log;
  // ChildProcess can be neither copied nor moved, so it is held through a pointer to let device be
  // returned.
  device.process =
      std::make_unique<ChildProcess>(DriverDeviceCommand(framing, where, log, options));
  const std::optional<int> port = WaitForReady(*device.process, ready_within);
  // Throwing destroys device, and with it the child.
  if (!port)
    throw std::runtime_error("driver_device.py did not start: " + device.process->Errors());
  device.port = *port;
  return device;
}

}  // namespace test_support
