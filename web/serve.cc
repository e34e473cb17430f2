/*
 * The callback either runs Passwd or Serve and turns exceptions into exit statuses. Serve parses
 * the address, chooses the database and loads the users, then blocks the stop signals before
 * creating Plant, EventHub, App and HttpServer. It waits in sigwait on the main thread. After a
 * signal it calls events.Stop and returns. The server, declared last, is destroyed first, and its
 * destructor waits for the connection threads.
 */
#include "web/serve.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "vomrel/store.h"
#include "web/app.h"
#include "web/events.h"
#include "web/http.h"
#include "web/plant.h"
#include "web/users.h"

namespace web {

namespace {

// Exit statuses: 2 when std::invalid_argument was thrown, 1 for any other failure.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kWrongUsage = 2;

// A page waits at most this long for the database by default: an operator is told it cannot
// be used rather than left looking at a page that does not come.
constexpr double kDefaultDbTimeoutS = 3.0;

// Live streams open at once; each holds a connection (and its thread) for as long as it lasts.
constexpr size_t kMostStreams = 32;

struct ServeOptions {
  std::string listen = "127.0.0.1:8480";
  std::string users;
  bool read_login = false;
  std::string passwd_user;
};

int Passwd(const ServeOptions& options) {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::cerr << "vomrel serve passwd: no password on standard input; nothing changed\n";
    return kFailed;
  }
  // A line ending in CRLF would otherwise keep the carriage return as the password's last
  // character.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  SetPassword(options.users, options.passwd_user, password);
  std::cout << "vomrel serve passwd: password of " << options.passwd_user << " set in "
            << options.users << '\n';
  return kDone;
}

int Serve(const ServeOptions& options, const std::string& db_option, double db_timeout_s) {
  const ListenAddress address = ParseListenAddress(options.listen);
  const vomrel::DatabaseChoice choice = vomrel::ChooseDatabase(db_option);
  if (choice.set_aside) {
    std::cerr << "vomrel: warning: using the database " << vomrel::ShownDatabaseName(choice.path)
              << " that VOMREL_DB names, not " << vomrel::ShownDatabaseName(*choice.set_aside)
              << " that the settings file " << choice.settings_file << " names\n";
  }
  std::unique_ptr<Users> users;
  if (!options.users.empty()) users = std::make_unique<Users>(options.users);
  if (options.read_login && !users) {
    throw UsersError("--read-login needs a users file (--users FILE)");
  }
  // Seconds become rounded milliseconds: 3.0 gives 3000 ms, and 0.0015 gives 2 because lround
  // rounds 1.5 away from zero.
  const auto time_limit = std::chrono::milliseconds(std::lround(db_timeout_s * 1000.0));
  // The threads started below leave the stop signals to the main thread, which waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask, so it must be set before Plant, EventHub and the server start
  // theirs. Otherwise one of them could take SIGINT and sigwait would not return.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a client that has closed then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Plant plant(choice.path, time_limit);
  EventHub events(choice.path, time_limit, kMostStreams);
  // The count is taken before `users` is moved into App, which leaves the pointer null.
  const size_t user_count = users ? users->size() : 0;
  App app(plant, events, std::move(users), AppOptions{.read_needs_login = options.read_login});

  HttpServer server(address, ServerLimits{}, SecurityHeaders(),
                    [&app](const Request& request) { return app.Handle(request); });
  // An IPv6 host is printed in brackets, as a URL needs.
  std::cout << "vomrel serve: http://" << (address.ipv6 ? "[" + address.host + "]" : address.host)
            << ":" << server.port() << "/ on the point database " << plant.shown() << "; "
            << (user_count > 0 ? std::to_string(user_count) + " users may log in"
                               : std::string("nobody may log in (no --users)"))
            << (options.read_login ? ", reading needs a login" : ", reading is open") << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  events.Stop();
  std::cout << "vomrel serve: stopped" << std::endl;
  return kDone;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
  // The callback runs after this function returns, so the options live in a shared_ptr that it
  // captures; CLI writes the parsed values into *options.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "the operators' web view: pages, a JSON API under /api/, a live stream of changed points "
      "(/api/events) and Prometheus metrics (/metrics); runs until stopped");
  serve->add_option("--listen", options->listen,
                    "ADDRESS:PORT to listen on, [ADDRESS]:PORT for IPv6 (default 127.0.0.1:8480)");
  serve->add_option("--users", options->users,
                    "the users file (NAME:HASH lines that `serve passwd` writes); without it "
                    "nobody may log in or write");
  serve->add_flag("--read-login", options->read_login,
                  "reading (pages, API, metrics) needs a login too; without it reading is open");
  CLI::App* passwd = serve->add_subcommand(
      "passwd", "set USER's password in the users file, read as one line from standard input");
  passwd->add_option("--users", options->users, "the users file; made (mode 0600) if missing")
      ->required();
  passwd->add_option("USER", options->passwd_user, "the user's name")->required();

  serve->callback([&app, passwd, options] {
    int status = kFailed;
    // passwd->parsed() is true when the nested subcommand was given; the prefix of every error
    // message follows it.
    const std::string who = passwd->parsed() ? "vomrel serve passwd: " : "vomrel serve: ";
    try {
      if (passwd->parsed()) {
        status = Passwd(*options);
      } else {
        CLI::Option* db = app.get_option("--db");
        CLI::Option* db_timeout = app.get_option("--db-timeout");
        double timeout_s = kDefaultDbTimeoutS;
        // Precedence: --db-timeout on the command line, then the settings value, then
        // kDefaultDbTimeoutS.
        if (db_timeout->count() > 0) {
          timeout_s = db_timeout->as<double>();
        } else if (std::optional<double> settings = vomrel::SettingsDbTimeout()) {
          timeout_s = *settings;
        }
        // An empty text when --db is absent leaves the choice to ChooseDatabase.
        status = Serve(*options, db->count() > 0 ? db->as<std::string>() : "", timeout_s);
      }
    } catch (const std::invalid_argument& error) {
      std::cerr << who << error.what() << '\n';
      status = kWrongUsage;
    } catch (const std::exception& error) {
      std::cerr << who << error.what() << '\n';
      status = kFailed;
    }
    std::cout.flush();
    // std::exit does not unwind, so local objects of the callers still on the stack are never
    // destroyed.
    std::exit(status);
  });
}

}  // namespace web
