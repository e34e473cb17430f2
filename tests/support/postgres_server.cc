#include "tests/support/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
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
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    std::string bin = (entry.path() / "bin").string();
    if (std::filesystem::exists(bin + "/postgres") && bin > found) found = bin;
  }
  return found;
}

// The server refuses to run as root: as root the test runs it as `nobody`. A test killed
// before it could stop the server takes the server with it (a fast shutdown).
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--pdeathsig=INT"};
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

}  // namespace

PostgresServer* PostgresServer::Shared(std::string* why) {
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
  RunResult init = Run(
      AsServerUser({bin_ + "/initdb", "--pgdata=" + data_, std::string("--username=") + kSuperuser,
                    "--auth-local=trust", "--auth-host=scram-sha-256", "--encoding=UTF8",
                    "--locale=C", "--no-sync"}));
  if (init.exit_code != 0) {
    throw std::runtime_error("initdb failed: " + init.output + init.errors);
  }
  if (!clients.empty()) {
    std::ofstream(data_ + "/pg_hba.conf", std::ios::app)
        << "host all all " << clients << " scram-sha-256\n";
  }
  port_ = FreeTcpPort();
  Start();
}

void PostgresServer::Start() {
  server_ = std::make_unique<ChildProcess>(AsServerUser(
      {bin_ + "/postgres", "-D", data_, "-k", sockets_, "-p", std::to_string(port_), "-c",
       "listen_addresses=" + addresses_, "-c", "fsync=off", "-c", "max_connections=200"}));
  const std::string ping = "host=" + sockets_ + " port=" + std::to_string(port_) +
                           " dbname=postgres user=" + kSuperuser + " connect_timeout=2";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(ping.c_str()) != PQPING_OK) {
    if (server_->WaitExit(std::chrono::milliseconds(0)) ||
        std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the PostgreSQL server did not start: " + server_->Errors());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PostgresServer::Stop() {
  Thaw();
  // SIGINT: the fast shutdown, which ends the sessions and writes a checkpoint.
  if (server_) {
    server_->Signal(SIGINT);
    server_->WaitExit(std::chrono::seconds(30));
  }
  server_.reset();
}

void PostgresServer::Freeze() {
  Thaw();
  // The server first, so that it starts no process while the others are looked for.
  frozen_.push_back(server_->pid());
  ::kill(server_->pid(), SIGSTOP);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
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
  const std::string name =
      "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  Execute("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace test_support
