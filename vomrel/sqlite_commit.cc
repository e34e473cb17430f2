// What the file stores: a scan's rows, as the commit walk hands them over, the operators'
// changes, the drivers' words on write requests, lines, device rows and a copy's contents.
#include <tuple>

#include "vomrel/sqlite_store.h"

namespace vomrel::sqlite {

// SQLite text for the local time to the millisecond, spliced into the SQL of each new line.
constexpr char kNow[] = "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')";

// A scan's new values go to the file this many rows to a statement: one statement for many
// rows costs much less per row than a statement for each.
constexpr std::size_t kValueRowsPerStatement = 100;

// Stores kValueRowsPerStatement points' value and time, all with the revision ?1; row i
// binds point, value and time to ?(3i + 2), ?(3i + 3) and ?(3i + 4). The points exist: an
// insert that meets each row's point and updates it costs SQLite much less per row than an
// UPDATE ... FROM a list of values, which copies the list into two temporary tables first.
const char* WriteValuesSql() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO points(point, value, time, rev) VALUES ";
    for (std::size_t i = 0; i < kValueRowsPerStatement; ++i) {
      // Row i takes ?(3i+2) to ?(3i+4): row 0 gets ?2, ?3, ?4, row 1 gets ?5, ?6, ?7, and row 99
      // ends at ?301; ?1 is the revision shared by all rows.
      const std::size_t first = 3 * i + 2;
      text += (i == 0 ? "(?" : ", (?") + std::to_string(first) + ", ?" + std::to_string(first + 1) +
              ", ?" + std::to_string(first + 2) + ", ?1)";
    }
    // excluded names the row that failed to insert, so an existing point keeps its other columns
    // and takes only value, time and rev.
    return text +
           " ON CONFLICT(point) DO UPDATE SET value = excluded.value, time = excluded.time, "
           "rev = excluded.rev";
  }();
  // The string is static, so the pointer stays valid for every caller.
  return sql.c_str();
}

// The row's columns are read out of order: 0 point, 1 value, 2 status, 3 text, 4 owner, 5 time,
// the text being passed apart from the cached point.
void SqliteStore::ReadChangedRows(
    int64_t revision, const std::function<void(int, const CachedPoint&, std::string)>& visit) {
  Use use(changed_points_);
  use->Bind(1, revision);
  while (use->Step()) {
    visit(static_cast<int>(use->Int(0)),
          CachedPoint{.value = use->Real(1),
                      .time = use->OptionalInt(5),
                      .status = static_cast<int>(use->Int(2)),
                      .owner = static_cast<int>(use->Int(4))},
          use->Text(3));
  }
}

void SqliteStore::WriteValues(std::span<const NewValue> values, int64_t revision) {
  // Full statements first, then one statement per leftover row: 250 values make two 100-row runs
  // and 50 single-row writes.
  while (values.size() >= kValueRowsPerStatement) {
    Use use(write_values_);
    use->Bind(1, revision);
    for (std::size_t i = 0; i < kValueRowsPerStatement; ++i) {
      const NewValue& row = values[i];
      const int first = static_cast<int>(3 * i + 2);
      // first is 3i + 2, the same numbering WriteValuesSql writes into the SQL.
      use->Bind(first, int64_t{row.point}).Bind(first + 1, row.value).Bind(first + 2, row.time);
    }
    use->Run();
    values = values.subspan(kValueRowsPerStatement);
  }
  for (const NewValue& row : values) {
    Use use(write_value_);
    use->Bind(1, int64_t{row.point}).Bind(2, row.value).Bind(3, row.time);
    use->Bind(4, revision).Run();
  }
}

void SqliteStore::WriteRows(std::span<const NewRow> rows, int64_t revision) {
  for (const NewRow& row : rows) {
    Use use(write_point_);
    use->Bind(1, int64_t{row.point})
        .Bind(2, row.value)
        .Bind(3, int64_t{row.status})
        .Bind(4, row.text)
        .Bind(5, int64_t{row.owner})
        .Bind(6, row.time)
        .Bind(7, revision)
        .Run();
  }
}

// delivery = 0 drops the driver's word on the previous output value, and pending = 1 lets the
// owning driver take the new one from TakeWriteRequests.
void SqliteStore::SetOutputValue(int point, double value) {
  // The point gets a new revision, so readers of changes since an older mark see it.
  Transaction([&] {
    Statement statement(*this,
                        "INSERT INTO points(point, value, pending, rev) VALUES(?1, ?2, 1, ?3) "
                        "ON CONFLICT(point) DO UPDATE SET value = excluded.value, pending = 1, "
                        "delivery = 0, rev = excluded.rev");
    statement.Bind(1, int64_t{point}).Bind(2, value).Bind(3, NextPointRevision()).Run();
  });
}

