// The point database on a PostgreSQL server, for a site whose driver hosts, operators and
// configuration programs run on several machines. Same semantics as the embedded file; in
// addition each machine has its own driver slots, kept under its host name, and a slot
// lives on a lease that its driver renews, so that another machine can tell a dead driver.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "vomrel/point_writes.h"
#include "vomrel/row_store.h"
#include "vomrel/scan_buffer.h"
#include "vomrel/store.h"

namespace vomrel {
namespace {

// The schema this library writes, kept in vomrel_schema. A database of a newer version is
// refused; one of an older version is upgraded in place on open. Version 1 has no device
// statistics, version 2 no delivery results, version 3 no claim numbers.
constexpr int kSchemaVersion = 4;
constexpr int kFirstVersionWithDevices = 2;
constexpr int kFirstVersionWithDelivery = 3;
constexpr int kFirstVersionWithClaims = 4;

// Advisory lock keys. Every transaction that writes points, counters, events or lines holds
// kWriteLock, so that the point revisions, the event queue and the line ids rise in the
// order their transactions commit, as they do in the embedded file. kSchemaLock keeps two
// first users from creating the schema at once.
constexpr int64_t kWriteLock = 0x766f6d72656c01;
constexpr int64_t kSchemaLock = 0x766f6d72656c02;

// A slot whose driver has not renewed its lease for this long is free, from any machine; a
// driver whose lease has run out may not write, even before another claims its slot.
constexpr int kLeaseSeconds = 10;
constexpr auto kLeaseRenewal = std::chrono::seconds(1);

// A wait for the server looks this often at the stop deadline that another thread may set.
constexpr auto kStopLookStep = std::chrono::milliseconds(100);

// The server's error for a lock wait that lock_timeout ended.
constexpr char kLockNotAvailable[] = "55P03";

// Notification channels: a scan ended, a line was added, an output value waits, a driver
// gave word of a write request, the point revision rose.
constexpr char kScanChannel[] = "vomrel_scan";
constexpr char kLineChannel[] = "vomrel_lines";
constexpr char kRequestChannel[] = "vomrel_requests";
constexpr char kResultChannel[] = "vomrel_results";
constexpr char kPointChannel[] = "vomrel_points";

constexpr char kSchema[] = R"sql(
CREATE TABLE vomrel_schema(version integer NOT NULL);
CREATE TABLE points(
  point integer PRIMARY KEY,
  value double precision NOT NULL DEFAULT 0,
  status integer NOT NULL DEFAULT 0,
  text text NOT NULL DEFAULT '',
  descriptor text NOT NULL DEFAULT '',
  tag text NOT NULL DEFAULT '',
  units text NOT NULL DEFAULT '',
  alarm integer NOT NULL DEFAULT 0,
  pending boolean NOT NULL DEFAULT false,
  rev bigint NOT NULL DEFAULT 0,
  owner integer NOT NULL DEFAULT -1,
  time bigint,
  delivery smallint NOT NULL DEFAULT 0) WITH (fillfactor = 50);
CREATE INDEX points_pending ON points(owner) WHERE pending;
CREATE TABLE counters(name text PRIMARY KEY, value bigint NOT NULL);
INSERT INTO counters VALUES('point_rev', 0), ('event_head', 0), ('scan_count', 0);
CREATE TABLE events(position integer PRIMARY KEY, record bytea NOT NULL);
CREATE TABLE messages(id bigserial PRIMARY KEY, time text NOT NULL, origin text NOT NULL,
                      text text NOT NULL);
CREATE TABLE changes(id bigserial PRIMARY KEY, time text NOT NULL, origin text NOT NULL,
                     text text NOT NULL);
CREATE TABLE slots(id serial PRIMARY KEY, host text NOT NULL, slot integer NOT NULL,
                   name text NOT NULL DEFAULT '', configuration text NOT NULL DEFAULT '',
                   pid integer NOT NULL DEFAULT 0, terminate boolean NOT NULL DEFAULT false,
                   lease timestamptz, UNIQUE(host, slot));
)sql";

// Version 1 to 2. A device row belongs to a slot row of its machine.
constexpr char kDevicesTable[] = R"sql(
CREATE TABLE devices(slot integer NOT NULL REFERENCES slots(id), device text NOT NULL,
                     unit integer NOT NULL, requests bigint NOT NULL, good bigint NOT NULL,
                     timeouts bigint NOT NULL, exceptions bigint NOT NULL,
                     errors bigint NOT NULL, last_error text NOT NULL,
                     last_error_time bigint, last_good_time bigint,
                     rtt_ms_last double precision NOT NULL,
                     rtt_ms_mean double precision NOT NULL,
                     rtt_ms_max double precision NOT NULL, PRIMARY KEY(slot, device, unit));
)sql";

// Version 2 to 3. A database that kSchema made, at version 1, has the column already.
constexpr char kAddDelivery[] =
    "ALTER TABLE points ADD COLUMN IF NOT EXISTS delivery smallint NOT NULL DEFAULT 0";

// Version 3 to 4. A slot row gets the number of the claim that holds it, from a counter
// that never goes back, the server session of its holder (its backend process and when
// that began, since the server reuses process numbers) and where its process id means
// something (see MachineIdentity). A database that kSchema made, at version 1, is taken
// through every step.
constexpr char kAddClaims[] = R"sql(
ALTER TABLE slots ADD COLUMN IF NOT EXISTS epoch bigint NOT NULL DEFAULT 0,
                  ADD COLUMN IF NOT EXISTS backend integer,
                  ADD COLUMN IF NOT EXISTS session_start timestamptz,
                  ADD COLUMN IF NOT EXISTS machine text;
INSERT INTO counters VALUES('slot_epoch', 0) ON CONFLICT DO NOTHING;
)sql";

// Of slot row `s`: whether its holder is known by its process on its machine alone (a
// claim made for another process, or before sessions were recorded), and whether its
// holder's server session may still run. A session that began before the server's last
// start is not known to be gone (its driver connects again and renews its lease); one that
// began since and is no longer there is.
std::string HolderColumns(int schema_version) {
  if (schema_version < kFirstVersionWithClaims) return "true, true, ''";
  return "s.backend IS NULL, (s.session_start < pg_postmaster_start_time() OR EXISTS ("
         "SELECT 1 FROM pg_stat_activity a WHERE a.pid = s.backend AND "
         "a.backend_start = s.session_start)), coalesce(s.machine, '')";
}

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

// The points with the host and slot number of their owner, and what tells whether that
// owner is gone: whether it holds the slot on a lease that still runs, and whether its
// session may still run. `delivery` is the column, or 0 in a database of an earlier
// version.
std::string PointColumnsWith(const char* delivery, int schema_version) {
  return std::string(
             "SELECT p.point, p.value, p.status, p.text, p.descriptor, p.tag, p.units, "
             "p.alarm, p.pending, coalesce(s.slot, -1), coalesce(s.host, ''), p.time, ") +
         delivery +
         ", coalesce(s.pid, 0), coalesce(s.name <> '' AND s.lease > clock_timestamp(), false), " +
         HolderColumns(schema_version) + " FROM points p LEFT JOIN slots s ON s.id = p.owner ";
}

