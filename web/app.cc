/*
 * Serves the plant's web view and its JSON API from one entry point, Handle, which sends each
 * request to static files, login and logout, the API, metrics or the HTML pages. A caller is first
 * matched to a session through the session cookie, and that session's CSRF token must come back
 * with every write or logout, in a form field or the X-CSRF-Token header. Reads and writes of the
 * point database go through plant_.Read and plant_.Write callbacks; a DatabaseUnavailable thrown
 * inside them becomes a 503. Every HTML page is wrapped by Layout, whose data-field and data-time
 * attributes give the page's script the cells it updates from the event stream.
 */
#include "web/app.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "dbclient/vomrel_client.h"
#include "vomrel/output_request.h"
#include "web/html.h"
#include "web/metrics.h"
#include "web/plant_json.h"
#include "web/static_files.h"

namespace web {

using nlohmann::json;

namespace {

// Holds the token that sessions_ looks up; it is set on login and cleared with Max-Age 0 on
// logout.
constexpr char kSessionCookie[] = "vomrel_session";
// The login form's token, compared with the form's field: a form posted from elsewhere lacks it.
constexpr char kLoginCookie[] = "vomrel_login";
// Lines per page of the messages and changes pages; LinesPage steps back through line ids by this
// many per page.
constexpr int kLinesPerPage = 50;
// A driver claims an output point with status 13 and an input point with 25.
constexpr int kOutputBit = 0x04;

// Every JSON answer ends in a newline after the dumped body.
Response Json(int status, const json& body) {
  return Response{.status = status, .type = "application/json", .body = Dump(body) + "\n"};
}

// Error answers share one shape, {"error": TEXT}, so a client reads failures the same way on every
// path.
Response JsonError(int status, const std::string& error) {
  return Json(status, {{"error", error}});
}

// Uses 303 so the browser follows with a GET, whatever method led here; this keeps a reload from
// posting a form again.
Response Redirect(const std::string& where) {
  return Response{.status = 303,
                  .type = "text/plain; charset=utf-8",
                  .body = "",
                  .headers = {{"Location", where}}};
}

// SameSite=Strict keeps the browser from sending the cookie on requests started by other sites,
// and HttpOnly keeps it from the page's script; a Max-Age of 0 makes the browser drop the cookie
// at once.
std::string Cookie(const std::string& name, const std::string& value, std::chrono::seconds age) {
  return name + "=" + value +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(age.count());
}

// A whole decimal number in [low, high], else nullopt.
std::optional<int> WholeNumber(const std::string& text, int low, int high) {
  // The limit of ten digits means stoll below cannot overflow, so it never throws; a sign, space
  // or dot fails the digit test. For example "007" gives 7, while "+5" and "12345678901" give
  // nullopt.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const long long n = std::stoll(text);
  // The range is checked on the long long before the narrowing cast, so a value such as 9999999999
  // is refused rather than wrapped into an int.
  if (n < low || n > high) return std::nullopt;
  return static_cast<int>(n);
}

// A finite number written in full, else nullopt.
std::optional<double> Decimal(const std::string& text) {
  // strtod reads the whole text, so "12.5" passes while "12.5x" is refused by the end check below;
  // infinities and NaN are refused even when written in full, as "inf" or "nan".
  if (text.empty() || text.size() > 64) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// %.9g keeps nine significant digits and drops trailing zeros: 0.1 shows as "0.1" and 1234567890
// as "1.23456789e+09".
std::string FormatValue(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The words the pages show for a point's state; the page's script says the same from the JSON.
std::string StatusWords(const vomrel::PointState& p) {
  // The failed bit wins over ownership, so a failed point reads "FAILED" even while a driver owns
  // it.
  std::string words = (p.status & kPointStatusFailed) ? "FAILED"
                      : p.owner != vomrel::kNoSlot    ? "good"
                                                      : "not owned";
  if (p.pending) words += ", write pending";
  return words;
}

// A pending request is checked first; delivered is only read once the request has left the queue,
// and no value means the driver has said nothing.
std::string DeliveryWords(const vomrel::PointState& p) {
  if (p.pending) return "waits for its driver";
  if (!p.delivered) return "no word";
  return *p.delivered ? "delivered to the device" : "NOT delivered";
}

// A point owned on another host reads as host/slot, for example "plc2/3"; one owned on this
// machine shows only the slot number.
std::string Owner(const vomrel::PointState& p) {
  if (p.owner == vomrel::kNoSlot) return "-";
  return p.owner_host.empty() ? std::to_string(p.owner)
                              : p.owner_host + "/" + std::to_string(p.owner);
}

// Both the machine-readable attribute and the visible text carry the ISO time, so the cell reads
// sensibly even if the script never rewrites it.
std::string TimeCell(const std::optional<int64_t>& ms) {
  if (!ms) return "<td>never</td>";
  return "<td><time datetime=\"" + IsoTime(*ms) + "\">" + IsoTime(*ms) + "</time></td>";
}

// A device is failing while its last failure came after its last good reply.
bool Failing(const vomrel::DeviceRecord& d) {
  // A device that has failed but never answered counts as failing; one with no recorded error
  // never does.
  return d.last_error_time && (!d.last_good_time || *d.last_error_time > *d.last_good_time);
}

std::string Lower(std::string text) {
  // Each char goes through unsigned char first because std::tolower has undefined behaviour for
  // negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The policy allows scripts, styles, images and fetches only from this server and forbids framing;
// no-store keeps point values out of browser caches.
std::vector<std::pair<std::string, std::string>> SecurityHeaders() {
  return {{"Content-Security-Policy",
           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
           "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
          {"X-Frame-Options", "DENY"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"}};
}

// token keeps the cookie's text even when no session matches it, so logout can close the session
// by the same token it was found with.
struct App::Caller {
  std::optional<Session> session;
  std::string token;
};

// The session table is built with the configured lifetime, which also becomes the Max-Age of the
// session cookie through sessions_.lifetime().
App::App(Plant& plant, EventHub& events, std::unique_ptr<Users> users, AppOptions options)
    : plant_(plant),
      events_(events),
      users_(std::move(users)),
      options_(options),
      sessions_(options.session_lifetime) {}

// No cookie means no lookup; an unknown or expired token leaves session empty, and the caller is
// treated as logged out.
App::Caller App::Identify(const Request& request) {
  Caller caller;
  caller.token = request.Cookie(kSessionCookie);
  if (!caller.token.empty()) caller.session = sessions_.Find(caller.token);
  return caller;
}

// The lock is held through the delay, so while one failed attempt sleeps every other login waits
// behind it. With no users file, every attempt fails after the delay.
bool App::CheckLogin(const std::string& user, const std::string& password) {
  // One login at a time, and a failed one holds the next back: guessing is slow.
  std::lock_guard lock(login_mutex_);
  if (users_ && users_->Check(user, password)) return true;
  std::this_thread::sleep_for(options_.failed_login_delay);
  return false;
}

Response App::Handle(const Request& request) {
  // Static files are served before the caller is identified or any login rule applies, so the
  // login page can load its stylesheet and script; the prefix of eight characters is cut off to
  // form the file's name.
  if (request.path.starts_with("/static/")) {
    if (request.method != "GET")
      return Response{.status = 405, .type = "text/plain", .body = "GET only\n"};
    const StaticFile* file = FindStaticFile(request.path.substr(8));
    if (file == nullptr)
      return Response{.status = 404, .type = "text/plain", .body = "not found\n"};
    return Response{.status = 200, .type = file->type, .body = std::string(file->content)};
  }
  const Caller caller = Identify(request);
  // Both login paths come before the read_needs_login check, so they stay reachable without a
  // session.
  if (request.path == "/api/login" && request.method == "POST") return ApiLogin(request);
  if (request.path == "/login") {
    if (request.method == "POST") return FormLogin(request);
    return LoginPage("", 200);
  }
  // Logout needs the session's CSRF token, taken from the form on /logout and from the header on
  // /api/logout, so another site cannot end a session by posting here.
  if (request.path == "/logout" || request.path == "/api/logout") {
    if (request.method != "POST") return JsonError(405, "POST only");
    if (!caller.session) return Redirect("/login");
    const std::string token = request.path == "/logout" ? ParseForm(request.body)["csrf"]
                                                        : request.Header("x-csrf-token");
    if (!SameToken(token, caller.session->csrf)) return JsonError(403, "no CSRF token");
    sessions_.Close(caller.token);
    Response out = request.path == "/logout" ? Redirect("/login") : Json(200, {{"user", nullptr}});
    // The session cookie is cleared on the answer as well as in the table, so the browser stops
    // sending a token that is no longer valid.
    out.headers.push_back({"Set-Cookie", Cookie(kSessionCookie, "", std::chrono::seconds(0))});
    return out;
  }
  const bool api = request.path.starts_with("/api/");
  // With read_needs_login, API and metrics callers get a 401 they can act on, while browsers are
  // sent to the login form.
  if (options_.read_needs_login && !caller.session) {
    if (api || request.path == "/metrics") return JsonError(401, "log in first (POST /api/login)");
    return Redirect("/login");
  }
  // Only the metrics, API and page handlers sit inside the try, so a database outage turns into
  // JSON for machine paths and an HTML page for browsers.
  try {
    if (request.path == "/metrics") {
      if (request.method != "GET") return JsonError(405, "GET only");
      return Metrics();
    }
    if (api) return Api(request, caller);
    return Page(request, caller);
  } catch (const DatabaseUnavailable& error) {
    if (api || request.path == "/metrics") return JsonError(503, error.what());
    return Unavailable("Point database", caller, error.what());
  }
}

Response App::ApiLogin(const Request& request) {
  // Parsing with no callback and exceptions off yields a discarded value instead of throwing,
  // which the check below turns into a 400.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("user") ||
      !body.contains("password") || !body["user"].is_string() || !body["password"].is_string()) {
    return JsonError(400, "expected {\"user\": NAME, \"password\": PASSWORD}");
  }
  const std::string user = body["user"];
  if (!CheckLogin(user, body["password"])) return JsonError(401, "wrong user name or password");
  const std::string token = sessions_.Open(user);
  // The CSRF token is returned in the body because an API client must echo it in X-CSRF-Token on
  // each later write or logout.
  Response out = Json(200, {{"user", user}, {"csrf", sessions_.Find(token)->csrf}});
  out.headers.push_back({"Set-Cookie", Cookie(kSessionCookie, token, sessions_.lifetime())});
  return out;
}

Response App::FormLogin(const Request& request) {
  std::map<std::string, std::string> form = ParseForm(request.body);
  // The hidden field must match the cookie LoginPage set along with the form; a form posted from
  // another site has no such pair, and a stale one fails with 403.
  if (!SameToken(form["csrf"], request.Cookie(kLoginCookie))) {
    return LoginPage("The form had expired; log in again.", 403);
  }
  if (!CheckLogin(form["user"], form["password"])) {
    return LoginPage("Wrong user name or password.", 401);
  }
  const std::string token = sessions_.Open(form["user"]);
  Response out = Redirect("/points");
  out.headers.push_back({"Set-Cookie", Cookie(kSessionCookie, token, sessions_.lifetime())});
  // The one-use login token is dropped after a successful login, so the same form cannot be posted
  // again.
  out.headers.push_back({"Set-Cookie", Cookie(kLoginCookie, "", std::chrono::seconds(0))});
  return out;
}

// The output request and its line in the change log are written in one Write callback; a
// WriteRefused thrown by RequestOutputValue leaves this method before the line is appended and
// reaches the caller.
std::string App::RequestWrite(const std::string& user, int point, double value) {
  std::string message;
  plant_.Write([&](vomrel::Store& store) {
    const vomrel::OutputRequest request = vomrel::RequestOutputValue(store, point, value);
    message =
        request.text + (request.owner ? ": write requested of " + vomrel::DriverName(*request.owner)
                                      : ": write requested; it waits for a driver");
    store.AppendLine(vomrel::LogKind::kChange, "vomrel serve", "user " + user + ": " + message);
  });
  return message;
}

// An API write needs a session and the session's CSRF token in the header; the body must be an
// object whose "value" is a JSON number.
Response App::SetFromApi(const Request& request, const Caller& caller, int point) {
  if (!caller.session) return JsonError(401, "log in first (POST /api/login)");
  if (!SameToken(request.Header("x-csrf-token"), caller.session->csrf)) {
    return JsonError(403, "the X-CSRF-Token header must carry the token the login answered");
  }
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("value") ||
      !body["value"].is_number()) {
    return JsonError(400, "expected {\"value\": NUMBER}");
  }
  try {
    const std::string message =
        RequestWrite(caller.session->user, point, body["value"].get<double>());
    return Json(200, {{"point", point}, {"message", message}});
  } catch (const vomrel::WriteRefused& refusal) {
    // A refused write answers 409 with the refusal's own text, so the client sees why, for example
    // that the point is an input.
    return JsonError(409, refusal.what());
  }
}

Response App::SetFromForm(const Request& request, const Caller& caller, int point) {
  if (!caller.session) return Redirect("/login");
  std::map<std::string, std::string> form = ParseForm(request.body);
  // Each failure here shows the point page again with a notice and a matching status, so the user
  // stays on the point and sees what was not done.
  if (!SameToken(form["csrf"], caller.session->csrf)) {
    return PointPage(request, caller, point, "The form had expired; nothing set. Try again.", 403);
  }
  const std::optional<double> value = Decimal(form["value"]);
  if (!value)
    return PointPage(request, caller, point, "The value must be a number; nothing set.", 400);
  try {
    RequestWrite(caller.session->user, point, *value);
  } catch (const vomrel::WriteRefused& refusal) {
    return PointPage(request, caller, point, std::string("Refused: ") + refusal.what(), 409);
  }
  // After a write the browser is redirected to the point's page with asked=1, so a reload does not
  // post the value again and the page shows that a write was asked for.
  return Redirect("/points/" + std::to_string(point) + "?asked=1");
}

Response App::Api(const Request& request, const Caller& caller) {
  const std::string& path = request.path;
  if (path.starts_with("/api/points/")) {
    // The number after "/api/points/" (twelve characters) must be a point number of 1 or more;
    // "/api/points/0" and "/api/points/x" both answer 404.
    const std::optional<int> point = WholeNumber(path.substr(12), 1, INT_MAX);
    if (!point) return JsonError(404, "no such point: " + path.substr(12));
    if (request.method == "POST") return SetFromApi(request, caller, *point);
    if (request.method != "GET") return JsonError(405, "GET or POST");
    std::optional<vomrel::PointState> found;
    plant_.Read([&](vomrel::Store& store) { found = store.FindPoint(*point); });
    if (!found) return JsonError(404, "point " + std::to_string(*point) + " does not exist");
    return Json(200, PointJson(*found));
  }
  if (request.method != "GET") return JsonError(405, "GET only");
  if (path == "/api/events") return Events();
  if (path == "/api/points") {
    const std::string from_text = request.Query("from"), to_text = request.Query("to");
    // An empty bound means the whole range, from 1 up to INT_MAX, so /api/points alone lists every
    // point.
    const std::optional<int> from = from_text.empty() ? 1 : WholeNumber(from_text, 1, INT_MAX);
    const std::optional<int> to = to_text.empty() ? INT_MAX : WholeNumber(to_text, 1, INT_MAX);
    if (!from || !to) return JsonError(400, "from and to must be point numbers from 1");
    json points;
    plant_.Read([&](vomrel::Store& store) { points = PointsJson(store.ListPoints(*from, *to)); });
    return Json(200, points);
  }
  json answer;
  if (path == "/api/devices") {
    plant_.Read([&](vomrel::Store& store) { answer = DevicesJson(store.ListDevices()); });
  } else if (path == "/api/slots") {
    plant_.Read([&](vomrel::Store& store) { answer = SlotsJson(store.ListEveryHostsSlots()); });
  } else if (path == "/api/messages" || path == "/api/changes") {
    const auto kind =
        path == "/api/messages" ? vomrel::LogKind::kSystemMessage : vomrel::LogKind::kChange;
    // An after-id of 0 asks for every line of the chosen log.
    plant_.Read([&](vomrel::Store& store) { answer = LinesJson(store.ReadLines(kind, 0)); });
  } else {
    return JsonError(404, "no such thing: " + path);
  }
  return Json(200, answer);
}

Response App::Events() {
  // Open gives no stream once the hub has as many live streams as it allows, and the caller is
  // told to try again.
  std::shared_ptr<EventHub::Stream> stream = events_.Open();
  if (!stream) return JsonError(503, "too many live streams are open; try again later");
  Response out{.status = 200, .type = "text/event-stream", .body = ""};
  // A browser waits a second before it connects again after the stream ends.
  bool first = true;
  // The lambda is mutable so its copy of first stays false after the first call; that call sends
  // only the retry line, and every later call waits up to 15 seconds for the hub's next event.
  out.stream = [stream, first]() mutable -> std::optional<std::string> {
    if (first) {
      first = false;
      return std::string("retry: 1000\n\n");
    }
    return stream->Next(std::chrono::seconds(15));
  };
  return out;
}

Response App::Metrics() {
  MetricsInput input;
  // All four lists are read within one Read callback and passed together to MetricsText.
  plant_.Read([&](vomrel::Store& store) {
    input.devices = store.ListDevices();
    input.slots = store.ListEveryHostsSlots();
    input.points = store.ListPoints(1, INT_MAX);
    input.scans = store.ScanCount();
  });
  // version=0.0.4 marks the Prometheus text exposition format that metrics scrapers read.
  return Response{.status = 200,
                  .type = "text/plain; version=0.0.4; charset=utf-8",
                  .body = MetricsText(input)};
}

std::string App::Layout(const std::string& title, const Caller& caller, const std::string& body,
                        const std::string& page_name, const std::string& unavailable) {
  // data-page on the body tells the page's script which page it is on; titles and user names go
  // through Html, while the page name and CSRF token are put in as given.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
      Html(title) +
      " - vomrel</title><link rel=\"stylesheet\" href=\"/static/style.css\">"
      "<script src=\"/static/app.js\" defer></script></head>\n<body data-page=\"" +
      page_name +
      "\"><header><nav><a href=\"/points\">Points</a><a href=\"/devices\">Devices</a>"
      "<a href=\"/messages\">System messages</a><a href=\"/changes\">Changes</a>"
      "<a href=\"/slots\">Slots</a></nav><div class=\"who\">";
  // A logged-in user gets a logout form carrying the CSRF token; without a users file no login
  // link is shown, since nobody could log in.
  if (caller.session) {
    html +=
        Html(caller.session->user) +
        " <form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
        caller.session->csrf + "\"><button>Log out</button></form>";
  } else if (users_) {
    html += "<a href=\"/login\">Log in</a>";
  }
  // The database banner is always in the page, hidden while unavailable is empty, so the script
  // can show or hide it as the database comes and goes.
  html += "</div></header>\n<p id=\"database\" class=\"banner\"" +
          std::string(unavailable.empty() ? " hidden" : "") + ">" +
          (unavailable.empty() ? "" : Html(unavailable)) + "</p>\n<main><h1>" + Html(title) +
          "</h1>\n" + body + "</main>\n<footer>Point database " + Html(plant_.shown()) +
          "</footer></body></html>\n";
  return html;
}

// Answers 503 with Retry-After 5 and the unavailable banner already filled in.
Response App::Unavailable(const std::string& title, const Caller& caller, const std::string& why) {
  const std::string text = "The point database cannot be used now: " + why;
  return Response{.status = 503,
                  .type = "text/html; charset=utf-8",
                  .body = Layout(title, caller,
                                 "<p>This page shows again once the database answers; reload it "
                                 "then.</p>",
                                 "unavailable", text),
                  .headers = {{"Retry-After", "5"}}};
}

Response App::Page(const Request& request, const Caller& caller) {
  const std::string& path = request.path;
  if (path.starts_with("/points/")) {
    // The text after "/points/" (eight characters) must be a point number of 1 or more; anything
    // else gives a plain 404 before the method is looked at.
    const std::optional<int> point = WholeNumber(path.substr(8), 1, INT_MAX);
    if (!point) return Response{.status = 404, .type = "text/plain", .body = "no such point\n"};
    if (request.method == "POST") return SetFromForm(request, caller, *point);
    if (request.method != "GET")
      return Response{.status = 405, .type = "text/plain", .body = "GET or POST\n"};
    // asked=1 is the flag SetFromForm's redirect adds; its presence alone turns on the notice.
    return PointPage(request, caller, *point,
                     request.Query("asked").empty()
                         ? ""
                         : "Write requested; the delivery below follows the driver's word.",
                     200);
  }
  // Every path below this check is read-only, so only GET is allowed for them.
  if (request.method != "GET")
    return Response{.status = 405, .type = "text/plain", .body = "GET only\n"};
  if (path == "/") return Redirect("/points");
  if (path == "/points") return PointsPage(request, caller);
  if (path == "/devices") return DevicesPage(caller);
  if (path == "/messages") return LinesPage(request, caller, true);
  if (path == "/changes") return LinesPage(request, caller, false);
  if (path == "/slots") return SlotsPage(caller);
  return Response{.status = 404, .type = "text/plain", .body = "not found\n"};
}

Response App::PointsPage(const Request& request, const Caller& caller) {
  // Bad bounds are not answered at once: the filter form is built first with the user's raw text,
  // so the 400 page shows what was typed next to the error.
  const std::optional<int> from =
      request.Query("from").empty() ? 1 : WholeNumber(request.Query("from"), 1, INT_MAX);
  const std::optional<int> to =
      request.Query("to").empty() ? INT_MAX : WholeNumber(request.Query("to"), 1, INT_MAX);
  const std::string text = request.Query("text");
  const bool failed_only = !request.Query("failed").empty();
  std::string body =
      "<form class=\"filter\" method=\"get\" action=\"/points\">"
      "<label>From <input name=\"from\" inputmode=\"numeric\" value=\"" +
      Html(request.Query("from")) +
      "\"></label><label>to <input name=\"to\" inputmode=\"numeric\" value=\"" +
      Html(request.Query("to")) + "\"></label><label>Text <input name=\"text\" value=\"" +
      Html(text) + "\"></label><label><input type=\"checkbox\" name=\"failed\" value=\"1\"" +
      (failed_only ? " checked" : "") + "> failed only</label><button>Show</button></form>\n";
  if (!from || !to) {
    return Response{
        .status = 400,
        .type = "text/html; charset=utf-8",
        .body = Layout("Points", caller,
                       body + "<p class=\"error\">From and to must be point numbers from 1.</p>",
                       "points")};
  }
  std::vector<vomrel::PointState> points;
  plant_.Read([&](vomrel::Store& store) { points = store.ListPoints(*from, *to); });
  // The search is case-insensitive: both the needle and each point's fields are lowered, so "pump"
  // matches a tag of "PUMP-1".
  const std::string needle = Lower(text);
  body +=
      "<table id=\"points\"><thead><tr><th>Point</th><th>Descriptor</th><th>Tag</th>"
      "<th>Value</th><th>Units</th><th>Status</th><th>Age</th><th>Owner</th><th>Text</th>"
      "</tr></thead><tbody>\n";
  size_t shown = 0;
  for (const vomrel::PointState& p : points) {
    if (failed_only && (p.status & kPointStatusFailed) == 0) continue;
    // The fields are joined with newlines, so a needle without a newline only matches within one
    // field, never across the end of one and the start of the next.
    if (!needle.empty() && Lower(std::to_string(p.point) + "\n" + p.descriptor + "\n" + p.tag +
                                 "\n" + p.units + "\n" + p.text)
                                   .find(needle) == std::string::npos) {
      continue;
    }
    ++shown;
    const std::string n = std::to_string(p.point);
    // The age cell is left empty, with data-time for the page's script to fill in; only a point
    // never updated shows "never".
    body += "<tr data-point=\"" + n + "\"" +
            ((p.status & kPointStatusFailed) ? " class=\"failed\"" : "") +
            "><td><a href=\"/points/" + n + "\">" + n + "</a></td><td>" + Html(p.descriptor) +
            "</td><td>" + Html(p.tag) + "</td><td class=\"value\" data-field=\"value\">" +
            FormatValue(p.value) + "</td><td>" + Html(p.units) + "</td><td data-field=\"status\">" +
            StatusWords(p) + "</td><td data-field=\"age\"" +
            (p.time ? " data-time=\"" + IsoTime(*p.time) + "\"" : "") + ">" +
            (p.time ? "" : "never") + "</td><td data-field=\"owner\">" + Html(Owner(p)) +
            "</td><td data-field=\"text\">" + Html(p.text) + "</td></tr>\n";
  }
  // The count shows points that passed both filters, not every point in the range.
  body += "</tbody></table>\n<p>" + std::to_string(shown) + " points shown.</p>\n";
  return Response{.status = 200,
                  .type = "text/html; charset=utf-8",
                  .body = Layout("Points", caller, body, "points")};
}

Response App::PointPage(const Request& request, const Caller& caller, int point,
                        const std::string& notice, int status) {
  std::optional<vomrel::PointState> found;
  plant_.Read([&](vomrel::Store& store) { found = store.FindPoint(point); });
  const std::string n = std::to_string(point);
  // An unknown point gives a 404 HTML page inside the usual layout, whatever notice or status the
  // caller asked for.
  if (!found) {
    return Response{
        .status = 404,
        .type = "text/html; charset=utf-8",
        .body = Layout("Point " + n, caller, "<p>Point " + n + " does not exist.</p>", "point")};
  }
  const vomrel::PointState& p = *found;
  std::string body;
  if (!notice.empty()) body += "<p class=\"notice\">" + Html(notice) + "</p>\n";
  // data-asked tells the script that a write was just asked for, so it can follow the delivery
  // cell as the driver answers.
  body += "<dl id=\"point\" data-point=\"" + n + "\"" +
          (request.Query("asked").empty() ? "" : " data-asked=\"1\"") +
          ((p.status & kPointStatusFailed) ? " class=\"failed\"" : "") + ">" +
          "<dt>Descriptor</dt><dd>" + Html(p.descriptor) + "</dd><dt>Tag</dt><dd>" + Html(p.tag) +
          "</dd><dt>Value</dt><dd><span class=\"value\" data-field=\"value\">" +
          FormatValue(p.value) + "</span> " + Html(p.units) +
          "</dd><dt>Status</dt><dd data-field=\"status\">" + StatusWords(p) +
          "</dd><dt>Status bits</dt><dd data-field=\"bits\">" + std::to_string(p.status) +
          "</dd><dt>Age</dt><dd data-field=\"age\"" +
          (p.time ? " data-time=\"" + IsoTime(*p.time) + "\"" : "") + ">" +
          (p.time ? "" : "never") + "</dd><dt>Owner</dt><dd data-field=\"owner\">" +
          Html(Owner(p)) + "</dd><dt>Text</dt><dd data-field=\"text\">" + Html(p.text) +
          "</dd><dt>Last write</dt><dd data-field=\"delivered\">" + DeliveryWords(p) +
          "</dd></dl>\n"
          "<h2>Trend since this page was opened</h2>\n"
          "<svg id=\"trend\" viewBox=\"0 0 600 160\" width=\"600\" height=\"160\" role=\"img\" "
          "aria-label=\"recent values\"></svg>\n";
  // The write form appears only for output points and only to a logged-in user; with a users file
  // a visitor gets a login link, and without one nothing is shown.
  if (p.status & kOutputBit) {
    if (caller.session) {
      body += "<form class=\"set\" method=\"post\" action=\"/points/" + n +
              "\"><input type=\"hidden\" name=\"csrf\" value=\"" + caller.session->csrf +
              "\"><label>New value <input name=\"value\" inputmode=\"decimal\" required></label>"
              "<button>Write</button></form>\n";
    } else if (users_) {
      body += "<p><a href=\"/login\">Log in</a> to write a new value.</p>\n";
    }
  }
  return Response{.status = status,
                  .type = "text/html; charset=utf-8",
                  .body = Layout("Point " + n, caller, body, "point")};
}

Response App::DevicesPage(const Caller& caller) {
  std::vector<vomrel::DeviceRecord> devices;
  plant_.Read([&](vomrel::Store& store) { devices = store.ListDevices(); });
  // A stable sort moves failing devices to the top while every other device keeps the order
  // ListDevices gave.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const auto& a, const auto& b) { return Failing(a) && !Failing(b); });
  // The host column appears only if at least one device names a host, so a single-machine plant
  // shows no empty column.
  const bool hosts =
      std::any_of(devices.begin(), devices.end(), [](const auto& d) { return !d.host.empty(); });
  std::string body = "<table id=\"devices\"><thead><tr>" +
                     std::string(hosts ? "<th>Host</th>" : "") +
                     "<th>Slot</th><th>Device</th><th>Unit</th><th>State</th><th>Last error</th>"
                     "<th>Last error at</th><th>Last good reply</th><th>Requests</th><th>Good</th>"
                     "<th>Time-outs</th><th>Exceptions</th><th>Errors</th>"
                     "<th>Round trip last / mean / max (ms)</th></tr></thead><tbody>\n";
  for (const vomrel::DeviceRecord& d : devices) {
    char rtt[96];
    std::snprintf(rtt, sizeof rtt, "%.1f / %.1f / %.1f", d.rtt_ms_last, d.rtt_ms_mean,
                  d.rtt_ms_max);
    const bool failing = Failing(d);
    // State words: failing with an earlier good reply, failing having never answered, good once
    // any reply counted, else not asked yet.
    body += std::string("<tr") + (failing ? " class=\"failed\"" : "") + ">" +
            (hosts ? "<td>" + Html(d.host) + "</td>" : "") + "<td>" + std::to_string(d.slot) +
            "</td><td>" + Html(d.device) + "</td><td>" + std::to_string(d.unit) + "</td><td>" +
            (failing      ? (d.last_good_time ? "FAILING since the last good reply"
                                              : "FAILING: never answered")
             : d.good > 0 ? "good"
                          : "not asked yet") +
            "</td><td>" + Html(d.last_error) + "</td>" + TimeCell(d.last_error_time) +
            TimeCell(d.last_good_time) + "<td>" + std::to_string(d.requests) + "</td><td>" +
            std::to_string(d.good) + "</td><td>" + std::to_string(d.timeouts) + "</td><td>" +
            std::to_string(d.exceptions) + "</td><td>" + std::to_string(d.errors) + "</td><td>" +
            rtt + "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  // The empty table is kept in the page even when no device exists, with a line saying so below
  // it.
  if (devices.empty()) body += "<p>No driver has published its devices.</p>\n";
  return Response{.status = 200,
                  .type = "text/html; charset=utf-8",
                  .body = Layout("Devices", caller, body, "devices")};
}

Response App::LinesPage(const Request& request, const Caller& caller, bool messages) {
  const auto kind = messages ? vomrel::LogKind::kSystemMessage : vomrel::LogKind::kChange;
  const std::string title = messages ? "System messages" : "Changes";
  // A missing page means 0, the newest; page numbers up to a million are accepted.
  const std::optional<int> page =
      request.Query("page").empty() ? 0 : WholeNumber(request.Query("page"), 0, 1000000);
  if (!page)
    return Response{.status = 400, .type = "text/plain", .body = "page must be a number\n"};
  std::vector<vomrel::LogLine> lines;
  int64_t last = 0;
  plant_.Read([&](vomrel::Store& store) {
    last = store.LastLineId(kind);
    // Page N ends N*50 ids below the newest line and takes the fifty ids before that. With 120
    // lines, page 0 reads after id 70 and keeps 71 to 120, page 1 keeps 21 to 70, and page 2 reads
    // from 0 and keeps 1 to 20.
    const int64_t newest = last - static_cast<int64_t>(*page) * kLinesPerPage;
    if (newest > 0) lines = store.ReadLines(kind, std::max<int64_t>(0, newest - kLinesPerPage));
    // Reading after an id returns everything newer, so lines above this page's newest id are
    // dropped; when newest is 0 or less nothing was read and nothing is erased.
    std::erase_if(lines, [&](const vomrel::LogLine& l) { return l.id > newest; });
  });
  // Lines come oldest first, and the page shows the newest at the top.
  std::reverse(lines.begin(), lines.end());
  std::string body =
      "<table "
      "class=\"lines\"><thead><tr><th>Time</th><th>Origin</th><th>Text</th></tr></thead><tbody>\n";
  for (const vomrel::LogLine& l : lines) {
    body += "<tr><td>" + Html(l.time) + "</td><td>" + Html(l.origin) + "</td><td>" + Html(l.text) +
            "</td></tr>\n";
  }
  body += "</tbody></table>\n<nav class=\"pages\">";
  const std::string base = messages ? "/messages" : "/changes";
  if (*page > 0)
    body += "<a href=\"" + base + "?page=" + std::to_string(*page - 1) + "\">Newer</a> ";
  // Older is offered only if lines remain below this page: with 120 lines, page 1 offers it (120 -
  // 100 > 0) and page 2 does not. After the reverse, back() is the oldest line shown, and id 1 is
  // the first line of all.
  if (last - static_cast<int64_t>(*page + 1) * kLinesPerPage > 0 && !lines.empty() &&
      lines.back().id > 1) {
    body += "<a href=\"" + base + "?page=" + std::to_string(*page + 1) + "\">Older</a>";
  }
  body += "</nav>\n";
  if (lines.empty()) body += "<p>No lines here.</p>\n";
  return Response{.status = 200,
                  .type = "text/html; charset=utf-8",
                  .body = Layout(title, caller, body, messages ? "messages" : "changes")};
}

Response App::SlotsPage(const Caller& caller) {
  std::vector<vomrel::DriverSlot> slots;
  plant_.Read([&](vomrel::Store& store) { slots = store.ListEveryHostsSlots(); });
  std::string body =
      "<table "
      "id=\"slots\"><thead><tr><th>Host</th><th>Slot</th><th>Driver</th><th>Configuration</th>"
      "<th>Process</th><th>State</th></tr></thead><tbody>\n";
  size_t used = 0;
  for (const vomrel::DriverSlot& s : slots) {
    // Slots with no driver name are unused and left out of the table and the count.
    if (s.name.empty()) continue;
    ++used;
    body += std::string("<tr") + (s.gone ? " class=\"failed\"" : "") + "><td>" +
            Html(s.host.empty() ? "this machine" : s.host) + "</td><td>" + std::to_string(s.slot) +
            "</td><td>" + Html(s.name) + "</td><td>" + Html(s.configuration) + "</td><td>" +
            std::to_string(s.pid) + "</td><td>" + SlotState(s) +
            (s.terminate ? ", asked to stop" : "") + "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  if (used == 0) body += "<p>No driver runs.</p>\n";
  return Response{.status = 200,
                  .type = "text/html; charset=utf-8",
                  .body = Layout("Driver slots", caller, body, "slots")};
}

Response App::LoginPage(const std::string& notice, int status) {
  // Every showing of the form gets a fresh random token, in the hidden field and in a cookie that
  // lasts an hour, which FormLogin compares on submit.
  const std::string token = RandomToken();
  std::string body;
  if (!notice.empty()) body += "<p class=\"notice\">" + Html(notice) + "</p>\n";
  if (!users_) {
    body += "<p>This view has no users file (vomrel serve --users FILE): nobody can log in.</p>\n";
  }
  body +=
      "<form class=\"login\" method=\"post\" action=\"/login\"><input type=\"hidden\" "
      "name=\"csrf\" value=\"" +
      token +
      "\"><label>User <input name=\"user\" autocomplete=\"username\" required></label>"
      "<label>Password <input name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></label><button>Log in</button></form>\n";
  // The page is laid out for an empty Caller, so it shows no logout form even to someone already
  // logged in.
  Response out{.status = status,
               .type = "text/html; charset=utf-8",
               .body = Layout("Log in", Caller{}, body, "login")};
  out.headers.push_back({"Set-Cookie", Cookie(kLoginCookie, token, std::chrono::seconds(3600))});
  return out;
}

}  // namespace web
