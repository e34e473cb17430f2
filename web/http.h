// A small HTTP/1.1 server on libmicrohttpd: one thread per connection, bounded counts of
// connections (in all and per client address), bounded request headers and bodies, and
// responses that are either a whole body or a stream produced while the connection lasts.
#ifndef WEB_HTTP_H_
#define WEB_HTTP_H_

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace web {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> cookies;
  std::string body;

  std::string Header(const std::string& lower_name) const;
  std::string Cookie(const std::string& name) const;
  std::string Query(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // A stream in place of the body: called again and again on the connection's thread, it
  // returns the next piece (it may wait for it), or nullopt to end the response.
  std::function<std::optional<std::string>()> stream{};
};

using Handler = std::function<Response(const Request&)>;

struct ServerLimits {
  unsigned connections = 64;    // at once, in all
  unsigned per_address = 16;    // at once, from one client address
  size_t header_bytes = 16384;  // request line and headers
  size_t body_bytes = 16384;    // larger bodies are answered 413 and not read on
  unsigned idle_seconds = 60;   // a connection that sends nothing for this long is closed
};

// The address to listen on could not be used.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "127.0.0.1:8480", "[::1]:8480"; throws std::invalid_argument for anything else.
struct ListenAddress {
  std::string host;
  int port = 0;
  bool ipv6 = false;
};
ListenAddress ParseListenAddress(const std::string& text);

class HttpServer {
 public:
  // Listens at once; port 0 picks a free one. Every response also gets `common_headers`.
  HttpServer(const ListenAddress& address, const ServerLimits& limits,
             std::vector<std::pair<std::string, std::string>> common_headers, Handler handler);
  // Closes the listener and waits for the connections' threads: streams must end by then.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }

 private:
  friend struct HttpCallbacks;
  // Queues `response` on the connection; false when it could not.
  bool Answer(MHD_Connection* connection, Response response);

  ServerLimits limits_;
  std::vector<std::pair<std::string, std::string>> common_headers_;
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

// "a=1&b=x%20y" as names and values.
std::map<std::string, std::string> ParseForm(const std::string& text);

}  // namespace web

#endif  // WEB_HTTP_H_