// A slot row with whether its lease still runs, its claim and whether its holder's session
// may still run.
std::string SlotColumns(int schema_version) {
  return std::string(
             "SELECT id, host, slot, name, configuration, pid, terminate, "
             "coalesce(lease > clock_timestamp(), false), ") +
         (schema_version < kFirstVersionWithClaims ? "0" : "epoch") + ", " +
         HolderColumns(schema_version) + " FROM slots s ";
}

// The machine's name in the shared database: VOMREL_HOST, else the host name.
std::string HostName() {
  if (const char* host = std::getenv("VOMREL_HOST"); host && *host) return host;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
  return name;
}

}  // namespace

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

namespace {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;
struct ConnectionFinish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionFinish>;

// A statement the server refused, with its SQLSTATE code.
class StatementError : public StoreError {
 public:
  StatementError(const std::string& message, std::string code)
      : StoreError(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A statement's parameter in PostgreSQL's text form; nullopt is NULL.
using Parameter = std::optional<std::string>;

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

// Array literals for unnest(): a scan's rows go to the server in one statement.
class ArrayText {
 public:
  void Add(int64_t value) { Element(Number(value)); }
  void Add(double value) { Element(Number(value)); }
  void Add(const std::optional<int64_t>& value) { Element(value ? Number(*value) : "NULL"); }
  void Add(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    Element(quoted + "\"");
  }
  std::string Text() const { return "{" + text_ + "}"; }

 private:
  void Element(const std::string& element) {
    if (!text_.empty()) text_ += ',';
    text_ += element;
  }
  std::string text_;
};

// Device rows as one array per column, from the device's name to its longest round trip, in
// the devices table's order: for statements that store many rows at once.
class DeviceArrays {
 public:
  void Add(const DeviceRecord& d) {
    names_.Add(ValidUtf8(d.device));
    units_.Add(int64_t{d.unit});
    requests_.Add(d.requests);
    good_.Add(d.good);
    timeouts_.Add(d.timeouts);
    exceptions_.Add(d.exceptions);
    errors_.Add(d.errors);
    last_errors_.Add(ValidUtf8(d.last_error));
    last_error_times_.Add(d.last_error_time);
    last_good_times_.Add(d.last_good_time);
    rtt_last_.Add(d.rtt_ms_last);
    rtt_mean_.Add(d.rtt_ms_mean);
    rtt_max_.Add(d.rtt_ms_max);
  }
  // The arrays as statement parameters, after `leading` ones.
  std::vector<Parameter> Parameters(std::vector<Parameter> leading) const {
    for (const ArrayText* column :
         {&names_, &units_, &requests_, &good_, &timeouts_, &exceptions_, &errors_, &last_errors_,
          &last_error_times_, &last_good_times_, &rtt_last_, &rtt_mean_, &rtt_max_}) {
      leading.push_back(column->Text());
    }
    return leading;
  }

 private:
  ArrayText names_, units_, requests_, good_, timeouts_, exceptions_, errors_, last_errors_,
      last_error_times_, last_good_times_, rtt_last_, rtt_mean_, rtt_max_;
};

class PostgresStore final : public RowStore {
 public:
  PostgresStore(const std::string& uri, bool for_reading, std::chrono::milliseconds time_limit);

  void BindSlot(int slot) override {
    slot_ = slot;
    slot_key_.reset();
    requests_may_wait_ = true;
  }
  std::optional<PointState> FindPoint(int point) override;
  std::vector<PointState> ListPoints(int from, int to) override;
  void SetOutputValue(int point, double value) override;
  void SetPointText(int point, PointTextField field, const std::string& text) override;
  void SetAlarm(int point, int flags) override;
  std::vector<int> TakeWriteRequests() override;
  void ReturnWriteRequests(const std::vector<int>& points) override;
  void RecordWriteResult(int point, bool delivered) override;
  int EventQueueHead() override;
  EventRecord ReadEvent(int position) override;
  int64_t ScanCount() override;
  int SchemaVersion() override { return schema_version_; }
  void AppendLine(LogKind kind, const std::string& origin, const std::string& text) override;
  std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) override;
  int64_t LastLineId(LogKind kind) override;
  std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration, int pid,
                               const SlotInTheWay& in_the_way, DriverSlot* blocking) override;
  void ReleaseSlot(int slot, int pid) override;
  void FreeGoneSlots(const std::string& origin) override;
  std::vector<DriverSlot> ListSlots() override;
  std::vector<DriverSlot> ListEveryHostsSlots() override;
  void RenewLease() override;
  void SetTerminate(int slot) override;
  bool WaitForChange(Change what, int timeout_ms) override;
  void PublishDevices(const std::vector<DeviceRecord>& devices) override;
  std::vector<DeviceRecord> ListDevices() override;
  DatabaseContents Export() override;
  void Import(const DatabaseContents& contents, bool replace) override;
  FeedMark ReadMark() override;
  FeedChanges ReadChanges(const FeedMark& since) override;
  bool AwaitCommit(std::chrono::milliseconds most) override;

 private:
  struct SlotRow {
    int key = 0;
    DriverSlot slot;
    bool lease_runs = false;
    bool by_process = true;
    bool session_lives = true;
    std::string machine;
  };

  // Statements run within the time limit from the start of the unit of work they belong
  // to (a transaction, the set-up of a connection) while one lasts, each within its own
  // otherwise.
  class Unit {
   public:
    explicit Unit(PostgresStore& store)
        : store_(store), outer_(std::exchange(store.unit_end_, WaitEnd(store.limit_))) {}
    ~Unit() { store_.unit_end_ = outer_; }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

   private:
    PostgresStore& store_;
    std::optional<std::chrono::steady_clock::time_point> outer_;
  };

  // The connection, made again (with a growing pause between tries) after it broke or the
  // server did not answer in time.
  PGconn* Connected();
  // Makes the connection without waiting past `end`; throws why it could not.
  void Connect(std::chrono::steady_clock::time_point end);
  void SetUp();
  [[noreturn]] void Fail(const std::string& what, PGresult* result);
  // A server that does not answer in time may be frozen, or cut off without the kernel
  // telling: the connection is dropped, as cancelling the statement would itself wait for
  // the server, and made again after a pause.
  [[noreturn]] void Abandon(const char* what);
  Result Execute(const char* sql, const std::vector<Parameter>& parameters = {},
                 bool binary_result = false);
  // Several statements in one text, as the schema is.
  Result ExecuteScript(const char* sql);
  // The result of what was sent last, waited for within the unit's time limit.
  Result Await(const char* what);
  // Takes the write lock inside a transaction; a writer that could not have it in time
  // makes the next writers fail at once for a while.
  void TakeWriteLock();
  // Runs body in one transaction; with `writes`, holding the write lock.
  template <typename Body>
  void Transaction(bool writes, Body body);
  int64_t Counter(const char* name);
  void SetCounter(const char* name, int64_t value);
  int64_t NextPointRevision();

