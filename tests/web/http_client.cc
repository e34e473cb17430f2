/*
 * Sends one HTTP/1.1 request over a fresh loopback TCP connection and reads until the server
 * closes, an error occurs or the time runs out. It then splits the status line, the lower-cased
 * headers and the body. A chunked body is decoded into plain text. A failed connect, or an answer
 * with no blank line ending the headers, leaves status at 0.
 */
#include "tests/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

#include "platform/unique_fd.h"

namespace web_test {

std::string Reply::Header(const std::string& lower_name) const {
  // If a name appears more than once, this gives one of its values. A missing header and an empty
  // value both come back as "".
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

Reply Fetch(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers, int timeout_ms) {
  Reply reply;
  platform::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return reply;
  }
  // Connection: close makes the server end the connection after its answer, which is what normally
  // ends the read loop before the deadline.
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST with no body still gets Content-Length: 0, so the server does not wait for a body.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the buffer, so each pass resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error rather than SIGPIPE.
    const ssize_t n =
        send(socket_fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  // One deadline covers the whole read, and each poll waits only for what is left of it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket_fd.get(), POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = read(socket_fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is 12 characters, and the three-digit code sits at offset 9.
  if (line.size() < 12) return reply;
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  reply.body = raw.substr(head_end + 4);
  if (reply.Header("transfer-encoding") == "chunked") {
    std::string plain;
    size_t at = 0;
    // Each chunk is a hex size line, the data, then CRLF. For "5\r\nhello\r\n0\r\n\r\n", at moves
    // from 0 to 1+2+5+2=10, where size 0 stops the loop.
    while (at < reply.body.size()) {
      const size_t line_end = reply.body.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const size_t size = std::stoul(reply.body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      plain += reply.body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    reply.body = plain;
  }
  return reply;
}

}  // namespace web_test
