// The point database's storage, behind one interface so that a server database can take
// the embedded file's place. Every call is one transaction; failures throw StoreError.
// A Store serves one thread at a time; the client library serialises its callers.
#ifndef VOMREL_STORE_H_
#define VOMREL_STORE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbclient/vomrel_client.h"

namespace vomrel {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bound slot is no longer this store's claim: another claim has taken the slot since,
// the slot was freed for a driver found gone, or (on a server) its lease ran out. What was
// asked is refused in its own transaction and changes nothing; the driver holds neither
// the slot nor its points, and has to claim them again.
class FencedError : public StoreError {
 public:
  using StoreError::StoreError;
};

// No driver slot: the owner of a point no driver owns, the writer of an operator's change.
constexpr int kNoSlot = -1;

// A point as stored. A point never written reads as this default.
struct PointState {
  int point = 0;
  double value = 0.0;
  int status = 0;
  std::string text{};
  std::string descriptor{};
  std::string tag{};
  std::string units{};
  int alarm = 0;
  bool pending = false;      // an output value waits for its driver
  int owner = kNoSlot;       // the driver slot that claimed the point
  std::string owner_host{};  // the machine of that slot; empty in a database of one machine
  // When a driver last stored the value or text (milliseconds since 1970, UTC); none
  // while the point has not been read since its driver claimed it.
  std::optional<int64_t> time{};
  // The owning driver's word on the last output value set: delivered to the device or not;
  // none while no word came since the value was set.
  std::optional<bool> delivered{};
  // The slot that owns the point is held by a driver that is gone and has not been freed
  // yet: the point reads as failed and owned by no one (see PresentOwnerGone).
  bool owner_gone = false;
};

// A point owned by a slot whose driver is gone, as every read shows it: its value is no
// longer kept up, so it is failed, and no driver owns it. Storage makes it so when a writer
// frees the slot.
void PresentOwnerGone(PointState& point);

// One point's share of a scan: only the fields that were written are set. A fresh write is
// a value or text from a device: it clears the failed-value bit and stamps the time, unless
// a status set after it in the same scan says otherwise.
// A scan keeps one per point written, so it is small and plain: the text is the writer's,
// kept until the writes are committed.
struct PointWrite {
  int point = 0;
  std::optional<int> status{};
  bool fresh = false;
  // The status claims the point for the bound slot's driver, which saw no owner. Should
  // another slot have claimed it since, the status is left and the commit names the point.
  bool claim = false;
  std::optional<double> value{};
  const std::string* text = nullptr;  // none: the text was not written
};

class ScanBuffer;

enum class PointTextField { kDescriptor, kTag, kUnits };

struct DriverSlot {
  int slot = 0;
  std::string host{};  // the machine whose slot it is; empty in a database of one machine
  std::string name{};  // empty: the slot is free
  std::string configuration{};
  int pid = 0;  // what is shown; the holder is known by its claim, not by its process id
  bool terminate = false;
  // The claim that holds the slot: a number that rises with every claim of any slot and
  // never goes back, so that a driver whose claim was superseded is told from its
  // successor; 0 for a claim made before claims were numbered.
  int64_t epoch = 0;
  // Held by a driver that is gone (its process ended, or on a server its lease ran out) and
  // not yet freed.
  bool gone = false;
};

// The system message a writer posts when it frees the slot of a driver that is gone, whose
// `points` it marked failed. `lease_ran_out`: known gone only by its lease, on a server.
std::string GoneSlotMessage(const DriverSlot& slot, bool lease_ran_out, int64_t points);

// Whether a running driver's slot stands in the way of a claim.
using SlotInTheWay = std::function<bool(const DriverSlot&)>;

// What a driver published about one device it talks to (see dbclient/device_statistics.h).
struct DeviceRecord {
  int slot = kNoSlot;
  std::string host{};  // the machine of the slot; empty in a database of one machine
  std::string device{};
  int unit = 0;
  int64_t requests = 0;
  int64_t good = 0;
  int64_t timeouts = 0;
  int64_t exceptions = 0;
  int64_t errors = 0;
  std::string last_error{};
  // Milliseconds since 1970, UTC; none when never.
  std::optional<int64_t> last_error_time{};
  std::optional<int64_t> last_good_time{};
  double rtt_ms_last = 0.0;
  double rtt_ms_mean = 0.0;
  double rtt_ms_max = 0.0;
};

enum class LogKind { kSystemMessage, kChange };

// What a reader may wait for: the end of a scan, a new message or change line, or a
// driver's word on a write request.
enum class Change { kScan, kLine, kWriteResult };

struct LogLine {
  int64_t id = 0;      // rises with every line, so a reader can ask for the lines after it
  std::string time{};  // local time, "YYYY-MM-DD HH:MM:SS.mmm"
  std::string origin{};
  std::string text{};
};

using EventRecord = std::array<unsigned char, kEventRecordSize>;

// A whole point database as a copy carries it to another: the points with every field, the
// lines under their ids with their times, and the device rows of every slot. The slots, their
// claims and leases, the event queue and the scan counter stay behind: drivers claim afresh.
struct DatabaseContents {
  std::vector<PointState> points{};
  std::vector<LogLine> messages{};
  std::vector<LogLine> changes{};
  std::vector<DeviceRecord> devices{};
};

// Where a reader of changes stands: the point revision (it rises with every commit that
// writes a point's row, and the row carries it), the ids of the newest system message and
// change line, and the scan counter.
struct FeedMark {
  int64_t revision = 0;
  int64_t message = 0;
  int64_t change = 0;
  int64_t scan = 0;
};

// What was committed after a mark, as one read sees it, and the mark of that read.
struct FeedChanges {
  FeedMark mark{};
  std::vector<PointState> points{};  // rows written, read as ListPoints reads them
  std::vector<LogLine> messages{};
  std::vector<LogLine> changes{};
};

// A copy's target that holds points, lines or device rows already, which the copy would mix
// with its own.
class NotEmptyError : public StoreError {
 public:
  using StoreError::StoreError;
};

// A point's status as a copy stores it: a point owned by a running driver loses the owned
// bit, as when its driver returns the slot, since slots are not copied.
int CopiedStatus(const PointState& point);

class Store {
 public:
  virtual ~Store() = default;

