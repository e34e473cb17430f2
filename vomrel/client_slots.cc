// The client's driver slot: its claim, its release, the stop asked of it, and what the
// process does when the database says its claim is over.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "vomrel/client.h"
#include "vomrel/same_configuration.h"

namespace vomrel {
namespace {

// How often a running driver frees the slots of drivers that are gone.
constexpr auto kGoneSlotsInterval = std::chrono::seconds(3);

}  // namespace

// The store refused what the bound driver asked, its claim of the slot being over (another
// driver holds the slot now, or may at any moment): nothing buffered is committed, as it
// would land over the successor's points, and the driver claims again as a new holder.
void Client::Fenced(const FencedError& error) {
  buffer_.Clear();
  std::erase_if(kept_writes_, [](const KeptWrite& kept) { return kept.of_claim; });
  failed_commits_ = 0;
  write_requests_.clear();
  write_requests_handed_ = 0;
  std::fprintf(stderr,
               "vomrel: %s: %s; it stops writing, drops its unstored writes and claims a slot "
               "and its points again\n",
               bound_name_.c_str(), error.what());
  ClaimAgain(std::string("Point database: this driver's slot was given up (") + error.what() +
             "); its unstored writes are dropped and its points are claimed again");
}

// Claims a slot again for the bound driver, and its points with the statuses it claimed
// them with, and says why in a system message. The claims are committed at once and on
// their own, so that the driver's next writes reach only the points it holds again: one
// that another driver has taken meanwhile is that driver's, and this one no longer writes
// it.
void Client::ClaimAgain(const std::string& why) {
  if (bound_slot_ == kNoSlot) return;
  std::optional<int> slot;
  try {
    slot = store_->ClaimSlot(bound_name_, bound_configuration_, getpid());
  } catch (const std::exception& error) {
    Report(kStorage, error.what());
  }
  if (!slot) {
    std::fprintf(stderr, "vomrel: no free driver slot in %s for %s\n",
                 ShownDatabaseName(database_path_).c_str(), bound_name_.c_str());
    bound_slot_ = kNoSlot;
    store_->BindSlot(kNoSlot);
    // Without a slot its writes would land on the points whatever their owner.
    for (const auto& [point, status] : owned_statuses_) taken_by_others_.insert(point);
    owned_statuses_.clear();
    return;
  }
  bound_slot_ = *slot;
  store_->BindSlot(bound_slot_);
  std::vector<PointWrite> claims;
  for (const auto& [point, status] : owned_statuses_) {
    claims.push_back({.point = point, .status = status, .claim = true});
  }
  std::vector<int> lost_claims;
  try {
    store_->AppendLine(LogKind::kSystemMessage, Origin(), why);
    lost_claims = store_->CommitPointWrites(claims, false);
  } catch (const std::exception& error) {
    Report(kStorage, error.what());
  }
  for (int point : lost_claims) {
    owned_statuses_.erase(point);
    taken_by_others_.insert(point);
  }
  PostConflicts(lost_claims);
}

void Client::PostConflicts(const std::vector<int>& points) {
  for (int point : points) {
    // The same line the driver posts when it sees the owner at once.
    std::string text = "Point " + std::to_string(point) + ": ownership conflict";
    try {
      store_->AppendLine(LogKind::kSystemMessage, Origin(), text);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vomrel: %s\n", error.what());
    }
  }
}

void Client::FreeGoneSlotsNowAndThen() {
  if (bound_slot_ == kNoSlot) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - gone_slots_freed_ < kGoneSlotsInterval) return;
  gone_slots_freed_ = now;
  WithStore(false, [&](Store& store) {
    store.FreeGoneSlots(Origin());
    return true;
  });
}

int Client::TerminationRequested() {
  std::lock_guard lock(mutex_);
  Flush(false);
  const int terminating = BoundSlotTerminating();
  // A driver that stops in its write-request phase leaves the rest for its next start.
  if (terminating) ReturnUnaskedWriteRequests();
  return terminating;
}

