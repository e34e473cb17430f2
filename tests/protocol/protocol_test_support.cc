/*
 * Builds the fixtures the engine tests share: a run folder made on first use, a UTF-16LE registry
 * file naming the map's config path, byte images of .vct maps, and a loopback TCP peer that
 * swallows what it receives. The peer's thread alone owns its accepted connections; the destructor
 * and HangUp reach it only through atomic flags plus a byte written to a pipe that wakes its poll.
 */
#include "tests/protocol/protocol_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "config/archive.h"
#include "config/virtual_com_lookup.h"
#include "dbclient/vomrel_client.h"
#include "tests/support/temp_folder.h"

namespace protocol_test {

void PostText(const std::string& text) {
  PostSystemMessage(text.c_str());
}

EngineServices WithVirtualCom() {
  return {.FindVirtualCom = VirtualComLookupFor(PostText), .Pause = {}};
}
namespace {

using platform::UniqueFd;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::filesystem::path RunDir() {
  // A function-local static, so the environment is made once per process on the first call and
  // every later call returns the same folder.
  static const test_support::TestEnvironment environment;
  return environment.path();
}

// Set before any test runs: the client library opens the database once per process, and
// the engine reads the registry when it is made.
const bool kEnvironmentReady = (RunDir(), true);

void WriteConfigPathRegistry(const std::string& config_path) {
  std::string escaped;
  for (char c : config_path) {
    // A backslash or quote gets a backslash before it, so C:\Drv is written as C:\\Drv inside the
    // quoted value.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
      "\"ConfigPath\"=\"" +
      escaped + "\"\r\n";
  // After the two leading bytes, each character becomes its byte followed by a zero byte, e.g. 'A'
  // gives 41 00.
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  test_support::WriteFile(RunDir() / "registry.reg", bytes);
}

void RemoveRegistry() {
  std::filesystem::remove(RunDir() / "registry.reg");
}

std::vector<uint8_t> VctBytes(const std::vector<VctEntry>& entries, int entry_count) {
  ArchiveWriter archive;
  archive.WriteInt32(7);
  archive.WriteInt32(-3);
  std::vector<uint8_t> bytes;
  // ArchiveWriter only buffers, so its bytes must be appended and the writer reset before raw
  // bytes go straight into the output.
  const auto flush = [&] {
    bytes.insert(bytes.end(), archive.Bytes().begin(), archive.Bytes().end());
    archive = ArchiveWriter();
  };
  for (int i = 0; i < entry_count; ++i) {
    // Rows past the given entries use the VctEntry defaults: COM 0, port 0, empty address.
    const VctEntry entry = i < static_cast<int>(entries.size()) ? entries[i] : VctEntry{};
    archive.WriteInt32(entry.com_number);
    archive.WriteInt32(entry.tcp_port);
    if (entry.utf16) {
      // FF FE FF marks a UTF-16LE text; these tests keep it below 255 characters.
      flush();
      bytes.insert(bytes.end(), {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(entry.address.size())});
      for (char c : entry.address) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    } else {
      archive.WriteText(entry.address);
    }
    archive.WriteInt32(9600);
    // The row index as the second further integer lets ReadMap tests tell rows apart, e.g.
    // FurtherIntegers[1][254] is 254.
    archive.WriteInt32(i);
    archive.WriteInt32(-1);
    archive.WriteText("unused");
    archive.WriteText("");
    archive.WriteText("column three");
  }
  flush();
  return bytes;
}

SilentTcpPeer::SilentTcpPeer(int port) : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address = Loopback(port);
  // With port 0 the system picks a free port, and getsockname then reports it into port_.
  bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener_.get(), SOMAXCONN);
  socklen_t length = sizeof(address);
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
    wake_read_ = UniqueFd(pipe_fds[0]);
    wake_write_ = UniqueFd(pipe_fds[1]);
  }
  thread_ = std::thread([this] { Run(); });
}

SilentTcpPeer::~SilentTcpPeer() {
  stop_ = true;
  const char byte = 0;
  (void)!write(wake_write_.get(), &byte, 1);
  thread_.join();
}

void SilentTcpPeer::HangUp() {
  // Waits until Run has cleared the flag, so on return the connections it held are already
  // dropped.
  hang_up_ = true;
  const char byte = 0;
  (void)!write(wake_write_.get(), &byte, 1);
  while (hang_up_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SilentTcpPeer::Run() {
  std::vector<UniqueFd> connections;
  while (!stop_) {
    // Index 0 is the listener, 1 the wake pipe, and 2 onward the connections in vector order, so
    // fds[i] belongs to connections[i - 2].
    std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (const UniqueFd& connection : connections) fds.push_back({connection.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) {
      char drained[16];
      (void)!read(wake_read_.get(), drained, sizeof(drained));
      if (hang_up_) {
        connections.clear();
        hang_up_ = false;
        // Ends the pass here because the revents gathered for the cleared connections refer to
        // descriptors no longer held.
        continue;
      }
    }
    // Walk backwards so that erasing a connection the master closed keeps the indexes.
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      char buffer[512];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        // Data is only counted and never answered; a read of 0 or an error drops the connection
        // below.
        bytes_received_ += static_cast<std::size_t>(got);
      } else {
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
    // Accepted after the walk, so the new connection joins the poll set on the next pass;
    // connections_ counts every accept and never goes down.
    if (fds[0].revents & POLLIN) {
      connections.emplace_back(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++connections_;
    }
  }
}

}  // namespace protocol_test
