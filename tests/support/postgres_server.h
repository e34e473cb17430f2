// A private PostgreSQL server for the tests: a new cluster in a scratch folder, run by an
// unprivileged user, reached on a Unix socket in that folder and on a free loopback port.
// A ctest run starts one for all its tests (postgres_run_server, before the first test and
// stopped after the last); a test executable run on its own starts its own, stopped and
// removed when it ends. Each test works in databases of its own (NewDatabase).
#ifndef TESTS_SUPPORT_POSTGRES_SERVER_H_
#define TESTS_SUPPORT_POSTGRES_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace test_support {

class PostgresServer {
 public:
  // The ctest run's server when one runs, else the executable's own (Own); nullptr when no
  // server can be started here (no PostgreSQL installed), with the reason in `why`. Tests
  // of a shared server must not stop, restart or freeze it.
  static PostgresServer* Shared(std::string* why);
  // The executable's one server, started at the first call, for tests that stop, restart
  // or freeze it.
  static PostgresServer* Own(std::string* why);
  // The ctest run's server: StartRunServer makes one (after stopping one that a killed run
  // left) and returns false when no PostgreSQL is installed; StopRunServer stops it and
  // removes its folder.
  static bool StartRunServer();
  static void StopRunServer();
  // A server of a test's own that listens also on `addresses` (comma-separated, which must
  // exist) and takes password logins from `clients` (an address range such as 10.0.0.0/8).
  // Throws when it cannot start.
  PostgresServer(const std::string& addresses, const std::string& clients);
  ~PostgresServer() {
    if (!run_server_) Stop();
  }
  // Whether a PostgreSQL server is installed here.
  static bool Installed();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The name of a new, empty database on the server.
  std::string NewDatabase();
  // Runs SQL as the server's superuser; throws with the server's message when it fails.
  // Returns the first row's first value, empty when there is none.
  std::string Execute(const std::string& database, const std::string& sql);
  // Runs a psql script as the server's superuser.
  RunResult RunScript(const std::string& path) const;
  // A URI for `database`: the superuser through the Unix socket (trusted), or `user`
  // through the loopback port (who must give a password, never part of the URI).
  std::string Uri(const std::string& database) const;
  std::string TcpUri(const std::string& database, const std::string& user) const;
  const std::string& sockets() const { return sockets_; }

  int port() const { return port_; }
  // Stops the server as a fast shutdown does and starts it again on the same port.
  void Restart();
  void Stop();
  void Start();
  // SIGSTOP to the server and every process it started, as a machine that hangs does: its
  // kernel still takes connections and data, but no answer comes. Thaw sends SIGCONT.
  void Freeze();
  void Thaw();

  static constexpr char kSuperuser[] = "vomrel_test_admin";

 private:
  PostgresServer() = default;
  void Initialise(const std::string& clients = "");
  // Throws when the server is the run's, which no single test may stop.
  void MustBeOwn(const char* what) const;

  TempFolder folder_;
  std::string bin_;
  std::string data_;
  std::string sockets_;
  std::string addresses_ = "127.0.0.1";
  int port_ = 0;
  int databases_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::vector<pid_t> frozen_;
  bool run_server_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_POSTGRES_SERVER_H_
