// What the file is read for: points, events, lines, device rows, a copy's contents and
// the changes after a mark, with the wait for another connection's commit.
#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "vomrel/sqlite_store.h"

namespace vomrel::sqlite {

// Columns are read by position and must match read_point_, list_points_ and changed_since_: 0 to
// 11 are the point's own, 12 to 14 the owner slot's name, epoch and locked.
PointState ReadPointRow(Statement& statement, HolderLiveness& liveness) {
  PointState state;
  state.point = static_cast<int>(statement.Int(0));
  state.value = statement.Real(1);
  state.status = static_cast<int>(statement.Int(2));
  state.text = statement.Text(3);
  state.descriptor = statement.Text(4);
  state.tag = statement.Text(5);
  state.units = statement.Text(6);
  state.alarm = static_cast<int>(statement.Int(7));
  state.pending = statement.Int(8) != 0;
  state.owner = static_cast<int>(statement.Int(9));
  state.time = statement.OptionalInt(10);
  state.delivered = DeliveryWord(statement.Int(11));
  // An owner whose slot has no name, or whose holder liveness judges gone, is shown as gone.
  if (state.owner != kNoSlot &&
      (statement.Text(12).empty() ||
       !liveness.Alive(state.owner, static_cast<int>(statement.Int(13)), statement.Int(14) != 0))) {
    PresentOwnerGone(state);
  }
  return state;
}

std::optional<PointState> SqliteStore::FindPoint(int point) {
  std::optional<PointState> state;
  Read([&] {
    Use use(read_point_);
    use->Bind(1, int64_t{point});
    // Reset inside the body, so a point read in an earlier run of the body does not stay.
    state.reset();
    // liveness is made for each read and shared by all its rows.
    HolderLiveness liveness(locks_);
    if (use->Step()) state = ReadPointRow(read_point_, liveness);
  });
  return state;
}

std::vector<PointState> SqliteStore::ListPoints(int from, int to) {
  std::vector<PointState> points;
  Read([&] {
    points.clear();
    Use use(list_points_);
    use->Bind(1, int64_t{from}).Bind(2, int64_t{to});
    HolderLiveness liveness(locks_);
    while (use->Step()) points.push_back(ReadPointRow(list_points_, liveness));
  });
  return points;
}

int SqliteStore::EventQueueHead() {
  int64_t head = 0;
  Read([&] { head = Counter("event_head"); });
  return static_cast<int>(head);
}

EventRecord SqliteStore::ReadEvent(int position) {
  EventRecord record{};
  Read([&] {
    // A missing row or a shorter blob leaves zero bytes; a longer blob is cut to the record's
    // size.
    record.fill(0);
    Statement event(*this, "SELECT record FROM events WHERE position = ?1");
    event.Bind(1, int64_t{position});
    if (event.Step()) {
      std::memcpy(record.data(), event.Blob(0),
                  std::min<size_t>(record.size(), static_cast<size_t>(event.Bytes(0))));
    }
  });
  return record;
}

int64_t SqliteStore::ScanCount() {
  int64_t count = 0;
  Read([&] { count = Counter("scan_count"); });
  return count;
}

std::vector<LogLine> SqliteStore::ReadLines(LogKind kind, int64_t after_id) {
  std::vector<LogLine> lines;
  Read([&] { lines = SelectLines(kind, after_id); });
  return lines;
}

std::vector<LogLine> SqliteStore::SelectLines(LogKind kind, int64_t after_id) {
  std::string sql = std::string("SELECT id, time, origin, text FROM ") + LogTable(kind) +
                    " WHERE id > ?1 ORDER BY id";
  std::vector<LogLine> lines;
  Statement statement(*this, sql.c_str());
  statement.Bind(1, after_id);
  while (statement.Step()) {
    lines.push_back({statement.Int(0), statement.Text(1), statement.Text(2), statement.Text(3)});
  }
  return lines;
}

int64_t SqliteStore::LastLineId(LogKind kind) {
  // coalesce gives 0 for an empty table, where max(id) is NULL.
  std::string sql = std::string("SELECT coalesce(max(id), 0) FROM ") + LogTable(kind);
  int64_t id = 0;
  Read([&] {
    Statement statement(*this, sql.c_str());
    id = statement.Step() ? statement.Int(0) : 0;
  });
  return id;
}

std::vector<DeviceRecord> SqliteStore::ListDevices() {
  std::vector<DeviceRecord> devices;
  Read([&] { devices = SelectDevices(); });
  return devices;
}

std::vector<DeviceRecord> SqliteStore::SelectDevices() {
  std::vector<DeviceRecord> devices;
  Statement statement(*this,
                      "SELECT slot, device, unit, requests, good, timeouts, exceptions, errors, "
                      "last_error, last_error_time, last_good_time, rtt_ms_last, rtt_ms_mean, "
                      "rtt_ms_max FROM devices ORDER BY slot, device, unit");
  while (statement.Step()) {
    devices.push_back({.slot = static_cast<int>(statement.Int(0)),
                       .device = statement.Text(1),
                       .unit = static_cast<int>(statement.Int(2)),
                       .requests = statement.Int(3),
                       .good = statement.Int(4),
                       .timeouts = statement.Int(5),
                       .exceptions = statement.Int(6),
                       .errors = statement.Int(7),
                       .last_error = statement.Text(8),
                       .last_error_time = statement.OptionalInt(9),
                       .last_good_time = statement.OptionalInt(10),
                       .rtt_ms_last = statement.Real(11),
                       .rtt_ms_mean = statement.Real(12),
                       .rtt_ms_max = statement.Real(13)});
  }
  return devices;
}

DatabaseContents SqliteStore::Export() {
  DatabaseContents contents;
  // One read transaction: every table as of one commit.
  Read([&] {
    contents = {};
    Use use(list_points_);
    // The whole int range of points, so Export lists every point.
    use->Bind(1, int64_t{INT32_MIN}).Bind(2, int64_t{INT32_MAX});
    HolderLiveness liveness(locks_);
    while (use->Step()) contents.points.push_back(ReadPointRow(list_points_, liveness));
    contents.messages = SelectLines(LogKind::kSystemMessage, 0);
    contents.changes = SelectLines(LogKind::kChange, 0);
    contents.devices = SelectDevices();
  });
  return contents;
}

FeedMark SqliteStore::SelectMark() {
  Use use(read_mark_);
  // A missing mark row gives the default mark.
  if (!use->Step()) return {};
  return {
      .revision = use->Int(0), .message = use->Int(1), .change = use->Int(2), .scan = use->Int(3)};
}

FeedMark SqliteStore::ReadMark() {
  FeedMark mark;
  Read([&] { mark = SelectMark(); });
  return mark;
}

FeedChanges SqliteStore::ReadChanges(const FeedMark& since) {
  FeedChanges changes;
  Read([&] {
    // The mark is read in the same transaction as the rows, so passing it back next time picks up
    // only what committed after this read.
    changes = {.mark = SelectMark()};
    Use use(changed_since_);
    use->Bind(1, since.revision);
    HolderLiveness liveness(locks_);
    while (use->Step()) changes.points.push_back(ReadPointRow(changed_since_, liveness));
    changes.messages = SelectLines(LogKind::kSystemMessage, since.message);
    changes.changes = SelectLines(LogKind::kChange, since.change);
  });
  return changes;
}

// Another connection's commit changes the file's data_version, which is read without a
// transaction and without touching the tables: a waiter looks at it often and cheaply.
bool SqliteStore::AwaitCommit(std::chrono::milliseconds most) {
  constexpr auto kDataVersionLook = std::chrono::milliseconds(10);
  const auto end = WaitEnd(most);
  for (;;) {
    // data_version does not change for this connection's own commits, so own_commit_ stands in for
    // them; exchange also clears it.
    if (std::exchange(own_commit_, false)) return true;
    int64_t version = 0;
    {
      Use use(data_version_statement_);
      version = use->Step() ? use->Int(0) : 0;
    }
    // exchange stores the new version and returns the old one: any difference means another
    // connection committed.
    if (std::exchange(data_version_, version) != version) return true;
    const auto left = WaitLeft(end, kDataVersionLook);
    // A zero wait left means the time limit is over.
    if (left.count() == 0) return false;
    std::this_thread::sleep_for(left);
  }
}

}  // namespace vomrel::sqlite