  // The commit's part that is this storage's.
  void RunCommit(const std::function<void()>& body) override { Transaction(true, body); }
  int CommitSlot() override { return CheckHolder(); }
  int64_t StoredRevision() override { return Counter("point_rev"); }
  void ReadChangedRows(
      int64_t revision,
      const std::function<void(int, const CachedPoint&, std::string)>& visit) override;
  // The text made valid UTF-8, which the server refuses otherwise.
  const PointWrite& AsStored(const PointWrite& write, PointWrite& mended,
                             std::string& text) override;
  void WriteValues(std::span<const NewValue> values, int64_t revision) override;
  void WriteRows(std::span<const NewRow> rows, int64_t revision) override;
  void StoreRevision(int64_t revision) override;
  void CountScan() override;
  // The storage's key of the bound slot (its row), kNoSlot when none is bound.
  int SlotKey();
  std::vector<SlotRow> SlotRows(const char* where, const std::vector<Parameter>& parameters);
  // A slot is held while its lease runs, whatever the machine's name (two machines may
  // share one, and a process id names nothing on another machine); a driver of this
  // machine's name is gone before that only when its server session has ended.
  bool Alive(const SlotRow& row) const {
    return !row.slot.name.empty() && row.lease_runs &&
           HolderRuns(row.slot.host, row.by_process, row.slot.pid, row.session_lives, row.machine);
  }
  bool HolderRuns(const std::string& host, bool by_process, int pid, bool session_lives,
                  const std::string& machine) const {
    if (host != host_) return true;
    if (by_process) return ProcessIsAlive(pid);
    // Where its process id names what it names here, a holder whose process has ended is
    // gone, though the server may not have ended its session yet.
    if (!machine.empty() && machine == machine_ && !ProcessIsAlive(pid)) return false;
    return session_lives;
  }
  // Inside a transaction that writes: throws FencedError unless the bound slot is still
  // held under this store's claim, on a lease that runs. The key of its row; kNoSlot when
  // no slot is bound.
  int CheckHolder();
  // The claim this store acts under for the bound slot: its own, or the one found holding
  // the slot when it was bound without one.
  int64_t BoundClaim(int key);
  // Throws FencedError, saying why, unless slot row `key` is held under the bound claim on
  // a lease that runs; `lock` is added to the look at the row.
  void FenceUnlessHeld(int key, const char* lock);
  [[noreturn]] void Fenced(const std::string& why);
  // Frees the slot and takes the owned bit from its points; those of a driver that is gone
  // are marked failed too. Returns how many points it owned.
  int64_t FreeSlot(int key, bool gone);
  // Frees the slots of drivers that are gone, of every machine; the system messages that
  // say so. Inside a transaction that writes.
  std::vector<std::string> FreeGone();
  // Adds a line inside a transaction that writes.
  void InsertLine(LogKind kind, const std::string& origin, const std::string& text);
  // Inside a transaction: the lines after `after_id`, and every device row.
  std::vector<LogLine> SelectLines(LogKind kind, int64_t after_id);
  std::vector<DeviceRecord> SelectDevices();
  // Inside Import's transaction: what a copy brings, stored.
  void ImportPoints(const std::vector<PointState>& points);
  void ImportLines(LogKind kind, const std::vector<LogLine>& lines);
  void ImportDevices(const std::vector<DeviceRecord>& devices);
  PointState ReadPointRow(PGresult* result, int row) const;
  std::string PointColumns() const {
    return PointColumnsWith(schema_version_ < kFirstVersionWithDelivery ? "0" : "p.delivery",
                            schema_version_);
  }
  void RenewLeaseNow();
  // Listens on `channel` from now on; true when it listened already.
  bool Listen(const char* channel);
  // Moves the notifications that arrived into notified_.
  void TakeNotifications();
  // Inside a transaction.
  FeedMark SelectMark();

