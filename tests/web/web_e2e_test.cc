// The web view end to end: a pymodbus device, the Modbus driver in brumet, `vomrel serve` on a
// free loopback port, headless Chromium on its pages, the API as a script uses it, the metrics
// read by promtool, and the database taken away under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/function_kind.h"
#include "config/modbus_conf.h"
#include "tests/support/child_process.h"
#include "tests/support/command_rows.h"
#include "tests/support/peers.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock.h"
#include "tests/web/http_client.h"
#include "vomrel/store.h"
#include "web/users.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::ChildProcess;
using testing::HasSubstr;
using testing::Not;
using web_test::Fetch;
using web_test::Reply;

constexpr int kScanMs = 1000;
constexpr int kInput = 100;   // holding registers 0 and 1 of the device land in 100 and 101
constexpr int kOutput = 300;  // written to holding register 100
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Quartz-7Vein";

json Parsed(const std::string& text) {
  return json::parse(text, nullptr, false);
}

class WebView : public testing::Test {
 protected:
  void SetUp() override {
    device_ = test_support::StartDriverDevice("tcp", "127.0.0.1:0", dir_.Path("device.log"),
                                              {"--holding", "0:11,12"});
    MODBUSConf conf;
    conf.NetworkPort = device_.port;
    conf.ScanInterval = kScanMs;
    conf.Commands[0] = test_support::TcpCommand("127.0.0.1", 1, ReadHoldingRegister, 1, 2, kInput);
    conf.Commands[1] =
        test_support::TcpCommand("127.0.0.1", 1, PresetSingleRegister, 101, 1, kOutput);
    config_ = dir_.Path("plant.rt3");
    conf.Save(config_);
    users_ = dir_.Path("web-users");
    web::SetPassword(users_, kUser, kPassword);
  }