void SqliteStore::SetPointText(int point, PointTextField field, const std::string& text) {
  const std::string sql = PointTextSql(field);
  Transaction([&] {
    Statement statement(*this, sql.c_str());
    statement.Bind(1, int64_t{point}).Bind(2, text).Bind(3, NextPointRevision()).Run();
  });
}

// The alarm change and its event are stored in one transaction, so a reader never sees one without
// the other.
void SqliteStore::SetAlarm(int point, int flags) {
  Transaction([&] {
    Statement alarm(*this,
                    "INSERT INTO points(point, alarm, rev) VALUES(?1, ?2, ?3) ON CONFLICT(point) "
                    "DO UPDATE SET alarm = excluded.alarm, rev = excluded.rev");
    alarm.Bind(1, int64_t{point}).Bind(2, int64_t{flags}).Bind(3, NextPointRevision()).Run();
    // events is a ring: head is the next position, and INSERT OR REPLACE overwrites the record
    // kNoEventQueueLength writes older.
    int64_t head = Counter("event_head");
    EventRecord record = MakeEventRecord(point, flags);
    Statement event(*this, "INSERT OR REPLACE INTO events(position, record) VALUES(?1, ?2)");
    event.Bind(1, head).BindBlob(2, record.data(), static_cast<int>(record.size())).Run();
    // With a queue of 64, head 63 wraps to 0.
    SetCounter("event_head", (head + 1) % kEventQueueLength);
  });
}

std::vector<int> SqliteStore::TakeWriteRequests() {
  std::vector<int> points;
  // A store holding no slot owns no points and takes nothing.
  if (slot_ == kNoSlot) return points;
  Transaction([&] {
    // Emptied at the start of the body, so the result holds only the rows this run of the body
    // read.
    points.clear();
    // The check runs inside the transaction, before reading or clearing any request.
    CheckHolder();
    Statement pending(*this,
                      "SELECT point FROM points WHERE pending <> 0 AND owner = ?1 ORDER BY point");
    pending.Bind(1, int64_t{slot_});
    while (pending.Step()) points.push_back(static_cast<int>(pending.Int(0)));
    // With nothing pending the UPDATE is skipped and the transaction changes nothing.
    if (points.empty()) return;
    // The read and the clear share one transaction, so a request set in between cannot be cleared
    // unread.
    Statement taken(*this, "UPDATE points SET pending = 0 WHERE pending <> 0 AND owner = ?1");
    taken.Bind(1, int64_t{slot_}).Run();
  });
  return points;
}

// Sets pending again for points taken but not handled, only for rows this slot still owns.
void SqliteStore::ReturnWriteRequests(const std::vector<int>& points) {
  if (slot_ == kNoSlot || points.empty()) return;
  Transaction([&] {
    CheckHolder();
    Statement pending(*this, "UPDATE points SET pending = 1 WHERE point = ?1 AND owner = ?2");
    for (int point : points) {
      Use use(pending);
      use->Bind(1, int64_t{point}).Bind(2, int64_t{slot_}).Run();
    }
  });
}

void SqliteStore::RecordWriteResult(int point, bool delivered) {
  if (slot_ == kNoSlot) return;
  Transaction([&] {
    CheckHolder();
    Statement word(
        *this, "UPDATE points SET delivery = ?3 WHERE point = ?1 AND owner = ?2 AND pending = 0");
    word.Bind(1, int64_t{point})
        .Bind(2, int64_t{slot_})
        .Bind(3, int64_t{delivered ? kDelivered : kNotDelivered})
        .Run();
    // No row matched: the revision is left alone, so readers see no change.
    if (sqlite3_changes(db()) == 0) return;
    Statement revision(*this, "UPDATE points SET rev = ?2 WHERE point = ?1");
    revision.Bind(1, int64_t{point}).Bind(2, NextPointRevision()).Run();
  });
}

void SqliteStore::AppendLine(LogKind kind, const std::string& origin, const std::string& text) {
  Transaction([&] { InsertLine(kind, origin, text); });
}

void SqliteStore::InsertLine(LogKind kind, const std::string& origin, const std::string& text) {
  std::string table = LogTable(kind);
  // The time comes from SQLite itself through kNow; origin and text are bound.
  std::string insert = "INSERT INTO " + table + "(time, origin, text) VALUES(" + kNow + ", ?1, ?2)";
  // The oldest lines beyond the history limit go, so that a driver posting in a loop
  // cannot fill the disk.
  std::string trim = "DELETE FROM " + table + " WHERE id <= last_insert_rowid() - ?1";
  Statement statement(*this, insert.c_str());
  statement.Bind(1, origin).Bind(2, text).Run();
  Statement old(*this, trim.c_str());
  old.Bind(1, history_lines_).Run();
}

