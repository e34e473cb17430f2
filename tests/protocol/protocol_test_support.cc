#include "tests/protocol/protocol_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "config/archive.h"
#include "vomrel/store.h"

namespace protocol_test {
namespace {

std::filesystem::path& RunDirStorage() {
  static std::filesystem::path dir;
  return dir;
}

class ProtocolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/protocol_tests_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    RunDirStorage() = pattern;
    std::filesystem::create_directory(RunDirStorage() / "dosdevices");
    setenv("VOMREL_DB", (RunDirStorage() / "vomrel.db").c_str(), 1);
    setenv("TREVALO_REGISTRY", (RunDirStorage() / "registry.reg").c_str(), 1);
    setenv("TREVALO_DOSDEVICES", (RunDirStorage() / "dosdevices").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(RunDirStorage()); }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnvironment);

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::filesystem::path RunDir() {
  return RunDirStorage();
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void WriteConfigPathRegistry(const std::string& config_path) {
  std::string escaped;
  for (char c : config_path) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
      "\"ConfigPath\"=\"" +
      escaped + "\"\r\n";
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  WriteFile(RunDir() / "registry.reg", bytes);
}

void RemoveRegistry() {
  std::filesystem::remove(RunDir() / "registry.reg");
}

std::vector<uint8_t> VctBytes(const std::vector<VctEntry>& entries, int entry_count) {
  ArchiveWriter archive;
  archive.WriteInt32(7);
  archive.WriteInt32(-3);
  std::vector<uint8_t> bytes;
  const auto flush = [&] {
    bytes.insert(bytes.end(), archive.Bytes().begin(), archive.Bytes().end());
    archive = ArchiveWriter();
  };
  for (int i = 0; i < entry_count; ++i) {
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
    archive.WriteInt32(i);
    archive.WriteInt32(-1);
    archive.WriteText("unused");
    archive.WriteText("");
    archive.WriteText("column three");
  }
  flush();
  return bytes;
}

std::vector<std::string> NewSystemMessages() {
  static int64_t last_id = 0;
  const auto store = vomrel::OpenStore(std::getenv("VOMREL_DB"));
  std::vector<std::string> texts;
  for (const vomrel::LogLine& line : store->ReadLines(vomrel::LogKind::kSystemMessage, last_id)) {
    texts.push_back(line.text);
    last_id = line.id;
  }
  return texts;
}

int FreeTcpPort() {
  Fd socket_fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = Loopback(0);
  if (bind(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  socklen_t length = sizeof(address);
  getsockname(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool WaitForPath(const std::filesystem::path& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

SilentTcpPeer::SilentTcpPeer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address = Loopback(0);
  bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener_.Get(), SOMAXCONN);
  socklen_t length = sizeof(address);
  getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
  }
  thread_ = std::thread([this] { Run(); });
}

SilentTcpPeer::~SilentTcpPeer() {
  stop_ = true;
  const char byte = 0;
  (void)!write(wake_write_.Get(), &byte, 1);
  thread_.join();
}

void SilentTcpPeer::HangUp() {
  hang_up_ = true;
  const char byte = 0;
  (void)!write(wake_write_.Get(), &byte, 1);
  while (hang_up_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SilentTcpPeer::Run() {
  std::vector<Fd> connections;
  while (!stop_) {
    std::vector<pollfd> fds = {{listener_.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    for (const Fd& connection : connections) fds.push_back({connection.Get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) {
      char drained[16];
      (void)!read(wake_read_.Get(), drained, sizeof(drained));
      if (hang_up_) {
        connections.clear();
        hang_up_ = false;
        continue;
      }
    }
    // Walk backwards so that erasing a connection the master closed keeps the indexes.
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      char buffer[512];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        bytes_received_ += static_cast<std::size_t>(got);
      } else {
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
    if (fds[0].revents & POLLIN) {
      connections.emplace_back(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++connections_;
    }
  }
}

}  // namespace protocol_test
