// The file's driver slots: claims, releases, the slots of drivers that are gone, and the
// locks in the slots' lock file that tell a running driver from a gone one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vomrel/sqlite_store.h"

namespace vomrel::sqlite {

SlotLocks::SlotLocks(const std::string& database_path, bool for_reading)
    : path_(database_path + "-slots") {
  // Never through a symbolic link, and never blocking on a FIFO put in its place.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  if (for_reading) {
    fd = ::open(path_.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) return;
  } else {
    // Made as the database file is, for the group that shares it.
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, kFileMode);
    if (fd >= 0) {
      ShareWithGroup(fd);
    } else if (errno == EEXIST) {
      fd = ::open(path_.c_str(), O_RDWR | flags);
    }
  }
  if (fd < 0) {
    throw StoreError("cannot use the slots' lock file " + path_ + ": " + std::strerror(errno));
  }
  file_ = platform::UniqueFd(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    throw StoreError("cannot use the slots' lock file " + path_ + ": it is not a regular file");
  }
}

bool SlotLocks::Set(int slot, short type) const {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  return ::fcntl(file_.get(), F_OFD_SETLK, &lock) == 0;
}

void SlotLocks::Hold(int slot) {
  if (!Set(slot, F_RDLCK)) {
    throw StoreError("cannot lock driver slot " + std::to_string(slot) + " in " + path_ + ": " +
                     std::strerror(errno));
  }
  held_.insert(slot);
}

void SlotLocks::Release(int slot) {
  if (held_.erase(slot)) Set(slot, F_UNLCK);
}