  const std::string uri_;
  const std::string shown_;
  const bool for_reading_;
  const std::chrono::milliseconds limit_;
  const std::string host_ = HostName();
  const std::string machine_ = MachineIdentity();
  const int64_t history_lines_ = HistoryLines();
  Connection connection_;
  // While the server did not answer or could not be reached, connecting waits for a pause.
  HoldOff connect_hold_off_;
  HoldOff write_hold_off_;
  std::optional<std::chrono::steady_clock::time_point> unit_end_;
  int slot_ = kNoSlot;
  std::optional<int> slot_key_;
  // The claims this store acts under, by slot number of this machine.
  std::map<int, int64_t> claims_;
  std::chrono::steady_clock::time_point lease_renewed_{};
  // The channels this connection listens on, and those that sent word since the last look.
  std::set<std::string> listening_;
  std::set<std::string> notified_;
  // Write requests may wait for the bound slot: it claimed points, gave requests back, a
  // request was announced, or the connection is new. Otherwise taking them asks nothing.
  bool requests_may_wait_ = true;
  // The schema version found at the connection's set-up: a reader may meet an older one.
  int schema_version_ = kSchemaVersion;
};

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

template <typename Body>
void PostgresStore::Transaction(bool writes, Body body) {
  if (writes && write_hold_off_.Holding()) throw StoreError(write_hold_off_.why());
  Connected();
  Unit unit(*this);
  try {
    Execute(writes ? "BEGIN" : "BEGIN READ ONLY");
    if (writes) TakeWriteLock();
    body();
    Execute("COMMIT");
  } catch (...) {
    if (PQstatus(connection_.get()) == CONNECTION_OK &&
        PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
      // Within what is left of the transaction's time: a server that does not answer the
      // rollback loses the connection, which ends the transaction as well.
      try {
        Execute("ROLLBACK");
      } catch (const StoreError&) {
        connection_.reset();
      }
    }
    throw;
  }
}

// Creates the schema on first use, or upgrades an older one in place, in one transaction;
// a reader only checks that the schema is there and not newer than this program's.
void PostgresStore::SetUp() {
  auto version = [&]() -> std::optional<int> {
    Result exists = Execute("SELECT to_regclass('vomrel_schema') IS NOT NULL");
    if (std::strcmp(PQgetvalue(exists.get(), 0, 0), "t") != 0) return std::nullopt;
    Result row = Execute("SELECT max(version) FROM vomrel_schema");
    return std::atoi(PQgetvalue(row.get(), 0, 0));
  };
  auto check_not_newer = [&](std::optional<int> found) {
    if (found && *found > kSchemaVersion) {
      throw StoreError("cannot use the point database " + shown_ + ": its schema version " +
                       std::to_string(*found) + " is newer than this program's (" +
                       std::to_string(kSchemaVersion) + ")");
    }
  };
  std::optional<int> found = version();
  check_not_newer(found);
  if (for_reading_) {
    if (!found) {
      throw StoreError("no point database " + shown_ + ": it holds no points table");
    }
    schema_version_ = *found;
    Execute("SET default_transaction_read_only = on");
    return;
  }
  if (found == kSchemaVersion) return;
  // The lock is taken before the transaction begins: a transaction sees the tables that
  // others created only from its start on, not from the moment it gets an advisory lock.
  // On a failure Connected ends the session, which releases the lock.
  Execute("SELECT pg_advisory_lock($1)", {Number(kSchemaLock)});
  Execute("BEGIN");
  found = version();  // another process may have been first
  check_not_newer(found);
  if (!found) {
    ExecuteScript(kSchema);
    Execute("INSERT INTO vomrel_schema VALUES($1)",
            {Number(int64_t{kFirstVersionWithDevices - 1})});
    found = kFirstVersionWithDevices - 1;
  }
  if (*found < kFirstVersionWithDevices) {
    ExecuteScript(kDevicesTable);
  }
  if (*found < kFirstVersionWithDelivery) Execute(kAddDelivery);
  if (*found < kFirstVersionWithClaims) {
    Result added(PQexec(connection_.get(), kAddClaims));
    if (PQresultStatus(added.get()) != PGRES_COMMAND_OK) Fail("schema", added.get());
  }
  if (*found < kSchemaVersion) {
    Execute("UPDATE vomrel_schema SET version = $1", {Number(int64_t{kSchemaVersion})});
  }
  Execute("COMMIT");
  Execute("SELECT pg_advisory_unlock($1)", {Number(kSchemaLock)});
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

PointState PostgresStore::ReadPointRow(PGresult* result, int row) const {
  PointState state;
  state.point = Int(result, row, 0);
  state.value = Real(result, row, 1);
  state.status = Int(result, row, 2);
  state.text = PQgetvalue(result, row, 3);
  state.descriptor = PQgetvalue(result, row, 4);
  state.tag = PQgetvalue(result, row, 5);
  state.units = PQgetvalue(result, row, 6);
  state.alarm = Int(result, row, 7);
  state.pending = Bool(result, row, 8);
  state.owner = Int(result, row, 9);
  state.owner_host = PQgetvalue(result, row, 10);
  state.time = OptionalInt(result, row, 11);
  state.delivered = DeliveryWord(std::atoll(PQgetvalue(result, row, 12)));
  if (state.owner != kNoSlot &&
      (!Bool(result, row, 14) ||
       !HolderRuns(state.owner_host, Bool(result, row, 15), Int(result, row, 13),
                   Bool(result, row, 16), PQgetvalue(result, row, 17)))) {
    PresentOwnerGone(state);
  }
  return state;
}

std::optional<PointState> PostgresStore::FindPoint(int point) {
  std::optional<PointState> state;
  Transaction(false, [&] {
    Result rows =
        Execute((PointColumns() + "WHERE p.point = $1").c_str(), {Number(int64_t{point})});
    if (PQntuples(rows.get())) state = ReadPointRow(rows.get(), 0);
  });
  return state;
}

std::vector<PointState> PostgresStore::ListPoints(int from, int to) {
  std::vector<PointState> points;
  Transaction(false, [&] {
    Result rows =
        Execute((PointColumns() + "WHERE p.point BETWEEN $1 AND $2 ORDER BY p.point").c_str(),
                {Number(int64_t{from}), Number(int64_t{to})});
    for (int i = 0; i < PQntuples(rows.get()); ++i) points.push_back(ReadPointRow(rows.get(), i));
  });
  return points;
}

void PostgresStore::ReadChangedRows(
    int64_t revision, const std::function<void(int, const CachedPoint&, std::string)>& visit) {
  Result rows = Execute("SELECT point, value, status, text, owner, time FROM points WHERE rev > $1",
                        {Number(revision)});
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    visit(Int(rows.get(), i, 0),
          CachedPoint{.value = Real(rows.get(), i, 1),
                      .time = OptionalInt(rows.get(), i, 5),
                      .status = Int(rows.get(), i, 2),
                      .owner = Int(rows.get(), i, 4)},
          PQgetvalue(rows.get(), i, 3));
  }
}

int PostgresStore::SlotKey() {
  if (slot_ == kNoSlot) return kNoSlot;
  if (!slot_key_) {
    Result row = Execute("SELECT id FROM slots WHERE host = $1 AND slot = $2",
                         {host_, Number(int64_t{slot_})});
    if (!PQntuples(row.get())) return kNoSlot;  // never claimed: owns nothing
    slot_key_ = Int(row.get(), 0, 0);
  }
  return *slot_key_;
}

const PointWrite& PostgresStore::AsStored(const PointWrite& write, PointWrite& mended,
                                          std::string& text) {
  if (!write.text) return write;
  text = ValidUtf8(*write.text);
  if (text == *write.text) return write;
  mended = write;
  mended.text = &text;
  return mended;
}

// A new value or time for points that exist, the usual case in a scan, in one statement.
void PostgresStore::WriteValues(std::span<const NewValue> values, int64_t revision) {
  ArrayText points, numbers, times;
  for (const NewValue& row : values) {
    points.Add(int64_t{row.point});
    numbers.Add(row.value);
    times.Add(row.time);
  }
  Execute(
      "UPDATE points p SET value = u.value, time = u.time, rev = $4 "
      "FROM unnest($1::integer[], $2::double precision[], $3::bigint[]) "
      "AS u(point, value, time) WHERE p.point = u.point",
      {points.Text(), numbers.Text(), times.Text(), Number(revision)});
}

// Everything else, and points not stored yet, in one statement.
void PostgresStore::WriteRows(std::span<const NewRow> rows, int64_t revision) {
  ArrayText points, values, statuses, texts, owners, times;
  for (const NewRow& row : rows) {
    points.Add(int64_t{row.point});
    values.Add(row.value);
    statuses.Add(int64_t{row.status});
    texts.Add(row.text);
    owners.Add(int64_t{row.owner});
    times.Add(row.time);
  }
  Execute(
      "INSERT INTO points(point, value, status, text, owner, time, rev) "
      "SELECT u.*, $7 FROM unnest($1::integer[], $2::double precision[], "
      "$3::integer[], $4::text[], $5::integer[], $6::bigint[]) AS u "
      "ON CONFLICT(point) DO UPDATE SET value = excluded.value, "
      "status = excluded.status, text = excluded.text, owner = excluded.owner, "
      "time = excluded.time, rev = excluded.rev",
      {points.Text(), values.Text(), statuses.Text(), texts.Text(), owners.Text(), times.Text(),
       Number(revision)});
  requests_may_wait_ = true;  // a claim may find requests waiting
}

void PostgresStore::CountScan() {
  Execute("UPDATE counters SET value = value + 1 WHERE name = 'scan_count'");
  Execute((std::string("NOTIFY ") + kScanChannel).c_str());
}

void PostgresStore::SetOutputValue(int point, double value) {
  Transaction(true, [&] {
    Execute(
        "INSERT INTO points(point, value, pending, rev) VALUES($1, $2, true, $3) "
        "ON CONFLICT(point) DO UPDATE SET value = excluded.value, pending = true, "
        "delivery = 0, rev = excluded.rev",
        {Number(int64_t{point}), Number(value), Number(NextPointRevision())});
    Execute((std::string("NOTIFY ") + kRequestChannel).c_str());
  });
}

void PostgresStore::SetPointText(int point, PointTextField field, const std::string& text) {
  const char* sql = nullptr;
  switch (field) {
    case PointTextField::kDescriptor:
      sql =
          "INSERT INTO points(point, descriptor, rev) VALUES($1, $2, $3) ON CONFLICT(point) "
          "DO UPDATE SET descriptor = excluded.descriptor, rev = excluded.rev";
      break;
    case PointTextField::kTag:
      sql =
          "INSERT INTO points(point, tag, rev) VALUES($1, $2, $3) ON CONFLICT(point) "
          "DO UPDATE SET tag = excluded.tag, rev = excluded.rev";
      break;
    case PointTextField::kUnits:
      sql =
          "INSERT INTO points(point, units, rev) VALUES($1, $2, $3) ON CONFLICT(point) "
          "DO UPDATE SET units = excluded.units, rev = excluded.rev";
      break;
  }
  Transaction(true, [&] {
    Execute(sql, {Number(int64_t{point}), ValidUtf8(text), Number(NextPointRevision())});
  });
}

// bytea in PostgreSQL's hex text form.
std::string HexBytes(const EventRecord& record) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "\\x";
  for (unsigned char byte : record) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

void PostgresStore::SetAlarm(int point, int flags) {
  Transaction(true, [&] {
    Execute(
        "INSERT INTO points(point, alarm, rev) VALUES($1, $2, $3) ON CONFLICT(point) "
        "DO UPDATE SET alarm = excluded.alarm, rev = excluded.rev",
        {Number(int64_t{point}), Number(int64_t{flags}), Number(NextPointRevision())});
    int64_t head = Counter("event_head");
    Execute(
        "INSERT INTO events(position, record) VALUES($1, $2::bytea) ON CONFLICT(position) "
        "DO UPDATE SET record = excluded.record",
        {Number(head), HexBytes(MakeEventRecord(point, flags))});
    SetCounter("event_head", (head + 1) % kEventQueueLength);
  });
}

std::vector<int> PostgresStore::TakeWriteRequests() {
  std::vector<int> points;
  if (slot_ == kNoSlot) return points;
  // Requests are announced: a scan that heard of none asks the server nothing.
  Connected();
  if (Listen(kRequestChannel)) {
    TakeNotifications();
    if (notified_.erase(kRequestChannel)) requests_may_wait_ = true;
  }
  if (!requests_may_wait_) return points;
  Transaction(true, [&] {
    points.clear();
    const int slot = CheckHolder();
    Result taken =
        Execute("UPDATE points SET pending = false WHERE pending AND owner = $1 RETURNING point",
                {Number(int64_t{slot})});
    for (int i = 0; i < PQntuples(taken.get()); ++i) points.push_back(Int(taken.get(), i, 0));
  });
  requests_may_wait_ = false;
  std::sort(points.begin(), points.end());
  return points;
}

void PostgresStore::ReturnWriteRequests(const std::vector<int>& points) {
  if (slot_ == kNoSlot || points.empty()) return;
  ArrayText returned;
  for (int point : points) returned.Add(int64_t{point});
  Transaction(true, [&] {
    const int slot = CheckHolder();
    Execute("UPDATE points SET pending = true WHERE point = ANY($1::integer[]) AND owner = $2",
            {returned.Text(), Number(int64_t{slot})});
  });
  requests_may_wait_ = true;
}

void PostgresStore::RecordWriteResult(int point, bool delivered) {
  if (slot_ == kNoSlot) return;
  Transaction(true, [&] {
    const int slot = CheckHolder();
    Result word =
        Execute("UPDATE points SET delivery = $3 WHERE point = $1 AND owner = $2 AND NOT pending",
                {Number(int64_t{point}), Number(int64_t{slot}),
                 Number(int64_t{delivered ? kDelivered : kNotDelivered})});
    if (std::strcmp(PQcmdTuples(word.get()), "0") == 0) return;
    Execute("UPDATE points SET rev = $2 WHERE point = $1",
            {Number(int64_t{point}), Number(NextPointRevision())});
    Execute((std::string("NOTIFY ") + kResultChannel).c_str());
  });
}

int PostgresStore::EventQueueHead() {
  int64_t head = 0;
  Transaction(false, [&] { head = Counter("event_head"); });
  return static_cast<int>(head);
}

EventRecord PostgresStore::ReadEvent(int position) {
  EventRecord record{};
  Transaction(false, [&] {
    Result row =
        Execute("SELECT record FROM events WHERE position = $1", {Number(int64_t{position})}, true);
    if (PQntuples(row.get())) {
      std::memcpy(
          record.data(), PQgetvalue(row.get(), 0, 0),
          std::min<size_t>(record.size(), static_cast<size_t>(PQgetlength(row.get(), 0, 0))));
    }
  });
  return record;
}

int64_t PostgresStore::ScanCount() {
  int64_t count = 0;
  Transaction(false, [&] { count = Counter("scan_count"); });
  return count;
}

const char* LogTable(LogKind kind) {
  return kind == LogKind::kSystemMessage ? "messages" : "changes";
}

void PostgresStore::AppendLine(LogKind kind, const std::string& origin, const std::string& text) {
  Transaction(true, [&] { InsertLine(kind, origin, text); });
}

void PostgresStore::InsertLine(LogKind kind, const std::string& origin, const std::string& text) {
  const std::string table = LogTable(kind);
  const std::string insert =
      "INSERT INTO " + table + "(time, origin, text) VALUES($1, $2, $3) RETURNING id";
  // The oldest lines beyond the history limit go, so that a driver posting in a loop
  // cannot fill the disk.
  const std::string trim = "DELETE FROM " + table + " WHERE id <= $1";
  Result row = Execute(insert.c_str(), {LocalTimeText(), ValidUtf8(origin), ValidUtf8(text)});
  int64_t id = std::atoll(PQgetvalue(row.get(), 0, 0));
  if (id > history_lines_) Execute(trim.c_str(), {Number(id - history_lines_)});
  Execute((std::string("NOTIFY ") + kLineChannel).c_str());
}

std::vector<LogLine> PostgresStore::ReadLines(LogKind kind, int64_t after_id) {
  std::vector<LogLine> lines;
  Transaction(false, [&] { lines = SelectLines(kind, after_id); });
  return lines;
}

std::vector<LogLine> PostgresStore::SelectLines(LogKind kind, int64_t after_id) {
  const std::string sql = std::string("SELECT id, time, origin, text FROM ") + LogTable(kind) +
                          " WHERE id > $1 ORDER BY id";
  std::vector<LogLine> lines;
  Result rows = Execute(sql.c_str(), {Number(after_id)});
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    lines.push_back({std::atoll(PQgetvalue(rows.get(), i, 0)), PQgetvalue(rows.get(), i, 1),
                     PQgetvalue(rows.get(), i, 2), PQgetvalue(rows.get(), i, 3)});
  }
  return lines;
}