  // The view ends cleanly when asked (under the sanitizers: with nothing leaked), even with
  // live streams open.
  void TearDown() override {
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Errors();
    }
  }

  void StartHost() {
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::BinFolder() + "/brumet", "Modbus", config_});
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          const Reply points = Fetch(port_, "GET", "/api/points/" + std::to_string(kInput));
          return points.status == 200 && Parsed(points.body).value("value", 0.0) == 11;
        },
        seconds(20)))
        << host_->Errors();
  }

  // Starts the view on `database` with `extra` options; its first line says where it listens.
  void StartServe(const std::string& database, const std::vector<std::string>& extra = {}) {
    port_ = test_support::FreeTcpPort();
    std::vector<std::string> argv = {
        test_support::BinFolder() + "/vomrel", "--db",    database, "serve", "--listen",
        "127.0.0.1:" + std::to_string(port_),  "--users", users_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    serve_ = std::make_unique<ChildProcess>(argv);
    const std::optional<std::string> line = serve_->ReadLine(seconds(15));
    ASSERT_TRUE(line) << serve_->Errors();
    EXPECT_THAT(*line, HasSubstr("http://127.0.0.1:" + std::to_string(port_) + "/"));
  }

  // Logs in through the API; the session cookie and the CSRF token.
  std::pair<std::string, std::string> LogIn() {
    const Reply reply =
        Fetch(port_, "POST", "/api/login", json{{"user", kUser}, {"password", kPassword}}.dump(),
              {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string cookie = reply.Header("set-cookie");
    return {cookie.substr(0, cookie.find(';')), Parsed(reply.body).value("csrf", "")};
  }

  Reply Set(int point, const std::string& body, const std::string& cookie,
            const std::string& csrf) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (!csrf.empty()) headers.emplace_back("X-CSRF-Token", csrf);
    return Fetch(port_, "POST", "/api/points/" + std::to_string(point), body, headers);
  }

  test_support::TestEnvironment dir_;
  test_support::DriverDevice device_;
  std::string config_;
  std::string users_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<ChildProcess> serve_;
  int port_ = 0;
};

// What an operator sees: the device's value on the points page, a new value on the open page
// without a reload within two scan periods, the point's trend drawn on its own page, and a
// device that stops answering shown as failed on the points page and, first and with its last
// error, on the devices page.
TEST_F(WebView, BrowserShowsLiveValuesAndAStoppedDevice) {
  StartServe(dir_.Path("vomrel.db"));
  StartHost();
  const std::string site = "http://127.0.0.1:" + std::to_string(port_);
  const std::string row = "#points tr[data-point=\"" + std::to_string(kInput) + "\"]";
  auto write = [&](const std::string& value) {
    const test_support::RunResult written =
        test_support::Run({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-r", "1", "-t", "4:int",
                           "-p", std::to_string(device_.port), "-1", "127.0.0.1", value});
    ASSERT_EQ(written.exit_code, 0) << written.output << written.errors;
  };
  auto kill_device = [&] { device_.process->Kill(); };
  struct Step {
    std::string step;
    std::function<void()> before;  // what the test does once the steps before are done
    bool timed = false;            // must come within two scan periods of `before`
  };
  const std::vector<Step> steps = {
      {"text:" + row + " [data-field=value]:11", nullptr},
      {"mark", nullptr},
      {"text:" + row + " [data-field=value]:4242", [&] { write("4242"); }, true},
      {"same", nullptr},
      {"goto:" + site + "/points/" + std::to_string(kInput), nullptr},
      {"text:#point [data-field=value]:4242", nullptr},
      {"mark", nullptr},
      {"text:#point [data-field=value]:77", [&] { write("77"); }, true},
      // The trend holds both values: a step line with one rise or fall.
      {"js:document.querySelector('#trend path').getAttribute('d').split('V').length === 2",
       nullptr},
      {"same", nullptr},
      {"goto:" + site + "/points", nullptr},
      {"mark", nullptr},
      {"class:" + row + ":failed", kill_device},
      {"contains:" + row + " [data-field=status]:FAILED", nullptr},
      {"same", nullptr},
      {"goto:" + site + "/devices", nullptr},
      {"contains:#devices tbody tr:first-child:FAILING", nullptr},
  };
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   test_support::SourceDir() + "/tests/web/browser.py", "--timeout",
                                   "20", site + "/points"};
  for (const Step& s : steps) argv.push_back(s.step);
  ChildProcess browser(argv);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].step);
    if (steps[i].before) steps[i].before();
    const auto asked = steady_clock::now();
    ASSERT_EQ(browser.ReadLine(seconds(40)), "step " + std::to_string(i + 1) + " ok")
        << browser.Errors();
    if (steps[i].timed) {
      EXPECT_LE(steady_clock::now() - asked, milliseconds(2 * kScanMs));
    }
  }
  EXPECT_EQ(browser.WaitExit(seconds(20)), 0) << browser.Errors();

  // The last error the page shows is the driver's, as the tool lists it.
  const json devices = Parsed(test_support::Vomrel({"--json", "devices"}).output);
  ASSERT_EQ(devices.size(), 1u);
  const std::string last_error = devices[0]["last_error"];
  ASSERT_FALSE(last_error.empty());
  const Reply page = Fetch(port_, "GET", "/devices");
  EXPECT_THAT(page.body, HasSubstr(last_error));
}

