// The point database on a PostgreSQL server, for a site whose driver hosts, operators and
// configuration programs run on several machines. Same semantics as the embedded file; in
// addition each machine has its own driver slots, kept under its host name, and a slot
// lives on a lease that its driver renews, so that another machine can tell a dead driver.
// Its connection, statements, transactions and counters.
#include "vomrel/pg_store.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vomrel::pg {

// The running kernel's boot and this process's process-id namespace: where a process id
// names the same process as it does here. A host name does not tell it (two machines may
// share one, and a container has its own process ids); empty when it cannot be told.
std::string MachineIdentity() {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  if (!std::getline(boot, boot_id) || boot_id.empty()) return "";
  char name[64] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", name, sizeof name - 1);
  if (length <= 0) return "";
  return boot_id + " " + std::string(name, static_cast<std::size_t>(length));
}

// The machine's name in the shared database: VOMREL_HOST, else the host name.
std::string HostName() {
  if (const char* host = std::getenv("VOMREL_HOST"); host && *host) return host;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
  return name;
}

// The text as the server takes it: a UTF-8 database refuses a byte sequence that is not
// UTF-8 (a device's register text may hold any bytes), and with it the whole scan. Each
// byte that starts no valid character becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  auto continues = [&](size_t at, unsigned char low, unsigned char high) {
    return at < size && bytes[at] >= low && bytes[at] <= high;
  };
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = continues(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      length = continues(i + 1, low, high) && continues(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      length = continues(i + 1, low, high) && continues(i + 2, 0x80, 0xBF) &&
                       continues(i + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text, i, length);
      i += length;
    }
  }
  return valid;
}

std::string Number(int64_t value) {
  return std::to_string(value);
}

std::string Number(double value) {
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

PostgresStore::PostgresStore(const std::string& uri, bool for_reading,
                             std::chrono::milliseconds time_limit)
    : uri_(uri), shown_(PostgresDisplayName(uri)), for_reading_(for_reading), limit_(time_limit) {
  Connected();
}

PGconn* PostgresStore::Connected() {
  if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return connection_.get();
  // Until the pause after a failed try has passed, the scan is not held up by another.
  if (connect_hold_off_.Holding()) throw StoreError(connect_hold_off_.why());
  ForgetCache();
  listening_.clear();
  requests_may_wait_ = true;
  try {
    Connect(WaitEnd(limit_));
    Unit unit(*this);
    // The server's share of the time limit: it ends a statement, and a lock wait (the write
    // lock is an advisory lock) early enough that its own clear error comes before the
    // client's deadline.
    Execute(
        "SELECT set_config('client_min_messages', 'warning', false), "
        "set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false)",
        {Number(int64_t{limit_.count()}), Number(int64_t{limit_.count() * 3 / 4})});
    SetUp();
  } catch (const std::exception& error) {
    connection_.reset();
    // The pause counts from the failure: a try that waited out the time limit must not be
    // followed by another at once. A set-up that the server did not answer has begun it.
    if (!connect_hold_off_.Holding()) connect_hold_off_.RanOut(error.what());
    throw;
  }
  connect_hold_off_.Answered();
  if (slot_key_) lease_renewed_ = {};  // the lease may have run out while the server was away
  return connection_.get();
}

void PostgresStore::Connect(std::chrono::steady_clock::time_point end) {
  // What the URI leaves out: a statement whose data the server has not acknowledged for
  // 2 s fails, and keepalives find a server that vanished from the network while the
  // connection is idle. The connect itself is bounded by `end`, which libpq's
  // connect_timeout could not do below 2 s.
  const char* keywords[] = {"keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "application_name",
                            "dbname",
                            nullptr};
  const char* values[] = {"5",          "2",    "3", "2000", program_invocation_short_name,
                          uri_.c_str(), nullptr};
  connection_.reset(PQconnectStartParams(keywords, values, 1));
  const auto refused = [&](const std::string& why) {
    std::string reason = why;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return StoreError("cannot use the point database " + shown_ + ": " + reason);
  };
  if (!connection_) throw refused("out of memory");
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED || PQstatus(connection_.get()) == CONNECTION_BAD) {
      throw refused(PQerrorMessage(connection_.get()));
    }
    const auto left = WaitLeft(end, kStopLookStep);
    if (left.count() == 0) {
      throw refused("no answer from the server while connecting (time limit " + LimitText(limit_) +
                    ")");
    }
    pollfd socket{PQsocket(connection_.get()),
                  static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw refused(std::strerror(errno));
    if (ready > 0) state = PQconnectPoll(connection_.get());
  }
  if (PQsetnonblocking(connection_.get(), 1) != 0) throw refused(PQerrorMessage(connection_.get()));
}

void PostgresStore::Fail(const std::string& what, PGresult* result) {
  std::string reason = result ? PQresultErrorMessage(result) : "";
  if (reason.empty()) reason = PQerrorMessage(connection_.get());
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  const char* code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  throw StatementError("point database " + shown_ + ": " + what + ": " + reason, code ? code : "");
}

