// The web view's pages, API and metrics over the point database: what each request gets, who
// may read and write, and the headers every answer carries.
#ifndef WEB_APP_H_
#define WEB_APP_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web/events.h"
#include "web/http.h"
#include "web/plant.h"
#include "web/sessions.h"
#include "web/users.h"

namespace web {

struct AppOptions {
  // Reading (pages, API, metrics, the live stream) needs a login too.
  bool read_needs_login = false;
  std::chrono::seconds session_lifetime{8 * 3600};
  // A failed login answers after this long, and holds up every other login meanwhile.
  std::chrono::milliseconds failed_login_delay{1000};
};

// Content-Security-Policy and friends: scripts and styles only from files of the view itself,
// never framed, types as sent.
std::vector<std::pair<std::string, std::string>> SecurityHeaders();

class App {
 public:
  // `users` may be null: then nobody can log in, and nothing can be written.
  App(Plant& plant, EventHub& events, std::unique_ptr<Users> users, AppOptions options);

  Response Handle(const Request& request);

 private:
  struct Caller;
  Caller Identify(const Request& request);
  Response Page(const Request& request, const Caller& caller);
  Response Api(const Request& request, const Caller& caller);
  Response ApiLogin(const Request& request);
  Response FormLogin(const Request& request);
  Response SetFromForm(const Request& request, const Caller& caller, int point);
  Response SetFromApi(const Request& request, const Caller& caller, int point);
  // Requests the write as the tool's set does and records a change line naming the user;
  // the message an operator is shown. Throws vomrel::WriteRefused, DatabaseUnavailable.
  std::string RequestWrite(const std::string& user, int point, double value);
  bool CheckLogin(const std::string& user, const std::string& password);

  Response PointsPage(const Request& request, const Caller& caller);
  Response PointPage(const Request& request, const Caller& caller, int point,
                     const std::string& notice, int status);
  Response DevicesPage(const Caller& caller);
  Response LinesPage(const Request& request, const Caller& caller, bool messages);
  Response SlotsPage(const Caller& caller);
  Response LoginPage(const std::string& notice, int status);
  Response Metrics();
  Response Events();
  std::string Layout(const std::string& title, const Caller& caller, const std::string& body,
                     const std::string& page_name, const std::string& unavailable = "");
  Response Unavailable(const std::string& title, const Caller& caller, const std::string& why);

  Plant& plant_;
  EventHub& events_;
  std::unique_ptr<Users> users_;
  AppOptions options_;
  Sessions sessions_;
  std::mutex login_mutex_;
};

}  // namespace web

#endif  // WEB_APP_H_