int64_t PostgresStore::LastLineId(LogKind kind) {
  const std::string sql = std::string("SELECT coalesce(max(id), 0) FROM ") + LogTable(kind);
  int64_t id = 0;
  Transaction(false, [&] {
    Result row = Execute(sql.c_str());
    id = std::atoll(PQgetvalue(row.get(), 0, 0));
  });
  return id;
}

std::vector<PostgresStore::SlotRow> PostgresStore::SlotRows(
    const char* where, const std::vector<Parameter>& parameters) {
  Result rows = Execute((SlotColumns(schema_version_) + where).c_str(), parameters);
  std::vector<SlotRow> slots;
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    SlotRow row;
    row.key = Int(rows.get(), i, 0);
    row.slot.host = PQgetvalue(rows.get(), i, 1);
    row.slot.slot = Int(rows.get(), i, 2);
    row.slot.name = PQgetvalue(rows.get(), i, 3);
    row.slot.configuration = PQgetvalue(rows.get(), i, 4);
    row.slot.pid = Int(rows.get(), i, 5);
    row.slot.terminate = Bool(rows.get(), i, 6);
    row.lease_runs = Bool(rows.get(), i, 7);
    row.slot.epoch = std::atoll(PQgetvalue(rows.get(), i, 8));
    row.by_process = Bool(rows.get(), i, 9);
    row.session_lives = Bool(rows.get(), i, 10);
    row.machine = PQgetvalue(rows.get(), i, 11);
    slots.push_back(row);
  }
  return slots;
}

