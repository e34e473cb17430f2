/*
 * Adapts libmicrohttpd to plain Request and Response values, with one thread per connection.
 * Access is called several times per request, gathering query, headers, cookies and body into a
 * RequestState kept in con_cls until the last call runs the handler, and Completed frees it.
 * Answer turns a Response into an MHD response carrying the common headers, a stream response
 * being pulled piece by piece through ReadStream.
 */
#include "web/http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace web {

// Keys are stored lower-cased by CollectHeader, so the name must be given lower-case; a missing
// header and an empty one both give an empty string.
std::string Request::Header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

std::string Request::Cookie(const std::string& name) const {
  auto found = cookies.find(name);
  return found == cookies.end() ? std::string() : found->second;
}

std::string Request::Query(const std::string& name) const {
  auto found = query.find(name);
  return found == query.end() ? std::string() : found->second;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XX with two hex digits one byte; any other '%' stays as it is, so
// a%2Bb+c%4 gives a+b c%4.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      plain += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      plain += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// What one request gathers while MHD hands it over in parts.
struct RequestState {
  Request request;
  bool too_large = false;
};

// A stream response's producer and the piece it has not sent yet.
struct StreamState {
  std::function<std::optional<std::string>()> next;
  std::string pending;
  size_t sent = 0;
};

enum MHD_Result CollectValue(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(cls);
  // A key reported twice keeps the value seen last; a key with no value maps to an empty string.
  if (key != nullptr) (*values)[key] = value != nullptr ? value : "";
  return MHD_YES;
}

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(cls);
  if (key == nullptr) return MHD_YES;
  std::string name = key;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  (*values)[name] = value != nullptr ? value : "";
  return MHD_YES;
}

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* state = static_cast<StreamState*>(cls);
  // Loops so an empty piece from the producer is skipped rather than sent; nullopt ends the
  // response.
  while (state->sent == state->pending.size()) {
    std::optional<std::string> next = state->next();
    if (!next) return MHD_CONTENT_READER_END_OF_STREAM;
    state->pending = std::move(*next);
    state->sent = 0;
  }
  // A piece larger than max goes out over several calls: 3000 bytes with max 1024 are sent as
  // 1024, 1024 and 952.
  const size_t length = std::min(max, state->pending.size() - state->sent);
  std::memcpy(buffer, state->pending.data() + state->sent, length);
  state->sent += length;
  return static_cast<ssize_t>(length);
}

void FreeStream(void* cls) {
  delete static_cast<StreamState*>(cls);
}

}  // namespace

std::map<std::string, std::string> ParseForm(const std::string& text) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  // <= so the piece after the last '&' is read too; empty pieces are skipped and a name without
  // '=' gets an empty value, so a=1&&b gives a=1 and b empty.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      form[Unescape(pair.substr(0, equals))] =
          equals == std::string::npos ? std::string() : Unescape(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return form;
}

ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string::npos)
      throw std::invalid_argument("--listen " + text + ": expected [ADDRESS]:PORT");
    address.host = text.substr(1, close - 1);
    address.ipv6 = true;
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
      throw std::invalid_argument("--listen " + text + ": expected ADDRESS:PORT");
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The length check comes first so stoi never sees more than five digits; port 0 is accepted.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoi(port) > 65535) {
    throw std::invalid_argument("--listen " + text + ": the port must be a number from 0 to 65535");
  }
  address.port = std::stoi(port);
  unsigned char bytes[sizeof(in6_addr)];
  // Checking the host here lets the server constructor rely on it; an empty host, or IPv4 text in
  // brackets, fails.
  if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), bytes) != 1) {
    throw std::invalid_argument("--listen " + text + ": " + address.host + " is no IP address");
  }
  return address;
}

