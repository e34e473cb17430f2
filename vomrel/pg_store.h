// The store on a PostgreSQL server, shared by its files: the connection, statements and
// transactions (pg_store.cc), the schema and its upgrades (pg_schema.cc), the writes that
// commits and operators make (pg_commit.cc), the reads (pg_queries.cc) and the driver
// slots with their leases (pg_slots.cc).
#ifndef VOMREL_PG_STORE_H_
#define VOMREL_PG_STORE_H_

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vomrel/point_writes.h"
#include "vomrel/row_store.h"
#include "vomrel/store.h"

namespace vomrel::pg {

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

// Numbers in PostgreSQL's text form.
std::string Number(int64_t value);
std::string Number(double value);
// The text as the server takes it: a UTF-8 database refuses a byte sequence that is not
// UTF-8 (a device's register text may hold any bytes), and with it the whole scan.
std::string ValidUtf8(const std::string& text);
// A result's field.
std::optional<int64_t> OptionalInt(PGresult* result, int row, int column);
int Int(PGresult* result, int row, int column);
double Real(PGresult* result, int row, int column);
bool Bool(PGresult* result, int row, int column);
// The table that keeps lines of `kind`.
const char* LogTable(LogKind kind);
// The machine's name in the shared database, and where its process ids mean what they
// mean here (see pg_store.cc).
std::string HostName();
std::string MachineIdentity();
// The columns that point and slot rows are read with, in a database of `schema_version`
// (see pg_schema.cc).
std::string PointColumnsWith(const char* delivery, int schema_version);
std::string SlotColumns(int schema_version);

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

}  // namespace vomrel::pg

#endif  // VOMREL_PG_STORE_H_