// A setpoint through the API reaches the device, and is a change line naming the user; every
// way short of a session and its token is refused, and so is what `vomrel set` refuses.
TEST_F(WebView, ApiSetpointsNeedASessionAndTheToken) {
  StartServe(dir_.Path("vomrel.db"));
  StartHost();

  // A wrong password and an unknown user get the same answer.
  std::vector<Reply> failed;
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{kUser, "wrong"}, {"mallory", kPassword}}) {
    const auto asked = steady_clock::now();
    failed.push_back(
        Fetch(port_, "POST", "/api/login", json{{"user", user}, {"password", password}}.dump()));
    EXPECT_GE(steady_clock::now() - asked, milliseconds(900)) << "a failed login is slowed";
    EXPECT_EQ(failed.back().status, 401);
    EXPECT_EQ(failed.back().Header("set-cookie"), "");
  }
  EXPECT_EQ(failed[0].body, failed[1].body);

  const Reply login =
      Fetch(port_, "POST", "/api/login", json{{"user", kUser}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie_line = login.Header("set-cookie");
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Max-Age=", "Path=/"}) {
    EXPECT_THAT(cookie_line, HasSubstr(attribute));
  }
  const std::string cookie = cookie_line.substr(0, cookie_line.find(';'));
  const std::string csrf = Parsed(login.body).value("csrf", "");
  ASSERT_FALSE(csrf.empty());
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return Parsed(Fetch(port_, "GET", "/api/points/300").body).value("owner", -1) == 0; },
      seconds(10)));

  struct Refused {
    const char* name;
    std::string cookie;
    std::string csrf;
    int status;
  };
  for (const Refused& c :
       std::vector<Refused>{{"no session", "", csrf, 401},
                            {"a made-up session", "vomrel_session=0123", csrf, 401},
                            {"no token", cookie, "", 403},
                            {"a wrong token", cookie, std::string(64, 'a'), 403}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(kOutput, R"({"value": 55})", c.cookie, c.csrf).status, c.status);
  }
  EXPECT_TRUE(test_support::SingleRegisterWrites(device_.log).empty());

  const Reply set = Set(kOutput, R"({"value": 600})", cookie, csrf);
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return !test_support::SingleRegisterWrites(device_.log).empty(); }, seconds(10)));
  EXPECT_EQ(test_support::SingleRegisterWrites(device_.log),
            (std::vector<std::pair<int, int>>{{100, 600}}));
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return Parsed(Fetch(port_, "GET", "/api/points/300").body)["delivered"] == true; },
      seconds(10)));
  const json changes = Parsed(test_support::Vomrel({"--json", "changes"}).output);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()["origin"], "vomrel serve");
  EXPECT_EQ(changes.back()["text"],
            "user alice: point 300 = 600: write requested of Modbus in slot 0 (" + config_ + ")");

  // What the tool refuses is refused in its words, and bodies that are no request are told so.
  const test_support::RunResult tool = test_support::Vomrel({"set", "100", "5"});
  ASSERT_EQ(tool.exit_code, 1);
  struct Bad {
    int point;
    const char* body;
    int status;
    std::string error;
  };
  for (const Bad& c : std::vector<Bad>{
           {kInput, R"({"value": 5})", 409, tool.errors.substr(std::string("vomrel: ").size())},
           {kOutput, R"({"value": "5"})", 400, "expected {\"value\": NUMBER}"},
           {kOutput, R"({"val": 5})", 400, "expected {\"value\": NUMBER}"},
           {kOutput, "value=5", 400, "expected {\"value\": NUMBER}"}}) {
    SCOPED_TRACE(c.body);
    const Reply reply = Set(c.point, c.body, cookie, csrf);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Parsed(reply.body).value("error", "") + "\n",
              c.error + (c.status == 409 ? "" : "\n"));
  }
  EXPECT_EQ(Parsed(Fetch(port_, "GET", "/api/points/100").body)["pending"], false);
  EXPECT_EQ(test_support::SingleRegisterWrites(device_.log).size(), 1u);
  EXPECT_EQ(Parsed(test_support::Vomrel({"--json", "changes"}).output).size(), changes.size());
}

// The page's form: a login through the login form (its token and cookie), then a setpoint on
// the output point's page that reaches the device, and the page's word that it was delivered.
TEST_F(WebView, FormsLogInAndSetAPoint) {
  StartServe(dir_.Path("vomrel.db"));
  StartHost();
  const Reply form = Fetch(port_, "GET", "/login");
  ASSERT_EQ(form.status, 200);
  std::smatch token;
  ASSERT_TRUE(
      std::regex_search(form.body, token, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
  const std::string login_cookie =
      form.Header("set-cookie").substr(0, form.Header("set-cookie").find(';'));
  const std::string fields = std::string("user=") + kUser + "&password=" + kPassword + "&csrf=";
  const std::vector<std::pair<std::string, std::string>> form_type = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  auto with_cookie = [&](const std::string& cookie) {
    auto headers = form_type;
    headers.emplace_back("Cookie", cookie);
    return headers;
  };
  // Without the form's cookie, as a form posted from another site would be.
  EXPECT_EQ(Fetch(port_, "POST", "/login", fields + token[1].str(), form_type).status, 403);
  const Reply login =
      Fetch(port_, "POST", "/login", fields + token[1].str(), with_cookie(login_cookie));
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("location"), "/points");
  std::string session;
  for (auto [it, end] = login.headers.equal_range("set-cookie"); it != end; ++it) {
    if (it->second.starts_with("vomrel_session="))
      session = it->second.substr(0, it->second.find(';'));
  }
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(test_support::WaitFor(
      [&] { return Parsed(Fetch(port_, "GET", "/api/points/300").body).value("owner", -1) == 0; },
      seconds(10)));
  const Reply page = Fetch(port_, "GET", "/points/300", "", {{"Cookie", session}});
  std::smatch csrf;
  ASSERT_TRUE(std::regex_search(page.body, csrf,
                                std::regex("action=\"/points/300\"><input type=\"hidden\" "
                                           "name=\"csrf\" value=\"([0-9a-f]{64})\"")))
      << page.body;
  EXPECT_EQ(Fetch(port_, "POST", "/points/300", "value=41&csrf=" + std::string(64, '0'),
                  with_cookie(session))
                .status,
            403);
  EXPECT_EQ(
      Fetch(port_, "POST", "/points/300", "value=forty&csrf=" + csrf[1].str(), with_cookie(session))
          .status,
      400);
  const Reply set =
      Fetch(port_, "POST", "/points/300", "value=41&csrf=" + csrf[1].str(), with_cookie(session));
  ASSERT_EQ(set.status, 303) << set.body;
  EXPECT_EQ(set.Header("location"), "/points/300?asked=1");
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return !test_support::SingleRegisterWrites(device_.log).empty(); }, seconds(10)));
  EXPECT_EQ(test_support::SingleRegisterWrites(device_.log),
            (std::vector<std::pair<int, int>>{{100, 41}}));
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        return Fetch(port_, "GET", "/points/300?asked=1", "", {{"Cookie", session}})
                   .body.find("delivered to the device") != std::string::npos;
      },
      seconds(10)));
}