int64_t PostgresStore::FreeSlot(int key, bool gone) {
  Result points = Execute(
      gone ? "UPDATE points SET status = (status | 16) & ~8, owner = -1, rev = $2 WHERE owner = $1"
           : "UPDATE points SET status = status & ~8, owner = -1, rev = $2 WHERE owner = $1",
      {Number(int64_t{key}), Number(NextPointRevision())});
  Execute(
      "UPDATE slots SET name = '', configuration = '', pid = 0, terminate = false, "
      "lease = NULL, backend = NULL, session_start = NULL, machine = NULL WHERE id = $1",
      {Number(int64_t{key})});
  return std::atoll(PQcmdTuples(points.get()));
}

std::vector<std::string> PostgresStore::FreeGone() {
  std::vector<std::string> messages;
  for (const SlotRow& row : SlotRows("WHERE name <> '' ORDER BY host, slot", {})) {
    if (Alive(row)) continue;
    messages.push_back(GoneSlotMessage(row.slot, !row.lease_runs, FreeSlot(row.key, true)));
  }
  return messages;
}

void PostgresStore::FreeGoneSlots(const std::string& origin) {
  // Looked at first without the write lock, which every scan's commit takes: nearly always
  // no driver is gone.
  bool any_gone = false;
  Transaction(false, [&] {
    const std::vector<SlotRow> rows = SlotRows("WHERE name <> ''", {});
    any_gone =
        std::any_of(rows.begin(), rows.end(), [&](const SlotRow& row) { return !Alive(row); });
  });
  if (!any_gone) return;
  Transaction(true, [&] {
    for (const std::string& message : FreeGone()) {
      InsertLine(LogKind::kSystemMessage, origin, message);
    }
  });
}

std::optional<int> PostgresStore::ClaimSlot(const std::string& name,
                                            const std::string& configuration, int pid,
                                            const SlotInTheWay& in_the_way, DriverSlot* blocking) {
  std::optional<int> claimed;
  int64_t epoch = 0;
  Transaction(true, [&] {
    claimed.reset();
    Execute(
        "INSERT INTO slots(host, slot) SELECT $1, generate_series(0, $2) "
        "ON CONFLICT DO NOTHING",
        {host_, Number(int64_t{kDriverSlotCount - 1})});
    const std::vector<std::string> messages = FreeGone();
    bool refused = false;
    if (in_the_way) {
      for (const SlotRow& row : SlotRows("WHERE host = $1 AND name <> '' ORDER BY slot", {host_})) {
        if (refused || !Alive(row) || !in_the_way(row.slot)) continue;
        refused = true;
        if (blocking) *blocking = row.slot;
      }
    }
    std::optional<int> key;
    for (const SlotRow& row :
         SlotRows("WHERE host = $1 AND name = '' ORDER BY slot LIMIT 1", {host_})) {
      if (refused) break;
      claimed = row.slot.slot;
      key = row.key;
    }
    const std::string origin =
        claimed ? name + " slot " + std::to_string(*claimed) : program_invocation_short_name;
    for (const std::string& message : messages) {
      InsertLine(LogKind::kSystemMessage, origin, message);
    }
    if (!claimed) return;
    Execute("DELETE FROM devices WHERE slot = $1", {Number(int64_t{*key})});
    Result number =
        Execute("UPDATE counters SET value = value + 1 WHERE name = 'slot_epoch' RETURNING value");
    epoch = std::atoll(PQgetvalue(number.get(), 0, 0));
    Execute(
        "UPDATE slots SET name = $2, configuration = $3, pid = $4, terminate = false, "
        "lease = clock_timestamp() + make_interval(secs => $5), epoch = $6, "
        "backend = CASE WHEN $4::integer = $7::integer THEN pg_backend_pid() END, "
        "session_start = CASE WHEN $4::integer = $7::integer THEN "
        "(SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid()) END, "
        "machine = CASE WHEN $4::integer = $7::integer THEN $8 END WHERE id = $1",
        {Number(int64_t{*key}), ValidUtf8(name), ValidUtf8(configuration), Number(int64_t{pid}),
         Number(int64_t{kLeaseSeconds}), Number(epoch), Number(int64_t{getpid()}), machine_});
  });
  if (claimed) claims_[*claimed] = epoch;
  return claimed;
}

void PostgresStore::ReleaseSlot(int slot, int pid) {
  const auto claim = claims_.find(slot);
  bool released = false;
  Transaction(true, [&] {
    released = false;
    for (const SlotRow& row :
         SlotRows("WHERE host = $1 AND slot = $2 AND name <> ''", {host_, Number(int64_t{slot})})) {
      if (row.slot.pid == pid && (claim == claims_.end() || claim->second == row.slot.epoch)) {
        FreeSlot(row.key, false);
        released = true;
      }
    }
  });
  // A claim that was over stays known as such: the slot's next holder is not this store's.
  if (released) claims_.erase(slot);
}

int64_t PostgresStore::BoundClaim(int key) {
  if (const auto claim = claims_.find(slot_); claim != claims_.end()) return claim->second;
  Result row =
      Execute("SELECT epoch FROM slots WHERE id = $1 AND name <> ''", {Number(int64_t{key})});
  const int64_t found = PQntuples(row.get()) ? std::atoll(PQgetvalue(row.get(), 0, 0)) : 0;
  claims_[slot_] = found;
  if (!PQntuples(row.get())) Fenced("it is free");
  return found;
}

int PostgresStore::CheckHolder() {
  if (slot_ == kNoSlot) return kNoSlot;
  const int key = SlotKey();
  if (key == kNoSlot) Fenced("it was never claimed");
  // Shared with writers of other rows, but not with a claim of this one.
  FenceUnlessHeld(key, " FOR SHARE");
  return key;
}

void PostgresStore::FenceUnlessHeld(int key, const char* lock) {
  const int64_t claim = BoundClaim(key);
  Result row = Execute((std::string("SELECT name <> '', epoch, coalesce(lease > clock_timestamp(), "
                                    "false) FROM slots WHERE id = $1") +
                        lock)
                           .c_str(),
                       {Number(int64_t{key})});
  if (!Bool(row.get(), 0, 0)) Fenced("it was freed, its driver having been taken for gone");
  if (std::atoll(PQgetvalue(row.get(), 0, 1)) != claim) {
    Fenced("another driver has claimed it since");
  }
  if (!Bool(row.get(), 0, 2)) Fenced("its lease ran out");
}

// The claim is kept, so that the store is refused again however often it asks.
void PostgresStore::Fenced(const std::string& why) {
  throw FencedError("driver slot " + std::to_string(slot_) + " on " + host_ +
                    " is no longer this driver's: " + why);
}

std::vector<DriverSlot> PostgresStore::ListSlots() {
  std::vector<DriverSlot> slots(kDriverSlotCount);
  for (int i = 0; i < kDriverSlotCount; ++i) slots[i] = DriverSlot{.slot = i, .host = host_};
  Transaction(false, [&] {
    for (const SlotRow& row : SlotRows("WHERE host = $1 AND name <> ''", {host_})) {
      if (row.slot.slot >= 0 && row.slot.slot < kDriverSlotCount && Alive(row)) {
        slots[row.slot.slot] = row.slot;
      }
    }
  });
  RenewLease();
  return slots;
}

