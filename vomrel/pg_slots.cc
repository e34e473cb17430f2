// The server's driver slots, each machine's under its host name: claims, releases, leases,
// and the slots of drivers that are gone.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "vomrel/pg_store.h"

namespace vomrel::pg {

// Gives the id of the bound slot's row. The first lookup by host and slot number is cached in
// slot_key_, and BindSlot clears that cache. kNoSlot means no slot is bound, or the row is missing
// because ClaimSlot has not yet inserted this host's rows.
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

// The `where` text is appended straight after SlotColumns' select list. The column positions read
// below must match that list's order, from the row id (0) to the machine identity (11).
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
    // The epoch is a 64-bit claim number, so it is read with atoll; Int would narrow it through
    // atoi.
    row.slot.epoch = std::atoll(PQgetvalue(rows.get(), i, 8));
    row.by_process = Bool(rows.get(), i, 9);
    row.session_lives = Bool(rows.get(), i, 10);
    row.machine = PQgetvalue(rows.get(), i, 11);
    slots.push_back(row);
  }
  return slots;
}

// Clears bit 8 and the owner on every point that row `key` owned, and for a gone driver also sets
// bit 16: status 9 becomes 17 when gone and 1 otherwise. All of these points share one new
// revision, which also sends the point notification.
int64_t PostgresStore::FreeSlot(int key, bool gone) {
  Result points = Execute(
      gone ? "UPDATE points SET status = (status | 16) & ~8, owner = -1, rev = $2 WHERE owner = $1"
           : "UPDATE points SET status = status & ~8, owner = -1, rev = $2 WHERE owner = $1",
      {Number(int64_t{key}), Number(NextPointRevision())});
  // An empty name is what marks a slot free to every query here. The host, slot number and epoch
  // stay, so a later claim reuses the row.
  Execute(
      "UPDATE slots SET name = '', configuration = '', pid = 0, terminate = false, "
      "lease = NULL, backend = NULL, session_start = NULL, machine = NULL WHERE id = $1",
      {Number(int64_t{key})});
  // The count of points updated by the first statement, which is how many points the slot owned.
  return std::atoll(PQcmdTuples(points.get()));
}

// Goes through the occupied slots of every host in host and slot order. Each row that Alive
// rejects is freed as gone, and its message says whether the lease had run out and how many points
// the slot held.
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
  // Another process may have freed the same slots between the two transactions. FreeGone looks
  // again under the write lock, so a slot is freed and reported only once.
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
    // Makes sure this host has rows for slots 0 to kDriverSlotCount-1 and leaves existing rows as
    // they are. With 8 slots, generate_series runs from 0 to 7.
    Execute(
        "INSERT INTO slots(host, slot) SELECT $1, generate_series(0, $2) "
        "ON CONFLICT DO NOTHING",
        {host_, Number(int64_t{kDriverSlotCount - 1})});
    // Gone drivers are freed before a slot is chosen, so a dead driver's slot can be taken in this
    // same transaction. Their messages are written only after the origin is known.
    const std::vector<std::string> messages = FreeGone();
    bool refused = false;
    // Any live slot of this host that in_the_way accepts refuses the claim. The first such slot in
    // slot order is copied to `blocking`, and later matches are skipped.
    if (in_the_way) {
      for (const SlotRow& row : SlotRows("WHERE host = $1 AND name <> '' ORDER BY slot", {host_})) {
        if (refused || !Alive(row) || !in_the_way(row.slot)) continue;
        refused = true;
        if (blocking) *blocking = row.slot;
      }
    }
    std::optional<int> key;
    // Takes the lowest-numbered free slot of this host, unless the claim was refused.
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
    // Removes device rows left under this row id by an earlier holder.
    Execute("DELETE FROM devices WHERE slot = $1", {Number(int64_t{*key})});
    // The slot_epoch counter rises once per claim on any host. It gives the claim number that
    // ReleaseSlot and FenceUnlessHeld compare with the row.
    Result number =
        Execute("UPDATE counters SET value = value + 1 WHERE name = 'slot_epoch' RETURNING value");
    epoch = std::atoll(PQgetvalue(number.get(), 0, 0));
    // The lease runs kLeaseSeconds from now. backend, session_start and machine are filled only
    // when the claiming pid is this process's own; for any other pid they stay NULL.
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
  // The claim is recorded only after the transaction has committed.
  if (claimed) claims_[*claimed] = epoch;
  return claimed;
}

// Frees the slot only if the row's pid matches and, when this store holds a claim for the slot,
// the row still carries that epoch. A slot claimed by someone else since then is left alone. With
// no recorded claim, a matching pid is enough.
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

// Prefers the claim recorded for slot_. Otherwise it adopts the epoch of the occupied row, or
// records 0 and fences when the row is free, so later calls answer from claims_ without asking the
// server.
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

// The checks run in order: the row is occupied, its epoch equals the bound claim, and its lease
// runs. coalesce turns a NULL lease into false, so a cleared lease counts as run out.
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

// Every slot number starts out as an empty entry for this host, and live rows are laid over it.
// Rows out of range and rows of gone drivers that are not yet freed show as empty. The lease is
// renewed after the read, at most once per kLeaseRenewal.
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

// Also lists free rows, reduced to slot and host. Occupied rows that Alive rejects are marked gone
// but are not freed here, since this transaction only reads.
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

// Renews at most once per kLeaseRenewal (1 s) against a lease of kLeaseSeconds (10 s). Connected
// clears lease_renewed_ after reconnecting, so the next call renews at once.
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
  // Updates the row only while it is still held under this store's claim and its lease has not yet
  // run out. A lease that has run out is not revived, even if nobody else has claimed the slot.
  Result renewed = Execute(
      "UPDATE slots SET lease = clock_timestamp() + make_interval(secs => $2), "
      "backend = CASE WHEN pid = $4 THEN pg_backend_pid() END, "
      "session_start = CASE WHEN pid = $4 THEN (SELECT backend_start FROM pg_stat_activity "
      "WHERE pid = pg_backend_pid()) END WHERE id = $1 AND epoch = $3 AND name <> '' AND "
      "lease > clock_timestamp() RETURNING id",
      {Number(int64_t{key}), Number(int64_t{kLeaseSeconds}), Number(BoundClaim(key)),
       Number(int64_t{getpid()})});
  // This is set before the check, so a failed renewal also waits kLeaseRenewal before the next
  // try.
  lease_renewed_ = std::chrono::steady_clock::now();
  if (PQntuples(renewed.get()) == 0) {
    FenceUnlessHeld(key, "");  // says why
    // Reached when the row looks held after all, so only this general reason can be given.
    Fenced("its lease could not be renewed");
  }
}

// Sets the flag on this host's row whether the slot is held or free, outside any transaction.
// ClaimSlot and FreeSlot set it back to false.
void PostgresStore::SetTerminate(int slot) {
  Connected();
  Execute("UPDATE slots SET terminate = true WHERE host = $1 AND slot = $2",
          {host_, Number(int64_t{slot})});
}

}  // namespace vomrel::pg