// The API answers as `vomrel --json` does, and the metrics pass promtool with the values the
// tool lists for each device.
TEST_F(WebView, ApiAndMetricsAgreeWithTheTool) {
  StartServe(dir_.Path("vomrel.db"));
  StartHost();
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        const json devices = Parsed(Fetch(port_, "GET", "/api/devices").body);
        return devices.is_array() && !devices.empty() && devices[0].value("good", 0) >= 2;
      },
      seconds(10)));
  const auto [cookie, csrf] = LogIn();
  ASSERT_EQ(Set(kOutput, R"({"value": 3})", cookie, csrf).status, 200);
  vomrel::OpenStore(dir_.Path("vomrel.db"))
      ->AppendLine(vomrel::LogKind::kSystemMessage, "test", "a message from a driver");
  // Values stay as they are once the driver is stopped.
  ASSERT_EQ(host_->Stop(), 0) << host_->Errors();

  for (const char* what : {"points", "devices", "slots", "messages", "changes"}) {
    SCOPED_TRACE(what);
    const Reply reply = Fetch(port_, "GET", std::string("/api/") + what);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    const json tool = Parsed(test_support::Vomrel({"--json", what}).output);
    ASSERT_TRUE(tool.is_array());
    EXPECT_FALSE(tool.empty());
    EXPECT_EQ(Parsed(reply.body), tool);
  }
  const json one = Parsed(Fetch(port_, "GET", "/api/points/100").body);
  EXPECT_EQ(one, Parsed(test_support::Vomrel({"--json", "get", "100"}).output)[0]);
  const json range = Parsed(Fetch(port_, "GET", "/api/points?from=101&to=300").body);
  EXPECT_EQ(range, Parsed(test_support::Vomrel({"--json", "points", "101", "300"}).output));
  EXPECT_EQ(Fetch(port_, "GET", "/api/points/99").status, 404);
  EXPECT_EQ(Fetch(port_, "GET", "/api/points?from=x").status, 400);

  const Reply metrics = Fetch(port_, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string file = dir_.Write("metrics.txt", metrics.body);
  const test_support::RunResult check =
      test_support::Run({"/bin/sh", "-c", "/usr/bin/promtool check metrics < \"$0\"", file});
  EXPECT_EQ(check.exit_code, 0) << check.output << check.errors;
  EXPECT_EQ(check.output + check.errors, "");

  const json devices = Parsed(test_support::Vomrel({"--json", "devices"}).output);
  ASSERT_EQ(devices.size(), 1u);
  const json& d = devices[0];
  const std::string labels =
      "{slot=\"0\",device=\"" + d["device"].get<std::string>() + "\",unit=\"1\"}";
  auto value = [&](const std::string& name) -> std::optional<double> {
    std::smatch match;
    const std::regex line("(^|\n)" + name +
                          std::regex_replace(labels, std::regex(R"([{}.\[\]])"), R"(\$&)") +
                          " ([^\n]+)");
    if (!std::regex_search(metrics.body, match, line)) return std::nullopt;
    return std::stod(match[2].str());
  };
  const std::vector<std::pair<std::string, double>> expected = {
      {"trevalo_device_requests_total", d["requests"]},
      {"trevalo_device_good_replies_total", d["good"]},
      {"trevalo_device_timeouts_total", d["timeouts"]},
      {"trevalo_device_exceptions_total", d["exceptions"]},
      {"trevalo_device_errors_total", d["errors"]},
      {"trevalo_device_round_trip_last_seconds", d["rtt_ms_last"].get<double>() / 1000},
      {"trevalo_device_round_trip_mean_seconds", d["rtt_ms_mean"].get<double>() / 1000},
      {"trevalo_device_round_trip_max_seconds", d["rtt_ms_max"].get<double>() / 1000}};
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const std::optional<double> got = value(name);
    ASSERT_TRUE(got) << metrics.body;
    EXPECT_DOUBLE_EQ(*got, want);
  }
  EXPECT_GT(*value("trevalo_device_requests_total"), 0);
  // Three points, all read well before the driver stopped, and no driver keeps them now.
  EXPECT_THAT(metrics.body, HasSubstr("trevalo_points{condition=\"unowned\"} 3\n"));
}