int Client::SlotTerminateRequested() {
  std::lock_guard lock(mutex_);
  return BoundSlotTerminating();
}

int Client::BoundSlotTerminating() {
  if (bound_slot_ < 0) return 0;
  return WithStore(0, [&](Store& store) {
    const DriverSlot slot = store.ListSlots().at(bound_slot_);
    return slot.terminate && slot.pid == getpid() ? 1 : 0;
  });
}

void Client::SetTerminateFlag(int slot) {
  std::lock_guard lock(mutex_);
  if (!CheckSlot(slot)) return;
  WithStore(false, [&](Store& store) {
    store.SetTerminate(slot);
    return true;
  });
}

int Client::GetDriverSlotProcess(int slot) {
  std::lock_guard lock(mutex_);
  if (!CheckSlot(slot)) return 0;
  const DriverSlot found =
      WithStore(DriverSlot{}, [&](Store& store) { return store.ListSlots().at(slot); });
  return found.name.empty() ? 0 : found.pid;
}

int Client::ClaimDriverSlot(const char* name, const char* configuration) {
  std::lock_guard lock(mutex_);
  return Claim(name, configuration, {}, nullptr);
}

int Client::ClaimDriverSlotAlone(const char* name, const char* configuration, int* other_slot,
                                 int* other_pid) {
  std::lock_guard lock(mutex_);
  DriverSlot blocking;
  const int slot = Claim(
      name, configuration,
      [&](const DriverSlot& running) {
        return running.name == name && SameConfiguration(configuration, running.configuration,
                                                         static_cast<pid_t>(running.pid));
      },
      &blocking);
  if (slot == -2) {
    if (other_slot) *other_slot = blocking.slot;
    if (other_pid) *other_pid = blocking.pid;
  }
  return slot;
}

int Client::Claim(const char* name, const char* configuration, const SlotInTheWay& in_the_way,
                  DriverSlot* blocking) {
  claim_problem_.clear();
  if (!name || !configuration || !*name) {
    Report(kBadText, "a driver slot needs a driver name and a configuration");
    return -1;
  }
  last_failure_.clear();
  std::optional<int> slot = WithStore(std::optional<int>{}, [&](Store& store) {
    return store.ClaimSlot(name, configuration, getpid(), in_the_way, blocking);
  });
  if (!slot) {
    claim_problem_ = last_failure_;
    return blocking && !blocking->name.empty() ? -2 : -1;
  }
  bound_slot_ = *slot;
  bound_name_ = name;
  bound_configuration_ = configuration;
  store_->BindSlot(bound_slot_);
  gone_slots_freed_ = std::chrono::steady_clock::now();  // the claim has just freed them
  return *slot;
}

int Client::ClaimProblem(char* buffer, int size) {
  std::lock_guard lock(mutex_);
  if (buffer != nullptr && size > 0) {
    const std::size_t kept = std::min(claim_problem_.size(), static_cast<std::size_t>(size - 1));
    claim_problem_.copy(buffer, kept);
    buffer[kept] = '\0';
  }
  return static_cast<int>(claim_problem_.size());
}

void Client::TerminateBoundSlot() {
  std::lock_guard lock(mutex_);
  if (bound_slot_ == kNoSlot) return;
  WithStore(false, [&](Store& store) {
    store.SetTerminate(bound_slot_);
    return true;
  });
}

bool Client::ReleaseDriverSlot() {
  std::lock_guard lock(mutex_);
  Flush(false);
  const bool stored = buffer_.empty();
  if (bound_slot_ < 0) return stored;
  ReturnUnaskedWriteRequests();
  const bool released = WithStore(false, [&](Store& store) {
    store.ReleaseSlot(bound_slot_, getpid());
    return true;
  });
  if (store_) store_->BindSlot(kNoSlot);
  bound_slot_ = kNoSlot;
  bound_name_.clear();
  bound_configuration_.clear();
  owned_statuses_.clear();
  taken_by_others_.clear();
  return stored && released;
}

}  // namespace vomrel
