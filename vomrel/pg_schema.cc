// The server's schema made on first use, upgraded from an earlier version in place, and
// the columns rows are read with in a database of each version.
#include <cstdlib>
#include <cstring>

#include "vomrel/pg_store.h"

namespace vomrel::pg {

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

}  // namespace vomrel::pg