bool SlotLocks::Held(int slot) const {
  if (held_.contains(slot)) return true;
  if (!file_.valid()) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;  // stood in the way of by any read lock
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  // Works on a descriptor opened only to read; a file that cannot be looked at shows no
  // holder, as a missing one does.
  return ::fcntl(file_.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::vector<DriverSlot> SqliteStore::Slots() {
  std::vector<DriverSlot> slots;
  Statement statement(*this,
                      "SELECT slot, name, configuration, pid, terminate, epoch, locked FROM slots "
                      "ORDER BY slot");
  HolderLiveness liveness(locks_);
  while (statement.Step()) {
    slots.push_back({.slot = static_cast<int>(statement.Int(0)),
                     .name = statement.Text(1),
                     .configuration = statement.Text(2),
                     .pid = static_cast<int>(statement.Int(3)),
                     .terminate = statement.Int(4) != 0,
                     .epoch = statement.Int(5)});
    DriverSlot& slot = slots.back();
    slot.gone = !slot.name.empty() && !liveness.Alive(slot.slot, slot.pid, statement.Int(6) != 0);
  }
  return slots;
}

std::vector<std::string> SqliteStore::FreeGone() {
  std::vector<std::string> messages;
  for (const DriverSlot& slot : Slots()) {
    if (slot.gone) messages.push_back(GoneSlotMessage(slot, false, FreeSlot(slot.slot, true)));
  }
  return messages;
}

void SqliteStore::FreeGoneSlots(const std::string& origin) {
  // Looked at first without the write lock, which the drivers' scans need: nearly always
  // no driver is gone.
  bool any_gone = false;
  Read([&] {
    const std::vector<DriverSlot> slots = Slots();
    any_gone = std::any_of(slots.begin(), slots.end(), [](const DriverSlot& s) { return s.gone; });
  });
  if (!any_gone) return;
  Transaction([&] {
    for (const std::string& message : FreeGone()) {
      InsertLine(LogKind::kSystemMessage, origin, message);
    }
  });
}

std::optional<int> SqliteStore::ClaimSlot(const std::string& name, const std::string& configuration,
                                          int pid, const SlotInTheWay& in_the_way,
                                          DriverSlot* blocking) {
  std::optional<int> claimed;
  int64_t epoch = 0;
  // A driver claims for itself and holds the slot's lock; a claim made for another process
  // is known by that process alone.
  const bool locked = pid == ::getpid();
  std::optional<int> locked_here;
  try {
    Transaction([&] {
      claimed.reset();
      if (locked_here) locks_.Release(*locked_here);  // taken in a try that was rolled back
      locked_here.reset();
      ClaimFreeSlot(name, in_the_way, blocking, claimed);
      if (!claimed) return;
      epoch = Counter("slot_epoch") + 1;
      SetCounter("slot_epoch", epoch);
      // Locked before the claim is committed: no one may see the claim and not the lock.
      if (locked && !locks_.Holds(*claimed)) {
        locks_.Hold(*claimed);
        locked_here = claimed;
      }
      Statement claim(*this,
                      "UPDATE slots SET name = ?2, configuration = ?3, pid = ?4, terminate = 0, "
                      "epoch = ?5, locked = ?6 WHERE slot = ?1");
      claim.Bind(1, int64_t{*claimed}).Bind(2, name).Bind(3, configuration).Bind(4, int64_t{pid});
      claim.Bind(5, epoch).Bind(6, int64_t{locked}).Run();
    });
  } catch (...) {
    if (locked_here) locks_.Release(*locked_here);
    throw;
  }
  if (claimed) claims_[*claimed] = epoch;
  return claimed;
}

void SqliteStore::ClaimFreeSlot(const std::string& name, const SlotInTheWay& in_the_way,
                                DriverSlot* blocking, std::optional<int>& claimed) {
  const std::vector<std::string> messages = FreeGone();
  bool refused = false;
  if (in_the_way) {
    Statement running(*this,
                      "SELECT slot, name, configuration, pid FROM slots WHERE name <> '' "
                      "ORDER BY slot");
    while (!refused && running.Step()) {
      const DriverSlot slot{.slot = static_cast<int>(running.Int(0)),
                            .name = running.Text(1),
                            .configuration = running.Text(2),
                            .pid = static_cast<int>(running.Int(3))};
      refused = in_the_way(slot);
      if (refused && blocking) *blocking = slot;
    }
    running.Reset();
  }
  Statement free(*this, "SELECT slot FROM slots WHERE name = '' ORDER BY slot LIMIT 1");
  if (!refused && free.Step()) claimed = static_cast<int>(free.Int(0));
  free.Reset();
  const std::string origin =
      claimed ? name + " slot " + std::to_string(*claimed) : program_invocation_short_name;
  for (const std::string& message : messages) {
    InsertLine(LogKind::kSystemMessage, origin, message);
  }
  if (!claimed) return;
  Statement devices(*this, "DELETE FROM devices WHERE slot = ?1");
  devices.Bind(1, int64_t{*claimed}).Run();
}

int64_t SqliteStore::FreeSlot(int slot, bool gone) {
  Statement points(*this, gone ? "UPDATE points SET status = (status | 16) & ~8, owner = -1, "
                                 "rev = ?2 WHERE owner = ?1"
                               : "UPDATE points SET status = status & ~8, owner = -1, rev = ?2 "
                                 "WHERE owner = ?1");
  points.Bind(1, int64_t{slot}).Bind(2, NextPointRevision()).Run();
  const int64_t owned = sqlite3_changes(db());
  Statement free(*this,
                 "UPDATE slots SET name = '', configuration = '', pid = 0, terminate = 0, "
                 "locked = 0 WHERE slot = ?1");
  free.Bind(1, int64_t{slot}).Run();
  return owned;
}

void SqliteStore::ReleaseSlot(int slot, int pid) {
  bool released = false;
  Transaction([&] {
    Statement holder(*this, "SELECT pid, epoch FROM slots WHERE slot = ?1 AND name <> ''");
    holder.Bind(1, int64_t{slot});
    const auto claim = claims_.find(slot);
    released = holder.Step() && holder.Int(0) == pid &&
               (claim == claims_.end() || claim->second == holder.Int(1));
    holder.Reset();
    if (released) FreeSlot(slot, false);
  });
  // A claim that was over stays known as such: the slot's next holder is not this store's.
  if (released) claims_.erase(slot);
  locks_.Release(slot);
}

void SqliteStore::CheckHolder() {
  if (slot_ == kNoSlot) return;
  Use use(read_holder_);
  use->Bind(1, int64_t{slot_});
  const bool held = use->Step() && !use->Text(0).empty();
  const int64_t epoch = held ? use->Int(1) : 0;
  // A slot bound without a claim of this store's is acted for under the claim found first.
  const auto claim = claims_.try_emplace(slot_, epoch).first;
  if (held && claim->second == epoch) return;
  const std::string why = held ? "another driver has claimed it since"
                               : "it was freed, its driver having been taken for gone";
  // The claim is kept, so that the store is refused again however often it asks.
  locks_.Release(slot_);
  throw FencedError("driver slot " + std::to_string(slot_) + " is no longer this driver's: " + why);
}

std::vector<DriverSlot> SqliteStore::ListSlots() {
  std::vector<DriverSlot> slots = ListEveryHostsSlots();
  for (DriverSlot& slot : slots) {
    if (slot.gone) slot = DriverSlot{.slot = slot.slot};
  }
  return slots;
}

std::vector<DriverSlot> SqliteStore::ListEveryHostsSlots() {
  std::vector<DriverSlot> slots;
  Read([&] { slots = Slots(); });
  return slots;
}

void SqliteStore::SetTerminate(int slot) {
  Transaction([&] {
    Statement statement(*this, "UPDATE slots SET terminate = 1 WHERE slot = ?1");
    statement.Bind(1, int64_t{slot}).Run();
  });
}

}  // namespace vomrel::sqlite
