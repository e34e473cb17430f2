// What the server stores: a scan's rows, as the commit walk hands them over, the
// operators' changes, the drivers' words on write requests, lines, device rows and a
// copy's contents.
#include <algorithm>
#include <cstring>

#include "vomrel/pg_store.h"

namespace vomrel::pg {

// Hands each point row whose revision is above `revision` to `visit`, with the text passed apart
// from the cached fields; there is no ORDER BY, so rows come in the server's order.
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

// Returns `write` itself when it has no text or its text is valid UTF-8 already. Otherwise it
// copies `write` into `mended`, with the text pointing at the repaired `text`, so the reference
// returned lives only as long as the caller's `mended` and `text`.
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
  // Only existing rows are touched, and a point with no row is skipped without error, which is why
  // new points go through WriteRows; unnest pairs the arrays by index.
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
  // Existing rows have only the listed columns overwritten; their alarm, descriptor, tag, units,
  // pending and delivery are kept.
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
  // Wakes those that wait on the scan channel, WaitForChange and AwaitCommit.
  Execute((std::string("NOTIFY ") + kScanChannel).c_str());
}

void PostgresStore::SetOutputValue(int point, double value) {
  Transaction(true, [&] {
    // A new value marks the row pending and resets `delivery`, the driver's word on the previous
    // request; a point with no row gets one holding just these columns and the defaults.
    // PostgreSQL delivers a NOTIFY only when its transaction commits, so a driver that hears it
    // finds the row pending already.
    Execute(
        "INSERT INTO points(point, value, pending, rev) VALUES($1, $2, true, $3) "
        "ON CONFLICT(point) DO UPDATE SET value = excluded.value, pending = true, "
        "delivery = 0, rev = excluded.rev",
        {Number(int64_t{point}), Number(value), Number(NextPointRevision())});
    Execute((std::string("NOTIFY ") + kRequestChannel).c_str());
  });
}

void PostgresStore::SetPointText(int point, PointTextField field, const std::string& text) {
  const std::string sql = PointTextSql(field);
  Transaction(true, [&] {
    Execute(sql.c_str(), {Number(int64_t{point}), ValidUtf8(text), Number(NextPointRevision())});
  });
}

// bytea in PostgreSQL's hex text form.
std::string HexBytes(const EventRecord& record) {
  // Each byte becomes two lowercase hex digits, high nibble first, after the \x prefix: bytes 0x3A
  // and 0x05 give \x3a05.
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
    // Events form a ring of kEventQueueLength positions. The record goes at the head, replacing
    // the one written a full turn earlier, and the head moves on, wrapping to 0 after the last
    // position; alarm, record and head commit together.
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
  // A true result means the channel was being listened to already, so a missing notification can
  // clear the flag. On the first call listening only begins, and the flag keeps its value.
  if (Listen(kRequestChannel)) {
    TakeNotifications();
    if (notified_.erase(kRequestChannel)) requests_may_wait_ = true;
  }
  if (!requests_may_wait_) return points;
  Transaction(true, [&] {
    // Emptied at the start of the body, so the vector holds only the rows of the run that commits.
    points.clear();
    const int slot = CheckHolder();
    // Flipping pending and returning the points is one statement, so each request is handed over
    // once; a value stored again later is pending anew.
    Result taken =
        Execute("UPDATE points SET pending = false WHERE pending AND owner = $1 RETURNING point",
                {Number(int64_t{slot})});
    for (int i = 0; i < PQntuples(taken.get()); ++i) points.push_back(Int(taken.get(), i, 0));
  });
  // Reached only after a commit: a failure leaves the flag set, so the next call asks the server
  // again.
  requests_may_wait_ = false;
  std::sort(points.begin(), points.end());
  return points;
}

// Puts back the requests a driver took but did not carry out, for points this slot still owns. The
// flag it raises lets the next TakeWriteRequests find them without a notification.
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
    // The word is kept only while the point is still this slot's and not pending again. If the
    // operator stored a new value after the take, the word concerns the old one and is dropped.
    Result word =
        Execute("UPDATE points SET delivery = $3 WHERE point = $1 AND owner = $2 AND NOT pending",
                {Number(int64_t{point}), Number(int64_t{slot}),
                 Number(int64_t{delivered ? kDelivered : kNotDelivered})});
    // No row matched: the revision stays and no listener is told.
    if (std::strcmp(PQcmdTuples(word.get()), "0") == 0) return;
    // The raised revision lets readers of changes see the delivery word.
    Execute("UPDATE points SET rev = $2 WHERE point = $1",
            {Number(int64_t{point}), Number(NextPointRevision())});
    Execute((std::string("NOTIFY ") + kResultChannel).c_str());
  });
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
  // Trimming goes by id, not by counting rows: with a limit of 1000, the line with id 1500 deletes
  // every id up to 500 and keeps ids 501 to 1500.
  if (id > history_lines_) Execute(trim.c_str(), {Number(id - history_lines_)});
  Execute((std::string("NOTIFY ") + kLineChannel).c_str());
}

void PostgresStore::PublishDevices(const std::vector<DeviceRecord>& devices) {
  if (slot_ == kNoSlot || devices.empty()) return;
  DeviceArrays rows;
  for (const DeviceRecord& d : devices) rows.Add(d);
  // Under the write lock, which claims take, so that no device row of a driver lands
  // after another has claimed its slot.
  Transaction(true, [&] {
    const int slot = CheckHolder();
    // Keyed by slot row, device and unit: a device seen before gets its counters and times
    // overwritten, and a new one is added.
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

void PostgresStore::Import(const DatabaseContents& contents, bool replace) {
  Transaction(true, [&] {
    // All of it is one transaction, so a failure leaves the database as it was. Replacing empties
    // the tables and restarts the event ring at position 0; otherwise a database with rows is
    // refused before anything is written.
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
  // Every imported point gets owner -1 until a driver claims it. Pending travels as 0 or 1 and
  // becomes a boolean in the statement. A point number already stored, or given twice, makes the
  // insert fail and the whole import roll back.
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
  // The join turns each row's machine and slot number into the id of its slot row, made just above
  // if it was missing, which is what the devices table keys on.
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

}  // namespace vomrel::pg