void PostgresStore::Abandon(const char* what) {
  connection_.reset();
  ForgetCache();
  const std::string why = "point database " + shown_ + ": no answer from the server (" + what +
                          ", time limit " + LimitText(limit_) +
                          "); the connection is dropped and made again later";
  connect_hold_off_.RanOut(why);
  throw StoreError(why);
}

Result PostgresStore::Execute(const char* sql, const std::vector<Parameter>& parameters,
                              bool binary_result) {
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const Parameter& p : parameters) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, binary_result ? 1 : 0)) {
    Fail("statement", nullptr);
  }
  return Await("statement");
}

Result PostgresStore::ExecuteScript(const char* sql) {
  if (!PQsendQuery(connection_.get(), sql)) Fail("schema", nullptr);
  return Await("schema");
}

Result PostgresStore::Await(const char* what) {
  const auto end = unit_end_ ? *unit_end_ : WaitEnd(limit_);
  PGconn* connection = connection_.get();
  Result last;
  Result refused;
  for (;;) {
    // Sends what is still queued and takes in what arrived, until a whole result is in.
    for (;;) {
      const int unsent = PQflush(connection);
      if (unsent < 0) Fail(what, nullptr);
      if (unsent == 0 && !PQisBusy(connection)) break;
      const auto left = WaitLeft(end, kStopLookStep);
      if (left.count() == 0) Abandon(what);
      pollfd socket{PQsocket(connection), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
      const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) Fail(what, nullptr);
      if (ready > 0 && (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
          !PQconsumeInput(connection)) {
        Fail(what, nullptr);
      }
    }
    Result result(PQgetResult(connection));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!refused) refused = std::move(result);
    } else {
      last = std::move(result);
    }
  }
  if (refused) Fail(what, refused.get());
  if (!last) Fail(what, nullptr);
  return last;
}

void PostgresStore::TakeWriteLock() {
  try {
    Execute("SELECT pg_advisory_xact_lock($1)", {Number(kWriteLock)});
  } catch (const StatementError& error) {
    if (error.code() != kLockNotAvailable) throw;
    const std::string why = "point database " + shown_ +
                            ": gave up waiting for its write lock, which another session held "
                            "(time limit " +
                            LimitText(limit_) + ")";
    write_hold_off_.RanOut(why);
    throw StoreError(why);
  }
  write_hold_off_.Answered();
}

int64_t PostgresStore::Counter(const char* name) {
  Result row = Execute("SELECT value FROM counters WHERE name = $1", {std::string(name)});
  return PQntuples(row.get()) ? std::atoll(PQgetvalue(row.get(), 0, 0)) : 0;
}

void PostgresStore::SetCounter(const char* name, int64_t value) {
  Execute("UPDATE counters SET value = $2 WHERE name = $1", {std::string(name), Number(value)});
}

// Every rise of the point revision is announced, in the same statement; the server sends
// the word when the transaction commits, and none when it is rolled back.
int64_t PostgresStore::NextPointRevision() {
  Result row = Execute(
      "WITH r AS (UPDATE counters SET value = value + 1 WHERE name = 'point_rev' RETURNING value) "
      "SELECT value, pg_notify($1, '') FROM r",
      {std::string(kPointChannel)});
  return std::atoll(PQgetvalue(row.get(), 0, 0));
}

void PostgresStore::StoreRevision(int64_t revision) {
  Execute(
      "WITH r AS (UPDATE counters SET value = $1 WHERE name = 'point_rev' RETURNING value) "
      "SELECT pg_notify($2, '') FROM r",
      {Number(revision), std::string(kPointChannel)});
}

std::optional<int64_t> OptionalInt(PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::atoll(PQgetvalue(result, row, column));
}

int Int(PGresult* result, int row, int column) {
  return std::atoi(PQgetvalue(result, row, column));
}

double Real(PGresult* result, int row, int column) {
  return std::strtod(PQgetvalue(result, row, column), nullptr);
}

bool Bool(PGresult* result, int row, int column) {
  return PQgetvalue(result, row, column)[0] == 't';
}

const char* LogTable(LogKind kind) {
  return kind == LogKind::kSystemMessage ? "messages" : "changes";
}

bool PostgresStore::Listen(const char* channel) {
  if (listening_.contains(channel)) return true;
  Execute((std::string("LISTEN ") + channel).c_str());
  listening_.insert(channel);
  return false;
}

void PostgresStore::TakeNotifications() {
  if (!PQconsumeInput(connection_.get())) Fail("notifications", nullptr);
  while (PGnotify* notification = PQnotifies(connection_.get())) {
    notified_.insert(notification->relname);
    PQfreemem(notification);
  }
}

}  // namespace vomrel::pg

namespace vomrel {

// A server's URI as messages may show it.
std::string PostgresDisplayName(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "postgresql://(unreadable URI)";
  }
  std::map<std::string, std::string> values;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) values[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  std::string shown = "postgresql://";
  if (!values["user"].empty()) shown += values["user"] + "@";
  shown += values["host"];
  if (!values["port"].empty()) shown += ":" + values["port"];
  shown += "/" + values["dbname"];
  return shown;
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, bool for_reading,
                                         std::chrono::milliseconds time_limit) {
  return std::make_unique<pg::PostgresStore>(uri, for_reading, time_limit);
}

}  // namespace vomrel
