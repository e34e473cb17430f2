// What the server is read for: points, events, lines, device rows, a copy's contents and
// the changes after a mark, with the waits for the server's word of a commit.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vomrel/pg_store.h"

namespace vomrel::pg {

// Columns are read by position, in the order PointColumnsWith selects them. Columns 13 to 17 hold
// the owner's process id, whether its lease runs, whether its claim names no server session,
// whether that session may still run, and its machine.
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
  // An owned point whose lease has run out, or whose holder HolderRuns finds not running, goes
  // through PresentOwnerGone.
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
    // No row gives nullopt; point is the primary key, so there is at most one row.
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
      // Raw bytes are copied, at most the record's size: a missing position leaves the record all
      // zeros, and a shorter stored record fills only its front.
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

std::vector<LogLine> PostgresStore::ReadLines(LogKind kind, int64_t after_id) {
  std::vector<LogLine> lines;
  Transaction(false, [&] { lines = SelectLines(kind, after_id); });
  return lines;
}

std::vector<LogLine> PostgresStore::SelectLines(LogKind kind, int64_t after_id) {
  // Lines with ids above `after_id`, ascending. Since bigserial ids start at 1, 0 gives every
  // line.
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
  // An empty table gives 0, the id after which SelectLines returns everything.
  const std::string sql = std::string("SELECT coalesce(max(id), 0) FROM ") + LogTable(kind);
  int64_t id = 0;
  Transaction(false, [&] {
    Result row = Execute(sql.c_str());
    id = std::atoll(PQgetvalue(row.get(), 0, 0));
  });
  return id;
}

// Returns true on a notification, and also when time runs out or a signal cuts the poll short. A
// true result tells the caller only that the wait is over.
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
    // duration_cast rounds down: with 0.7 ms left the count is 0 and the wait ends without
    // polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // The poll wakes on anything the server sends. Notifications on other channels stay in
    // notified_ for their own waiters.
    pollfd socket{PQsocket(connection_.get()), POLLIN, 0};
    int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;  // the caller sees the signal
    if (ready < 0) Fail("waiting for notifications", nullptr);
  }
}

FeedMark PostgresStore::SelectMark() {
  // There is no transaction of its own, so ReadMark and ReadChanges wrap it. A missing counter or
  // an empty table counts as 0.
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
    // The mark is taken in the same snapshot as the rows. Whatever commits later is neither in
    // these rows nor under the mark, so the next call with this mark picks it up.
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
  // Listen comes before the &&, so every channel is listened to even after one returns false.
  for (const char* channel : channels) listened_before = Listen(channel) && listened_before;
  // What was committed before the connection listened sent it no word.
  if (!listened_before) return true;
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    TakeNotifications();
    bool word = false;
    // The erase comes before the ||, so one pass clears the word of every channel.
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

std::vector<DeviceRecord> PostgresStore::ListDevices() {
  std::vector<DeviceRecord> devices;
  Transaction(false, [&] { devices = SelectDevices(); });
  return devices;
}

std::vector<DeviceRecord> PostgresStore::SelectDevices() {
  std::vector<DeviceRecord> devices;
  // A database older than the devices table gives an empty list.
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
    // Points, lines and device rows come from one snapshot, so the copy shows a single moment.
    contents.devices = SelectDevices();
  });
  return contents;
}

}  // namespace vomrel::pg