  // The writes and write requests that follow are those of the driver in `slot` (kNoSlot:
  // of no driver). A status with the owned bit that such a driver sets on a point no driver
  // owns makes the slot its owner; one without it, set by the owner, ends the ownership.
  // Everything done for a bound slot (commits, write requests taken and given back, the
  // driver's word on them, device rows, lease renewals) carries the claim this store made
  // of the slot, or else the claim that held it when first used, and throws FencedError
  // once that claim no longer holds it.
  virtual void BindSlot(int slot) = 0;

  // The point as stored, but owned by a driver that is gone as PresentOwnerGone shows it;
  // nullopt when it was never written.
  virtual std::optional<PointState> FindPoint(int point) = 0;
  PointState ReadPoint(int point) { return FindPoint(point).value_or(PointState{.point = point}); }
  // Points that exist (were ever written) from `from` to `to`, in point order, read as
  // FindPoint reads one.
  virtual std::vector<PointState> ListPoints(int from, int to) = 0;
  // Commits one scan's writes together. A field equal to the stored one is not written
  // again. With end_of_scan the scan counter that watchers follow rises. Returns the points
  // whose claim another slot won first.
  virtual std::vector<int> CommitPointWrites(const ScanBuffer& writes, bool end_of_scan) = 0;
  // The same for writes in a list, one per point.
  std::vector<int> CommitPointWrites(const std::vector<PointWrite>& writes, bool end_of_scan);
  // An operator's output value: stores it and marks the point as a pending write request.
  virtual void SetOutputValue(int point, double value) = 0;
  virtual void SetPointText(int point, PointTextField field, const std::string& text) = 0;
  // An operator's alarm change: sets the flags and queues an event for the point.
  virtual void SetAlarm(int point, int flags) = 0;
  // The pending write requests of points the bound slot owns, in point order; they are no
  // longer pending afterwards. Others' requests stay pending.
  virtual std::vector<int> TakeWriteRequests() = 0;
  // Taken requests that the driver never asked for (it stopped first): pending again where
  // the bound slot still owns the point.
  virtual void ReturnWriteRequests(const std::vector<int>& points) = 0;
  // The driver's word on a request it took: recorded only for a point the bound slot owns
  // while no newer request waits, so that the word always belongs to the value stored.
  virtual void RecordWriteResult(int point, bool delivered) = 0;
  virtual int EventQueueHead() = 0;
  virtual EventRecord ReadEvent(int position) = 0;
  virtual int64_t ScanCount() = 0;
  // The schema version of the database as it is (one made by an earlier version is read
  // without being upgraded).
  virtual int SchemaVersion() = 0;

  virtual void AppendLine(LogKind kind, const std::string& origin, const std::string& text) = 0;
  virtual std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) = 0;
  // The id of the newest line; 0 when there is none.
  virtual int64_t LastLineId(LogKind kind) = 0;

  // Stores the devices of the bound slot's driver in one transaction, each replacing the
  // slot's row of the same device and unit; nothing without a bound slot.
  virtual void PublishDevices(const std::vector<DeviceRecord>& devices) = 0;
  // Every slot's devices, of every machine, by machine, slot, device and unit. A freed slot
  // keeps its rows, the last word of its driver, until a driver claims the slot again.
  virtual std::vector<DeviceRecord> ListDevices() = 0;

