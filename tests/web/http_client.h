// A plain HTTP/1.1 client for the web view's tests: one request per connection, on loopback.
#ifndef TESTS_WEB_HTTP_CLIENT_H_
#define TESTS_WEB_HTTP_CLIENT_H_

#include <map>
#include <string>
#include <vector>

namespace web_test {

struct Reply {
  int status = 0;  // 0: no answer (connection refused or closed early)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

// Sends one request to 127.0.0.1:port and reads the whole answer (at most `timeout_ms`).
Reply Fetch(int port, const std::string& method, const std::string& path,
            const std::string& body = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            int timeout_ms = 15000);

}  // namespace web_test

#endif  // TESTS_WEB_HTTP_CLIENT_H_