// Stores a device row of `slot` with `statement`, the store's write_device_.
void WriteDevice(Statement& statement, int slot, const DeviceRecord& d) {
  Use use(statement);
  use->Bind(1, int64_t{slot})
      .Bind(2, d.device)
      .Bind(3, int64_t{d.unit})
      .Bind(4, d.requests)
      .Bind(5, d.good)
      .Bind(6, d.timeouts)
      .Bind(7, d.exceptions)
      .Bind(8, d.errors)
      .Bind(9, d.last_error)
      .Bind(10, d.last_error_time)
      .Bind(11, d.last_good_time)
      .Bind(12, d.rtt_ms_last)
      .Bind(13, d.rtt_ms_mean)
      .Bind(14, d.rtt_ms_max)
      .Run();
}

void SqliteStore::PublishDevices(const std::vector<DeviceRecord>& devices) {
  // Nothing is written by a store without a slot or for an empty list.
  if (slot_ == kNoSlot || devices.empty()) return;
  Transaction([&] {
    CheckHolder();
    for (const DeviceRecord& d : devices) {
      WriteDevice(write_device_, slot_, d);
    }
  });
}

// Counts every table a copy fills except events.
void SqliteStore::CheckEmpty() {
  const int64_t held =
      QueryInt(db(), path_,
               "SELECT (SELECT count(*) FROM points) + (SELECT count(*) FROM messages) + "
               "(SELECT count(*) FROM changes) + (SELECT count(*) FROM devices)");
  // Any row at all means the file is in use, and the copy is refused.
  if (held == 0) return;
  throw NotEmptyError("the point database " + path_ +
                      " holds points, system messages, change lines or device statistics "
                      "already; nothing was copied into it");
}

void SqliteStore::Import(const DatabaseContents& contents, bool replace) {
  // A file has no machines: two rows of one slot, device and unit (from several machines
  // of a server) cannot both be kept.
  std::set<std::tuple<int, std::string, int>> rows;
  for (const DeviceRecord& d : contents.devices) {
    // The check runs before the transaction, so a refused copy leaves the file untouched.
    if (!rows.emplace(d.slot, d.device, d.unit).second) {
      throw StoreError("cannot copy into the point database " + path_ + ": slot " +
                       std::to_string(d.slot) + " has statistics of " + d.device + " unit " +
                       std::to_string(d.unit) +
                       " from several machines, and a file keeps one row of each");
    }
  }
  Transaction([&] {
    if (replace) {
      if (sqlite3_exec(db(),
                       "DELETE FROM points; DELETE FROM messages; DELETE FROM changes; "
                       "DELETE FROM devices; DELETE FROM events",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(sqlite3_errcode(db()), "emptying");
      }
      // The events table was emptied, so the ring restarts at position 0.
      SetCounter("event_head", 0);
    } else {
      // Without replace, a copy goes only into a file that holds nothing yet.
      CheckEmpty();
    }
    // One revision for every copied point: a reader behind it sees them all as changed.
    const int64_t revision = NextPointRevision();
    Statement point(*this,
                    "INSERT INTO points(point, value, status, text, descriptor, tag, units, alarm, "
                    "pending, owner, time, delivery, rev) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, -1, ?10, ?11, ?12)");
    for (const PointState& p : contents.points) {
      Use use(point);
      // An absent word becomes kNoWordOfDelivery, true becomes kDelivered and false becomes
      // kNotDelivered.
      const int delivery = !p.delivered   ? kNoWordOfDelivery
                           : *p.delivered ? kDelivered
                                          : kNotDelivered;
      use->Bind(1, int64_t{p.point})
          .Bind(2, p.value)
          .Bind(3, int64_t{CopiedStatus(p)})
          .Bind(4, p.text)
          .Bind(5, p.descriptor)
          .Bind(6, p.tag)
          .Bind(7, p.units)
          .Bind(8, int64_t{p.alarm})
          .Bind(9, int64_t{p.pending})
          .Bind(10, p.time)
          .Bind(11, int64_t{delivery})
          .Bind(12, revision)
          .Run();
    }
    for (LogKind kind : {LogKind::kSystemMessage, LogKind::kChange}) {
      const std::string sql = std::string("INSERT INTO ") + LogTable(kind) +
                              "(id, time, origin, text) VALUES(?1, ?2, ?3, ?4)";
      Statement line(*this, sql.c_str());
      for (const LogLine& l :
           kind == LogKind::kSystemMessage ? contents.messages : contents.changes) {
        Use use(line);
        // Lines keep their ids, so marks taken against the source still match.
        use->Bind(1, l.id).Bind(2, l.time).Bind(3, l.origin).Bind(4, l.text).Run();
      }
    }
    for (const DeviceRecord& d : contents.devices) {
      // Rows keep their own slot, not this store's slot_.
      WriteDevice(write_device_, d.slot, d);
    }
  });
  // Rows the cache holds may be gone.
  ForgetCache();
}

}  // namespace vomrel::sqlite