// Answers carry the security headers, the pages no inline script and every text from the
// database escaped; large bodies and too many connections are refused; reading can be made to
// need a login.
TEST_F(WebView, SafeAnswersAndLimits) {
  const std::string hostile = "<img src=x onerror=alert(1)>\"'&";
  ASSERT_EQ(test_support::Vomrel({"describe", "7", "--descriptor", hostile, "--tag", "<b>t</b>"})
                .exit_code,
            0);
  vomrel::OpenStore(dir_.Path("vomrel.db"))
      ->AppendLine(vomrel::LogKind::kSystemMessage, "<b>driver</b>", hostile);
  StartServe(dir_.Path("vomrel.db"));
  for (const char* path : {"/points", "/points/7", "/devices", "/messages", "/changes", "/slots",
                           "/login", "/api/points", "/static/app.js", "/metrics", "/nowhere"}) {
    SCOPED_TRACE(path);
    const Reply reply = Fetch(port_, "GET", path);
    EXPECT_NE(reply.status, 0);
    const std::string policy = reply.Header("content-security-policy");
    EXPECT_THAT(policy, HasSubstr("script-src 'self'"));
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(policy, Not(HasSubstr("unsafe-inline")));
    EXPECT_EQ(reply.Header("x-frame-options"), "DENY");
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
    if (reply.Header("content-type").starts_with("text/html")) {
      EXPECT_FALSE(std::regex_search(reply.body, std::regex("<script(?![^>]*\\ssrc=)")));
      EXPECT_THAT(reply.body, Not(HasSubstr("<img")));
      EXPECT_THAT(reply.body, Not(HasSubstr("<b>")));
    }
  }
  for (const char* path : {"/points", "/points/7", "/messages"}) {
    EXPECT_THAT(Fetch(port_, "GET", path).body,
                HasSubstr("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"));
  }

  // The live stream: one event per changed point, its data the point's JSON.
  std::thread change([] {
    std::this_thread::sleep_for(milliseconds(700));
    test_support::Vomrel({"describe", "7", "--units", "bar"});
  });
  const Reply stream = Fetch(port_, "GET", "/api/events", "", {}, 3000);
  change.join();
  EXPECT_EQ(stream.Header("content-type"), "text/event-stream");
  std::smatch event;
  ASSERT_TRUE(std::regex_search(stream.body, event, std::regex("\ndata: (\\{[^\n]*\\})\n\n")))
      << stream.body;
  EXPECT_EQ(Parsed(event[1].str()), Parsed(test_support::Vomrel({"--json", "get", "7"}).output)[0]);
  EXPECT_EQ(Parsed(event[1].str())["units"], "bar");

  EXPECT_EQ(Fetch(port_, "POST", "/api/login", std::string(20000, 'x')).status, 413);
  EXPECT_EQ(Fetch(port_, "GET", "/api/points").status, 200) << "still serving";

  // Connections held open by one address beyond its share are turned away; closing them lets
  // the next one in.
  {
    std::vector<std::unique_ptr<ChildProcess>> idle;
    for (int i = 0; i < 16; ++i) {
      idle.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
          "/usr/bin/python3", "-c",
          "import socket,sys,time; s=socket.create_connection(('127.0.0.1'," +
              std::to_string(port_) + ")); print('ready', flush=True); time.sleep(60)"}));
    }
    for (auto& process : idle) ASSERT_EQ(process->ReadLine(seconds(10)), "ready");
    EXPECT_EQ(Fetch(port_, "GET", "/api/points", "", {}, 3000).status, 0);
  }
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return Fetch(port_, "GET", "/api/points").status == 200; }, seconds(10)));
  EXPECT_EQ(serve_->Stop(), 0) << serve_->Errors();

  StartServe(dir_.Path("vomrel.db"), {"--read-login"});
  EXPECT_EQ(Fetch(port_, "GET", "/api/points").status, 401);
  EXPECT_EQ(Fetch(port_, "GET", "/metrics").status, 401);
  const Reply page = Fetch(port_, "GET", "/points");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("location"), "/login");
  const auto [cookie, csrf] = LogIn();
  EXPECT_EQ(Fetch(port_, "GET", "/api/points", "", {{"Cookie", cookie}}).status, 200);
}