std::vector<DriverSlot> PostgresStore::ListEveryHostsSlots() {
  std::vector<DriverSlot> slots;
  Transaction(false, [&] {
    for (const SlotRow& row : SlotRows("ORDER BY host, slot", {})) {
      slots.push_back(row.slot.name.empty()
                          ? DriverSlot{.slot = row.slot.slot, .host = row.slot.host}
                          : row.slot);
      slots.back().gone = !row.slot.name.empty() && !Alive(row);
    }
  });
  return slots;
}

void PostgresStore::RenewLease() {
  if (slot_ == kNoSlot || for_reading_) return;
  if (std::chrono::steady_clock::now() - lease_renewed_ < kLeaseRenewal) return;
  RenewLeaseNow();
}

// A renewal also records the session it comes from: after the connection was made again,
// the driver is known by its new session.
void PostgresStore::RenewLeaseNow() {
  Connected();
  const int key = SlotKey();
  if (key == kNoSlot) Fenced("it was never claimed");
  Result renewed = Execute(
      "UPDATE slots SET lease = clock_timestamp() + make_interval(secs => $2), "
      "backend = CASE WHEN pid = $4 THEN pg_backend_pid() END, "
      "session_start = CASE WHEN pid = $4 THEN (SELECT backend_start FROM pg_stat_activity "
      "WHERE pid = pg_backend_pid()) END WHERE id = $1 AND epoch = $3 AND name <> '' AND "
      "lease > clock_timestamp() RETURNING id",
      {Number(int64_t{key}), Number(int64_t{kLeaseSeconds}), Number(BoundClaim(key)),
       Number(int64_t{getpid()})});
  lease_renewed_ = std::chrono::steady_clock::now();
  if (PQntuples(renewed.get()) == 0) {
    FenceUnlessHeld(key, "");  // says why
    Fenced("its lease could not be renewed");
  }
}

void PostgresStore::SetTerminate(int slot) {
  Connected();
  Execute("UPDATE slots SET terminate = true WHERE host = $1 AND slot = $2",
          {host_, Number(int64_t{slot})});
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

bool PostgresStore::WaitForChange(Change what, int timeout_ms) {
  const char* channel = what == Change::kScan   ? kScanChannel
                        : what == Change::kLine ? kLineChannel
                                                : kResultChannel;
  Connected();
  Listen(channel);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    TakeNotifications();
    if (notified_.erase(channel)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd socket{PQsocket(connection_.get()), POLLIN, 0};
    int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;  // the caller sees the signal
    if (ready < 0) Fail("waiting for notifications", nullptr);
  }
}

FeedMark PostgresStore::SelectMark() {
  Result row = Execute(
      "SELECT coalesce((SELECT value FROM counters WHERE name = 'point_rev'), 0), "
      "(SELECT coalesce(max(id), 0) FROM messages), (SELECT coalesce(max(id), 0) FROM changes), "
      "coalesce((SELECT value FROM counters WHERE name = 'scan_count'), 0)");
  return {.revision = std::atoll(PQgetvalue(row.get(), 0, 0)),
          .message = std::atoll(PQgetvalue(row.get(), 0, 1)),
          .change = std::atoll(PQgetvalue(row.get(), 0, 2)),
          .scan = std::atoll(PQgetvalue(row.get(), 0, 3))};
}

FeedMark PostgresStore::ReadMark() {
  FeedMark mark;
  Transaction(false, [&] { mark = SelectMark(); });
  return mark;
}

FeedChanges PostgresStore::ReadChanges(const FeedMark& since) {
  FeedChanges changes;
  Transaction(false, [&] {
    // Every statement of the transaction sees the same snapshot, as of its first.
    Execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    changes = {.mark = SelectMark()};
    Result rows = Execute((PointColumns() + "WHERE p.rev > $1 ORDER BY p.point").c_str(),
                          {Number(since.revision)});
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      changes.points.push_back(ReadPointRow(rows.get(), i));
    }
    changes.messages = SelectLines(LogKind::kSystemMessage, since.message);
    changes.changes = SelectLines(LogKind::kChange, since.change);
  });
  return changes;
}

// The server's word on the channels of what a reader of changes follows: it comes some
// 0.1-0.5 ms after the commit, so a waiter neither asks the server again and again nor
// learns late.
bool PostgresStore::AwaitCommit(std::chrono::milliseconds most) {
  const char* const channels[] = {kPointChannel, kLineChannel, kScanChannel};
  Connected();
  bool listened_before = true;
  for (const char* channel : channels) listened_before = Listen(channel) && listened_before;
  // What was committed before the connection listened sent it no word.
  if (!listened_before) return true;
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    TakeNotifications();
    bool word = false;
    for (const char* channel : channels) word = notified_.erase(channel) > 0 || word;
    if (word) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{PQsocket(connection_.get()), POLLIN, 0};
    const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return false;  // the caller sees the signal
    if (ready < 0) Fail("waiting for notifications", nullptr);
  }
}

void PostgresStore::PublishDevices(const std::vector<DeviceRecord>& devices) {
  if (slot_ == kNoSlot || devices.empty()) return;
  DeviceArrays rows;
  for (const DeviceRecord& d : devices) rows.Add(d);
  // Under the write lock, which claims take, so that no device row of a driver lands
  // after another has claimed its slot.
  Transaction(true, [&] {
    const int slot = CheckHolder();
    Execute(
        "INSERT INTO devices SELECT $1::integer, u.* FROM unnest($2::text[], $3::integer[], "
        "$4::bigint[], $5::bigint[], $6::bigint[], $7::bigint[], $8::bigint[], $9::text[], "
        "$10::bigint[], $11::bigint[], $12::double precision[], $13::double precision[], "
        "$14::double precision[]) AS u ON CONFLICT(slot, device, unit) DO UPDATE SET "
        "requests = excluded.requests, good = excluded.good, timeouts = excluded.timeouts, "
        "exceptions = excluded.exceptions, errors = excluded.errors, "
        "last_error = excluded.last_error, last_error_time = excluded.last_error_time, "
        "last_good_time = excluded.last_good_time, rtt_ms_last = excluded.rtt_ms_last, "
        "rtt_ms_mean = excluded.rtt_ms_mean, rtt_ms_max = excluded.rtt_ms_max",
        rows.Parameters({Number(int64_t{slot})}));
  });
}

std::vector<DeviceRecord> PostgresStore::ListDevices() {
  std::vector<DeviceRecord> devices;
  Transaction(false, [&] { devices = SelectDevices(); });
  return devices;
}