  // Frees every slot whose driver is gone (as FreeGoneSlots does, the messages from the
  // claiming driver), then claims the first free slot for `pid` under a new claim number;
  // the claimed slot starts without device rows. A claim for this process is held for the
  // life of the store (an embedded file: a lock the system drops when the process ends; a
  // server: the lease and the store's session), so that a process that starts again with
  // the same id is not taken for it. Claims nothing while `in_the_way` holds for a running
  // slot of this machine, which then goes to `blocking`: looked at in the claim's own
  // transaction, so that of two claims at once the second sees the first.
  virtual std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration,
                                       int pid, const SlotInTheWay& in_the_way,
                                       DriverSlot* blocking) = 0;
  std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration, int pid) {
    return ClaimSlot(name, configuration, pid, {}, nullptr);
  }
  // Frees the slot if `pid` still holds it (under this store's claim, when it made one). A
  // slot returned so keeps its points' statuses but the owned bit.
  virtual void ReleaseSlot(int slot, int pid) = 0;
  // Frees every slot held by a driver that is gone: its points lose the owned bit and their
  // owner and are marked failed, and a system message from `origin` says so, once per slot.
  // Writes nothing when no driver is gone.
  virtual void FreeGoneSlots(const std::string& origin) = 0;
  // All kDriverSlotCount slots of this machine; a slot whose driver is gone reads as free.
  virtual std::vector<DriverSlot> ListSlots() = 0;
  // The slots of every machine that shares the database, by machine and slot; a slot whose
  // driver is gone is listed as held, and gone.
  virtual std::vector<DriverSlot> ListEveryHostsSlots() = 0;
  // Tells the machines that share the database that the bound slot's driver still runs;
  // called at least once a second while it does. A database of one machine sees the
  // process itself. Throws FencedError when the slot was given up, its lease having run
  // out or another claim having taken it.
  virtual void RenewLease() {}
  virtual void SetTerminate(int slot) = 0;

  // Everything a copy carries, as one read sees it at one moment: the points as ListPoints
  // reads them, the lines in id order, the device rows as ListDevices lists them.
  virtual DatabaseContents Export() = 0;
  // Stores what a copy carries in one transaction, changing nothing when it fails: the
  // points with every field but their owner (none; CopiedStatus), each line under its id
  // and with its time, so that new lines follow them, and the device rows under their
  // slots. A database that holds any point, line or device row already is refused with
  // NotEmptyError, unless `replace`, which first empties it of those and of its events.
  virtual void Import(const DatabaseContents& contents, bool replace) = 0;

  // Waits until `what` happens, `timeout_ms` passes or a signal arrives, and returns true;
  // false at once when this storage sends no word of changes and the caller has to look
  // again itself.
  virtual bool WaitForChange(Change /*what*/, int /*timeout_ms*/) { return false; }

  // Where the database stands now, for a reader of changes.
  virtual FeedMark ReadMark() = 0;
  // Everything committed after `since`, in one read: the points whose rows were written
  // since its revision, the lines after its ids.
  virtual FeedChanges ReadChanges(const FeedMark& since) = 0;
  // Waits at most `most` for word that something was committed (by this store, or by
  // another process or connection): true when it came, false when the time passed or a
  // signal arrived. A word says only that the mark may have risen.
  virtual bool AwaitCommit(std::chrono::milliseconds most) = 0;
};

// How long one call on the point database may keep its caller waiting: for a lock that
// another process or session holds, for a server's answer, for a connection. A call that
// runs out fails with a StoreError that names the database and what it waited for.
//
// A driver's calls: a scan period is typically 1 s and a scan makes a few calls (its commit,
// the write requests, the device statistics, the stop check, the lease), so one call that
// runs out costs at most one scan; after that, calls of the same kind fail at once for a
// pause (HoldOff), so the scan goes on reading its devices. A commit of 10,000 changed
// values takes some 50 ms on a server, far below it.
constexpr std::chrono::milliseconds kDriverTimeLimit{800};

// From `deadline` on every wait on the point database in this process ends and a new call
// fails at once, whatever its time limit: a stopping process must not wait for a database
// that does not answer. An earlier deadline set before stays. Safe from any thread.
void SetStopDeadline(std::chrono::steady_clock::time_point deadline);
// The end of a wait that starts now with `limit`, brought forward to the stop deadline.
std::chrono::steady_clock::time_point WaitEnd(std::chrono::milliseconds limit);
// The time left until `end`, at most `step` so that a waiter looks again at the stop
// deadline that another thread may set; zero once it has passed.
std::chrono::milliseconds WaitLeft(std::chrono::steady_clock::time_point end,
                                   std::chrono::milliseconds step);
