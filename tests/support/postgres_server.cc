/*
 * Runs a disposable PostgreSQL cluster for tests, either one per test executable or one that a
 * ctest run shares and finds through a record file. StartRunServer builds a folder with data and
 * sockets subfolders, runs initdb and pg_ctl, and writes "folder port" to the record. Shared reads
 * that record back, pings the socket and falls back to Own when no server answers. Own and the
 * public constructor go through Initialise, which builds the same layout in a TempFolder and runs
 * postgres as a ChildProcess, so Stop, Restart and Freeze can signal it and MustBeOwn keeps those
 * calls off the shared server.
 */
#include "tests/support/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/peers.h"

namespace test_support {
namespace {

// Where Debian puts the server's programs: the newest version's folder.
std::string ServerPrograms() {
  // Paths compare as strings: with folders 15 and 16 both holding bin/postgres, ".../16/bin" wins.
  // A missing /usr/lib/postgresql sets `error` instead of throwing and leaves the result empty,
  // which every caller takes as "not installed".
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    std::string bin = (entry.path() / "bin").string();
    if (std::filesystem::exists(bin + "/postgres") && bin > found) found = bin;
  }
  return found;
}

// The server refuses to run as root: as root the test runs it as `nobody`. A test killed
// before it could stop the server takes the server with it (a fast shutdown), unless the
// server is the run's.
std::vector<std::string> AsServerUser(std::vector<std::string> argv, bool end_with_parent = true) {
  std::vector<std::string> wrapped = {"/usr/bin/setpriv"};
  // The kernel sends SIGINT to the server when the process that started it ends; the run server
  // passes false so that it outlives postgres_run_server.
  if (end_with_parent) wrapped.push_back("--pdeathsig=INT");
  if (::geteuid() == 0) {
    wrapped.insert(wrapped.end(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  wrapped.push_back("--");
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void GiveToServerUser(const std::string& path) {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    throw std::runtime_error("cannot give " + path + " to the user nobody");
  }
}

// Local socket logins are trusted and TCP logins need a SCRAM password, which is why Uri carries
// no password and TcpUri needs one; --no-sync skips flushing the new cluster to disk.
void InitialiseCluster(const std::string& bin, const std::string& data) {
  RunResult init = Run(
      AsServerUser({bin + "/initdb", "--pgdata=" + data,
                    std::string("--username=") + PostgresServer::kSuperuser, "--auth-local=trust",
                    "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C", "--no-sync"}));
  if (init.exit_code != 0) {
    throw std::runtime_error("initdb failed: " + init.output + init.errors);
  }
}

std::string ServerOptions(const std::string& sockets, int port, const std::string& addresses) {
  return "-k " + sockets + " -p " + std::to_string(port) + " -c listen_addresses=" + addresses +
         " -c fsync=off -c max_connections=200";
}

std::string PingInfo(const std::string& sockets, int port) {
  return "host=" + sockets + " port=" + std::to_string(port) +
         " dbname=postgres user=" + PostgresServer::kSuperuser + " connect_timeout=2";
}

// Where a ctest run's server is recorded: its folder and port.
constexpr char kRunServerRecord[] = TEST_SUPPORT_POSTGRES_RUN_RECORD;

}  // namespace

PostgresServer* PostgresServer::Own(std::string* why) {
  // Statics keep one server per process, and a remembered failure makes later calls return nullptr
  // with the same reason without scanning again. If Initialise throws, both stay unset and the
  // next call tries anew; the server is destroyed at exit and its destructor stops it.
  static std::unique_ptr<PostgresServer> server;
  static std::string failure;
  if (!server && failure.empty()) {
    if (ServerPrograms().empty()) {
      failure = "no PostgreSQL server installed (/usr/lib/postgresql/*/bin/postgres)";
    } else {
      std::unique_ptr<PostgresServer> started(new PostgresServer);
      started->Initialise();
      server = std::move(started);
    }
  }
  if (why) *why = failure;
  return server.get();
}

PostgresServer* PostgresServer::Shared(std::string* why) {
  // Runs once per process, so the record is read and pinged at most once; a null result here sends
  // every later call to Own.
  static const std::unique_ptr<PostgresServer> run_server = [] {
    std::unique_ptr<PostgresServer> server(new PostgresServer);
    std::string folder;
    std::ifstream record(kRunServerRecord);
    if (!(record >> folder >> server->port_)) return std::unique_ptr<PostgresServer>();
    server->bin_ = ServerPrograms();
    server->data_ = folder + "/data";
    server->sockets_ = folder + "/sockets";
    server->run_server_ = true;
    // A record left by a run that was killed names no server.
    if (PQping(PingInfo(server->sockets_, server->port_).c_str()) != PQPING_OK) {
      return std::unique_ptr<PostgresServer>();
    }
    return server;
  }();
  if (run_server) {
    if (why) why->clear();
    return run_server.get();
  }
  return Own(why);
}

bool PostgresServer::StartRunServer() {
  // Clears the record and folder that a killed run left, so that the record names only the server
  // started below.
  StopRunServer();
  const std::string bin = ServerPrograms();
  if (bin.empty()) return false;
  // Under the temporary folder, which the server's user can reach wherever the build is.
  std::string folder =
      (std::filesystem::temp_directory_path() / "trevalo-postgres.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for the PostgreSQL server");
  }
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::string data = folder + "/data";
  const std::string sockets = folder + "/sockets";
  std::filesystem::create_directory(data);
  std::filesystem::create_directory(sockets);
  GiveToServerUser(data);
  GiveToServerUser(sockets);
  std::ofstream(kRunServerRecord) << folder << " 0\n";  // removed by StopRunServer if we fail
  InitialiseCluster(bin, data);
  const int port = FreeTcpPort();
  // pg_ctl leaves the server running on its own once it answers.
  RunResult started = Run(AsServerUser(
      {bin + "/pg_ctl", "start", "--wait", "--timeout=60", "--pgdata=" + data,
       "--log=" + data + "/server.log", "--options=" + ServerOptions(sockets, port, "127.0.0.1")},
      /*end_with_parent=*/false));
  if (started.exit_code != 0) {
    throw std::runtime_error("the PostgreSQL server did not start: " + started.output +
                             started.errors);
  }
  // The real port replaces the 0 only after pg_ctl reported the server answering.
  std::ofstream(kRunServerRecord) << folder << " " << port << "\n";
  return true;
}

void PostgresServer::StopRunServer() {
  std::string folder;
  std::ifstream record(kRunServerRecord);
  // Nothing to do when the record is missing or empty; requiring an absolute path keeps remove_all
  // from acting on a relative one.
  if (!(record >> folder) || folder.empty() || folder[0] != '/') return;
  const std::string bin = ServerPrograms();
  // The server writes postmaster.pid when it starts, so a run that failed before pg_ctl start
  // skips the stop; pg_ctl's result is ignored and the folder is removed either way.
  if (!bin.empty() && std::filesystem::exists(folder + "/data/postmaster.pid")) {
    Run(AsServerUser(
        {bin + "/pg_ctl", "stop", "--wait", "--mode=fast", "--pgdata=" + folder + "/data"},
        /*end_with_parent=*/false));
  }
  std::filesystem::remove_all(folder);
  std::filesystem::remove(kRunServerRecord);
}

void PostgresServer::MustBeOwn(const char* what) const {
  if (run_server_) {
    throw std::logic_error(std::string("a test may not ") + what +
                           " the server every test shares: take PostgresServer::Own");
  }
}

bool PostgresServer::Installed() {
  return !ServerPrograms().empty();
}

PostgresServer::PostgresServer(const std::string& addresses, const std::string& clients) {
  addresses_ = "127.0.0.1," + addresses;
  Initialise(clients);
}

void PostgresServer::Initialise(const std::string& clients) {
  bin_ = ServerPrograms();
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  data_ = folder_.Path("data");
  sockets_ = folder_.Path("sockets");
  std::filesystem::create_directory(data_);
  std::filesystem::create_directory(sockets_);
  GiveToServerUser(data_);
  GiveToServerUser(sockets_);
  InitialiseCluster(bin_, data_);
  if (!clients.empty()) {
    std::ofstream(data_ + "/pg_hba.conf", std::ios::app)
        << "host all all " << clients << " scram-sha-256\n";
  }
  port_ = FreeTcpPort();
  Start();
}

void PostgresServer::Start() {
  MustBeOwn("start");
  // Runs postgres itself rather than pg_ctl, so the ChildProcess is the server, which Stop can
  // signal and --pdeathsig ends along with the test.
  std::vector<std::string> argv = {bin_ + "/postgres", "-D", data_};
  std::istringstream options(ServerOptions(sockets_, port_, addresses_));
  for (std::string option; options >> option;) argv.push_back(option);
  server_ = std::make_unique<ChildProcess>(AsServerUser(argv));
  const std::string ping = PingInfo(sockets_, port_);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Pings every 50 ms for up to 60 s. A server that has already exited, as a zero-wait WaitExit
  // shows, or a passed deadline throws with the server's error output.
  while (PQping(ping.c_str()) != PQPING_OK) {
    if (server_->WaitExit(std::chrono::milliseconds(0)) ||
        std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the PostgreSQL server did not start: " + server_->Errors());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PostgresServer::Stop() {
  MustBeOwn("stop");
  // A server stopped by Freeze cannot act on SIGINT until it is continued, so without this the 30
  // s wait would run out.
  Thaw();
  // SIGINT: the fast shutdown, which ends the sessions and writes a checkpoint.
  if (server_) {
    server_->Signal(SIGINT);
    server_->WaitExit(std::chrono::seconds(30));
  }
  server_.reset();
}

void PostgresServer::Freeze() {
  MustBeOwn("freeze");
  // Continues and forgets the processes of an earlier Freeze; needs a started server, since
  // server_ is used below.
  Thaw();
  // The server first, so that it starts no process while the others are looked for.
  frozen_.push_back(server_->pid());
  ::kill(server_->pid(), SIGSTOP);
  std::error_code error;
  // Finds only the server's direct children, by the parent pid in each /proc/<pid>/stat; entries
  // without a readable stat line are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    // For "123 (postgres: w) S 100 ...", the text after the last ')' gives state "S" and parent
    // 100.
    rest >> state >> parent;
    if (parent == server_->pid()) {
      const pid_t child = std::stoi(entry.path().filename().string());
      frozen_.push_back(child);
      ::kill(child, SIGSTOP);
    }
  }
}

void PostgresServer::Thaw() {
  for (pid_t pid : frozen_) ::kill(pid, SIGCONT);
  frozen_.clear();
}

void PostgresServer::Restart() {
  Stop();
  Start();
}

std::string PostgresServer::Uri(const std::string& database) const {
  return "postgresql://" + std::string(kSuperuser) + "@/" + database + "?host=" + sockets_ +
         "&port=" + std::to_string(port_);
}

std::string PostgresServer::TcpUri(const std::string& database, const std::string& user) const {
  return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::Execute(const std::string& database, const std::string& sql) {
  // Opens a new connection for each call. Only row 0, column 0 is kept, so "SELECT 1, 2" returns
  // "1" and a command returns "".
  PGconn* connection = PQconnectdb(Uri(database).c_str());
  std::string failure;
  std::string value;
  if (PQstatus(connection) != CONNECTION_OK) {
    failure = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
      failure = PQresultErrorMessage(result);
    } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
      value = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
  }
  PQfinish(connection);
  if (!failure.empty()) throw std::runtime_error(sql + ": " + failure);
  return value;
}

RunResult PostgresServer::RunScript(const std::string& path) const {
  return Run({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", path, Uri("postgres")});
}

std::string PostgresServer::NewDatabase() {
  // The pid keeps apart the executables that share the run server, and the counter keeps apart one
  // executable's databases: the third call in pid 4242 names "test_4242_3".
  const std::string name =
      "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  Execute("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace test_support