std::vector<DeviceRecord> PostgresStore::SelectDevices() {
  std::vector<DeviceRecord> devices;
  if (schema_version_ < kFirstVersionWithDevices) return devices;
  Result rows = Execute(
      "SELECT s.slot, s.host, d.device, d.unit, d.requests, d.good, d.timeouts, d.exceptions, "
      "d.errors, d.last_error, d.last_error_time, d.last_good_time, d.rtt_ms_last, "
      "d.rtt_ms_mean, d.rtt_ms_max FROM devices d JOIN slots s ON s.id = d.slot "
      "ORDER BY s.host, s.slot, d.device, d.unit");
  PGresult* r = rows.get();
  for (int i = 0; i < PQntuples(r); ++i) {
    devices.push_back({.slot = Int(r, i, 0),
                       .host = PQgetvalue(r, i, 1),
                       .device = PQgetvalue(r, i, 2),
                       .unit = Int(r, i, 3),
                       .requests = std::atoll(PQgetvalue(r, i, 4)),
                       .good = std::atoll(PQgetvalue(r, i, 5)),
                       .timeouts = std::atoll(PQgetvalue(r, i, 6)),
                       .exceptions = std::atoll(PQgetvalue(r, i, 7)),
                       .errors = std::atoll(PQgetvalue(r, i, 8)),
                       .last_error = PQgetvalue(r, i, 9),
                       .last_error_time = OptionalInt(r, i, 10),
                       .last_good_time = OptionalInt(r, i, 11),
                       .rtt_ms_last = Real(r, i, 12),
                       .rtt_ms_mean = Real(r, i, 13),
                       .rtt_ms_max = Real(r, i, 14)});
  }
  return devices;
}

DatabaseContents PostgresStore::Export() {
  DatabaseContents contents;
  Transaction(false, [&] {
    // Every statement of the transaction sees the same snapshot, as of its first.
    Execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    contents = {};
    Result rows = Execute((PointColumns() + "ORDER BY p.point").c_str());
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
      contents.points.push_back(ReadPointRow(rows.get(), i));
    }
    contents.messages = SelectLines(LogKind::kSystemMessage, 0);
    contents.changes = SelectLines(LogKind::kChange, 0);
    contents.devices = SelectDevices();
  });
  return contents;
}

void PostgresStore::Import(const DatabaseContents& contents, bool replace) {
  Transaction(true, [&] {
    if (replace) {
      Execute("DELETE FROM devices");
      Execute("DELETE FROM points");
      Execute("DELETE FROM messages");
      Execute("DELETE FROM changes");
      Execute("DELETE FROM events");
      SetCounter("event_head", 0);
    } else {
      Result held = Execute(
          "SELECT EXISTS(SELECT 1 FROM points) OR EXISTS(SELECT 1 FROM messages) OR "
          "EXISTS(SELECT 1 FROM changes) OR EXISTS(SELECT 1 FROM devices)");
      if (Bool(held.get(), 0, 0)) {
        throw NotEmptyError("the point database " + shown_ +
                            " holds points, system messages, change lines or device statistics "
                            "already; nothing was copied into it");
      }
    }
    ImportPoints(contents.points);
    ImportLines(LogKind::kSystemMessage, contents.messages);
    ImportLines(LogKind::kChange, contents.changes);
    ImportDevices(contents.devices);
  });
  // Rows the cache holds may be gone.
  ForgetCache();
}

void PostgresStore::ImportPoints(const std::vector<PointState>& points) {
  ArrayText numbers, values, statuses, texts, descriptors, tags, units, alarms, pending, times,
      deliveries;
  for (const PointState& p : points) {
    numbers.Add(int64_t{p.point});
    values.Add(p.value);
    statuses.Add(int64_t{CopiedStatus(p)});
    texts.Add(ValidUtf8(p.text));
    descriptors.Add(ValidUtf8(p.descriptor));
    tags.Add(ValidUtf8(p.tag));
    units.Add(ValidUtf8(p.units));
    alarms.Add(int64_t{p.alarm});
    pending.Add(int64_t{p.pending});
    times.Add(p.time);
    deliveries.Add(int64_t{!p.delivered   ? kNoWordOfDelivery
                           : *p.delivered ? kDelivered
                                          : kNotDelivered});
  }
  Execute(
      "INSERT INTO points(point, value, status, text, descriptor, tag, units, alarm, pending, "
      "owner, time, delivery, rev) SELECT u.point, u.value, u.status, u.text, u.descriptor, "
      "u.tag, u.units, u.alarm, u.pending <> 0, -1, u.time, u.delivery, $12 FROM "
      "unnest($1::integer[], $2::double precision[], $3::integer[], $4::text[], $5::text[], "
      "$6::text[], $7::text[], $8::integer[], $9::integer[], $10::bigint[], $11::smallint[]) "
      "AS u(point, value, status, text, descriptor, tag, units, alarm, pending, time, delivery)",
      {numbers.Text(), values.Text(), statuses.Text(), texts.Text(), descriptors.Text(),
       tags.Text(), units.Text(), alarms.Text(), pending.Text(), times.Text(), deliveries.Text(),
       Number(NextPointRevision())});
}

void PostgresStore::ImportLines(LogKind kind, const std::vector<LogLine>& lines) {
  const std::string table = LogTable(kind);
  ArrayText ids, times, origins, texts;
  for (const LogLine& line : lines) {
    ids.Add(line.id);
    times.Add(ValidUtf8(line.time));
    origins.Add(ValidUtf8(line.origin));
    texts.Add(ValidUtf8(line.text));
  }
  Execute(("INSERT INTO " + table +
           "(id, time, origin, text) SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], "
           "$4::text[])")
              .c_str(),
          {ids.Text(), times.Text(), origins.Text(), texts.Text()});
  // The next line gets the id after the newest, as it would have in the source.
  Execute(("SELECT setval(pg_get_serial_sequence($1, 'id'), coalesce(max(id), 1), "
           "max(id) IS NOT NULL) FROM " +
           table)
              .c_str(),
          {table});
}

void PostgresStore::ImportDevices(const std::vector<DeviceRecord>& devices) {
  // A file's rows have no machine: they are this machine's.
  ArrayText hosts, slots;
  DeviceArrays rows;
  for (const DeviceRecord& d : devices) {
    hosts.Add(ValidUtf8(d.host.empty() ? host_ : d.host));
    slots.Add(int64_t{d.slot});
    rows.Add(d);
  }
  // The rows' slots, free, where their machine has none yet.
  Execute(
      "INSERT INTO slots(host, slot) SELECT DISTINCT * FROM unnest($1::text[], $2::integer[]) "
      "ON CONFLICT DO NOTHING",
      {hosts.Text(), slots.Text()});
  Execute(
      "INSERT INTO devices SELECT s.id, u.device, u.unit, u.requests, u.good, u.timeouts, "
      "u.exceptions, u.errors, u.last_error, u.last_error_time, u.last_good_time, "
      "u.rtt_ms_last, u.rtt_ms_mean, u.rtt_ms_max FROM unnest($1::text[], $2::integer[], "
      "$3::text[], $4::integer[], $5::bigint[], $6::bigint[], $7::bigint[], $8::bigint[], "
      "$9::bigint[], $10::text[], $11::bigint[], $12::bigint[], $13::double precision[], "
      "$14::double precision[], $15::double precision[]) AS u(host, slot, device, unit, "
      "requests, good, timeouts, exceptions, errors, last_error, last_error_time, "
      "last_good_time, rtt_ms_last, rtt_ms_mean, rtt_ms_max) "
      "JOIN slots s ON s.host = u.host AND s.slot = u.slot",
      rows.Parameters({hosts.Text(), slots.Text()}));
}

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, bool for_reading,
                                         std::chrono::milliseconds time_limit) {
  return std::make_unique<PostgresStore>(uri, for_reading, time_limit);
}

}  // namespace vomrel