struct HttpCallbacks {
  static enum MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload_data,
                                size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    // The first call for a request only gathers its query, headers and cookies; MHD calls again
    // with the body in parts and then once with none.
    if (state == nullptr) {
      state = new RequestState;
      *con_cls = state;
      state->request.method = method;
      state->request.path = url;
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectValue,
                                &state->request.query);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader,
                                &state->request.headers);
      MHD_get_connection_values(connection, MHD_COOKIE_KIND, &CollectValue,
                                &state->request.cookies);
      // A body announced too large is refused before it is read.
      const std::string length = state->request.Header("content-length");
      // The "0" prefix keeps stoull from throwing on a value without leading digits: abc reads as
      // 0 and 12x as 12, while more than 12 digits is refused outright.
      if (!length.empty() && (length.size() > 12 || std::stoull("0" + length.substr(0, 12)) >
                                                        server->limits_.body_bytes)) {
        return server->Answer(connection, TooLarge()) ? MHD_YES : MHD_NO;
      }
      return MHD_YES;
    }
    // Each part is consumed even once the body is too large, so MHD goes on to the final call,
    // where 413 is answered.
    if (*upload_data_size > 0) {
      if (state->request.body.size() + *upload_data_size > server->limits_.body_bytes) {
        state->too_large = true;
      } else {
        state->request.body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (state->too_large) return server->Answer(connection, TooLarge()) ? MHD_YES : MHD_NO;
    Response response;
    try {
      response = server->handler_(state->request);
    } catch (const std::exception& error) {
      response = Response{.status = 500,
                          .type = "text/plain; charset=utf-8",
                          .body = std::string("internal error: ") + error.what() + "\n"};
    }
    // MHD_NO when no answer could be queued makes MHD close the connection.
    return server->Answer(connection, std::move(response)) ? MHD_YES : MHD_NO;
  }

  static void Completed(void*, MHD_Connection*, void** con_cls, enum MHD_RequestTerminationCode) {
    // Runs when the request ends, however it ends, so the state made by the first Access call is
    // freed once.
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
  }

  static Response TooLarge() {
    return Response{
        .status = 413, .type = "text/plain; charset=utf-8", .body = "request body too large\n"};
  }
};

bool HttpServer::Answer(MHD_Connection* connection, Response response) {
  MHD_Response* answer;
  if (response.stream) {
    // FreeStream deletes the state when MHD destroys the response; if no response was made, it is
    // freed here instead.
    auto* stream = new StreamState{std::move(response.stream), {}, 0};
    // Pieces are passed on as they come: an event must not wait for a full buffer.
    answer =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &ReadStream, stream, &FreeStream);
    if (answer == nullptr) FreeStream(stream);
  } else {
    answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                             MHD_RESPMEM_MUST_COPY);
  }
  if (answer == nullptr) return false;
  MHD_add_response_header(answer, "Content-Type", response.type.c_str());
  for (const auto& [name, value] : common_headers_) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  const enum MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
  // Queueing keeps MHD's own reference, so dropping ours still lets the answer be sent.
  MHD_destroy_response(answer);
  return queued == MHD_YES;
}

HttpServer::HttpServer(const ListenAddress& address, const ServerLimits& limits,
                       std::vector<std::pair<std::string, std::string>> common_headers,
                       Handler handler)
    : limits_(limits), common_headers_(std::move(common_headers)), handler_(std::move(handler)) {
  sockaddr_storage socket_address{};
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&socket_address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&socket_address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
  }
  // One thread per connection lets a stream response block in its producer without holding up
  // other requests; the handler therefore runs on several threads at once.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  // errno is cleared so that a start failing without setting it gives the generic message rather
  // than a stale cause.
  errno = 0;
  daemon_ = MHD_start_daemon(
      flags, static_cast<uint16_t>(address.port), nullptr, nullptr, &HttpCallbacks::Access, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&socket_address),
      MHD_OPTION_CONNECTION_LIMIT, limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits_.per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.header_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds, MHD_OPTION_NOTIFY_COMPLETED,
      &HttpCallbacks::Completed, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    const int cause = errno;
    throw ListenError("cannot listen on " +
                      (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" +
                      std::to_string(address.port) + ": " +
                      (cause != 0 ? strerror(cause) : "the HTTP server did not start"));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // Reads back the bound port, so listening on port 0 reports the port the system chose.
  port_ = info != nullptr ? info->port : address.port;
}

HttpServer::~HttpServer() {
  // Connections with a stream still running keep this waiting until their producer returns nullopt
  // or the client goes; EventHub::Stop makes Next return nullopt.
  MHD_stop_daemon(daemon_);
}

}  // namespace web