// The database away: a server stopped under the view, or a file whose write lock another
// session holds. The view stays up, says so with 503 on its pages and API (never with the
// database's password), and works again once the database is back, without a restart.
TEST_F(WebView, DatabaseAwayIsSaidAndOutlived) {
  std::string why;
  test_support::PostgresServer* server = test_support::PostgresServer::Own(&why);
  if (server == nullptr) GTEST_SKIP() << why;
  const std::string database = server->NewDatabase();
  constexpr char kDbPassword[] = "Gneiss-4Fold";
  server->Execute("postgres",
                  std::string("CREATE ROLE webview LOGIN PASSWORD '") + kDbPassword + "'");
  server->Execute("postgres", "ALTER DATABASE " + database + " OWNER TO webview");
  const std::string uri = "postgresql://webview:" + std::string(kDbPassword) +
                          "@127.0.0.1:" + std::to_string(server->port()) + "/" + database;
  ASSERT_EQ(test_support::Vomrel({"--db", uri, "describe", "5", "--descriptor", "pump"}).exit_code,
            0);
  StartServe(uri, {"--db-timeout", "2"});
  ASSERT_EQ(Fetch(port_, "GET", "/api/points").status, 200);

  server->Stop();
  const Reply api = Fetch(port_, "GET", "/api/points");
  EXPECT_EQ(api.status, 503);
  EXPECT_THAT(Parsed(api.body).value("error", ""), HasSubstr("postgresql://webview@127.0.0.1"));
  const Reply page = Fetch(port_, "GET", "/points");
  EXPECT_EQ(page.status, 503);
  EXPECT_THAT(page.body, HasSubstr("The point database cannot be used now"));
  EXPECT_EQ(Fetch(port_, "GET", "/metrics").status, 503);
  for (const Reply& reply : {api, page}) EXPECT_THAT(reply.body, Not(HasSubstr(kDbPassword)));

  server->Start();
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return Fetch(port_, "GET", "/api/points").status == 200; }, seconds(15)));
  EXPECT_THAT(Fetch(port_, "GET", "/points").body, HasSubstr("pump"));
  EXPECT_EQ(serve_->WaitExit(milliseconds(0)), std::nullopt);
  EXPECT_THAT(serve_->Output() + serve_->Errors(), Not(HasSubstr(kDbPassword)));
  EXPECT_EQ(serve_->Stop(), 0) << serve_->Errors();

  // A file: reads go on past a writer that holds its lock, a setpoint waits for it and is told.
  const std::string file = dir_.Path("vomrel.db");
  ASSERT_EQ(
      test_support::Vomrel({"--db", file, "describe", "5", "--descriptor", "valve"}).exit_code, 0);
  StartServe(file, {"--db-timeout", "1"});
  const auto [cookie, csrf] = LogIn();
  {
    test_support::HeldWriteLock lock(file);
    EXPECT_EQ(Fetch(port_, "GET", "/api/points").status, 200);
    const Reply set = Set(5, R"({"value": 1})", cookie, csrf);
    EXPECT_EQ(set.status, 503);
    EXPECT_THAT(Parsed(set.body).value("error", ""), HasSubstr(file));
  }
  EXPECT_EQ(Set(5, R"({"value": 1})", cookie, csrf).status, 200);
  EXPECT_EQ(Parsed(Fetch(port_, "GET", "/api/points/5").body)["value"], 1);
}

}  // namespace