// "0.8 s", "10 s": a time limit as messages show it.
std::string LimitText(std::chrono::milliseconds limit);

// After a wait ran out, calls of that kind fail at once for a pause, which doubles (from
// 500 ms to 8 s) while the waits keep running out: a database that does not answer costs a
// scan one time limit now and then, not one per call.
class HoldOff {
 public:
  // True while the pause after the last wait that ran out lasts; the failure is in why().
  bool Holding() const { return std::chrono::steady_clock::now() < until_; }
  const std::string& why() const { return why_; }
  void RanOut(const std::string& why);
  void Answered() { pause_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{500};
  static constexpr std::chrono::milliseconds kLongest{8000};
  std::chrono::steady_clock::time_point until_{};
  std::chrono::milliseconds pause_ = kFirst;
  std::string why_;
};

// Opens the point database `path` names: a PostgreSQL connection URI (postgresql:// or
// postgres://, with libpq's own environment for what the URI leaves out, such as
// PGPASSFILE) or else the path of an SQLite file.
//
// The file at `path` is created it (and its folder) on first use and
// upgrading a file of an earlier schema in place. A new folder gets mode 2775 and a new
// file 0664, whatever the umask, so that a group of operators can share them.
// Each call waits at most `time_limit`.
std::unique_ptr<Store> OpenStore(const std::string& path,
                                 std::chrono::milliseconds time_limit = kDriverTimeLimit);
// Opens an existing database only to read it: creates nothing, changes nothing (a file
// of an earlier schema is read as it is), and works for a user who may not write it.
std::unique_ptr<Store> OpenStoreForReading(const std::string& path,
                                           std::chrono::milliseconds time_limit = kDriverTimeLimit);

// Lines the messages table and the changes table each keep: VOMREL_HISTORY, else the
// settings file's history, else kDefaultHistoryLines. The oldest lines go first.
constexpr int64_t kDefaultHistoryLines = 100000;
int64_t HistoryLines();

constexpr char kDefaultDatabasePath[] = "/var/lib/trevalo/vomrel.db";

// Which database a program uses and what chose it: the command line's `option` when not
// empty, else VOMREL_DB, else the settings file's database, else kDefaultDatabasePath.
// Throws platform::SettingsError (a std::runtime_error) for a settings file it must refuse.
struct DatabaseChoice {
  std::string path;
  std::string
      source;  // "the --db option", "VOMREL_DB", "the settings file PATH", "the built-in default"
  // The settings file's database when VOMREL_DB overrode it with another: the stale
  // variable of an old shell or unit, which a program says it follows.
  std::optional<std::string> set_aside;
  std::string settings_file;  // the file that names set_aside
};
DatabaseChoice ChooseDatabase(const std::string& option = "");

// The database named by VOMREL_DB, else the settings file, else the machine's default file.
std::string DefaultDatabasePath();

// The settings file's db_timeout in seconds, when it has one (the tool's --db-timeout and
// VOMREL_DB_TIMEOUT come first).
std::optional<double> SettingsDbTimeout();

// True while the process `pid` of this machine runs (also one of another user); one that
// has ended and not yet been waited for does not.
bool ProcessIsAlive(int pid);

// Whether processes of this machine exist, each looked at once: one read of many points
// asks once per driver.
class ProcessLiveness {
 public:
  bool Alive(int pid) {
    auto [known, added] = alive_.try_emplace(pid, false);
    if (added) known->second = ProcessIsAlive(pid);
    return known->second;
  }

 private:
  std::unordered_map<int, bool> alive_;
};

// True when `path` names a database server rather than a file.
bool IsServerDatabase(const std::string& path);
// The database as messages show it: a server's URI without its password.
std::string ShownDatabaseName(const std::string& path);

// A kind of storage, chosen by the start of the database's name. The one table of kinds
// (store.cc) serves every place that asks which storage a name means.
struct StoreKind {
  std::string_view prefix;  // empty: any name no other kind takes, a file's path
  bool server;              // a database server, not a file of this machine
  std::unique_ptr<Store> (*open)(const std::string& name, bool for_reading,
                                 std::chrono::milliseconds time_limit);
  std::string (*shown)(const std::string& name);  // as messages show it
};
const StoreKind& StoreKindOf(const std::string& name);

// The kinds of storage in that table.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, bool for_reading,
                                       std::chrono::milliseconds time_limit);
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, bool for_reading,
                                         std::chrono::milliseconds time_limit);
// A PostgreSQL URI without its password.
std::string PostgresDisplayName(const std::string& uri);

}  // namespace vomrel

#endif  // VOMREL_STORE_H_
