#include "vomrel/client.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "vomrel/same_configuration.h"

namespace vomrel {
namespace {

// Copies text into a caller's buffer of `size` bytes: at most size - 1 bytes and a zero.
void CopyCut(const std::string& text, char* buffer, size_t size) {
  size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The file at `path` as the file system names it; none when it is missing.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::make_pair(status.st_dev, status.st_ino);
}

// The writes a client keeps while the database does not answer: an hour of a driver that
// posts a message a second, and a bounded memory for one that posts in a loop.
constexpr std::size_t kKeptWritesLimit = 4096;

void SleepMilliseconds(int ms) {
  timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

}  // namespace

Client::Client(std::string database_path) : database_path_(std::move(database_path)) {}

Client::Client(std::string database_path, std::string refusal)
    : database_path_(std::move(database_path)), refusal_(std::move(refusal)) {}

Client::~Client() {
  std::lock_guard lock(mutex_);
  if (!buffer_.empty()) Flush(false);
  if (Store* store = kept_writes_.empty() ? nullptr : OpenedStore()) RunKeptWrites(*store);
  if (!buffer_.empty() || !kept_writes_.empty()) {
    // No path: a server's URI may hold a password.
    std::fprintf(stderr,
                 "vomrel: %zu point writes and %zu write results, messages and change lines "
                 "are lost: the point database did not take them before the process ended\n",
                 buffer_.size(), kept_writes_.size());
  }
}

void Client::Report(Problem problem, const std::string& message) {
  if (problem == kOpen || problem == kStorage) last_failure_ = message;
  if (reported_.test(problem)) return;
  reported_.set(problem);
  std::fprintf(stderr, "vomrel: %s\n", message.c_str());
}

bool Client::CheckPoint(int point) {
  if (point > 0) return true;
  Report(kBadPoint, "point " + std::to_string(point) + " ignored: points are positive numbers");
  return false;
}

bool Client::CheckSlot(int slot) {
  if (slot >= 0 && slot < kDriverSlotCount) return true;
  Report(kBadSlot, "driver slot " + std::to_string(slot) + " ignored: slots are 0 to " +
                       std::to_string(kDriverSlotCount - 1));
  return false;
}

Store* Client::OpenedStore() {
  if (!refusal_.empty()) {
    Report(kOpen, refusal_);
    return nullptr;
  }
  if (store_) CheckFileStillThere();
  if (!store_) {
    try {
      store_ = OpenStore(database_path_);
      store_->BindSlot(bound_slot_);
      file_identity_ = FileIdentity(database_path_);
      file_checked_ = std::chrono::steady_clock::now();
    } catch (const std::exception& error) {
      Report(kOpen, error.what());
    }
  }
  return store_.get();
}

// A database file removed or replaced under the process would take its writes to a file
// nobody reads. Looked at once a second at most: the process says so and opens the file
// that now has the name, taking its driver slot and its points' ownership there again. A
// database on a server has no file.
void Client::CheckFileStillThere() {
  if (IsServerDatabase(database_path_)) return;
  auto now = std::chrono::steady_clock::now();
  if (now - file_checked_ < std::chrono::seconds(1)) return;
  file_checked_ = now;
  if (FileIdentity(database_path_) == file_identity_) return;
  std::fprintf(stderr,
               "vomrel: the point database %s was removed or replaced while this process "
               "used it; using the file of that name from now on\n",
               database_path_.c_str());
  store_.reset();
  try {
    store_ = OpenStore(database_path_);
    file_identity_ = FileIdentity(database_path_);
  } catch (const std::exception& error) {
    Report(kOpen, error.what());
    return;
  }
  ClaimAgain(
      "Point database: the file was removed or replaced while this driver ran; its points "
      "are claimed again in this file");
}

void Client::StoreOrKeep(std::function<void(Store&)> write, bool of_claim) {
  if (kept_writes_.empty()) {
    Store* store = OpenedStore();
    if (store) {
      try {
        write(*store);
        return;
      } catch (const FencedError& error) {
        Fenced(error);
        return;
      } catch (const std::exception& error) {
        Report(kStorage, error.what());
      }
    }
  }
  if (kept_writes_.size() == kKeptWritesLimit) {
    kept_writes_.pop_front();
    ++kept_writes_dropped_;
  }
  kept_writes_.push_back({std::move(write), of_claim});
}

// Called after each commit that succeeded, so that a write that fails three times running
// then is taken to fail for good: it is let go rather than holding up those behind it.
void Client::RunKeptWrites(Store& store) {
  constexpr int kTries = 3;
  while (!kept_writes_.empty()) {
    try {
      kept_writes_.front().write(store);
    } catch (const FencedError&) {
      // The claim it was made under is over; the next commit finds the same and says so.
    } catch (const std::exception& error) {
      Report(kStorage, error.what());
      if (++kept_write_failures_ < kTries) return;
    }
    kept_write_failures_ = 0;
    kept_writes_.pop_front();
  }
  if (kept_writes_dropped_ > 0) {
    std::fprintf(stderr,
                 "vomrel: %zu write results, messages and change lines were let go while the "
                 "point database did not answer, beyond the %zu kept\n",
                 kept_writes_dropped_, kKeptWritesLimit);
    kept_writes_dropped_ = 0;
  }
}

// A failed commit keeps the writes buffered; the next flush point tries them again.
void Client::Flush(bool end_of_scan) {
  if (buffer_.empty() && !end_of_scan) return;
  Store* store = OpenedStore();  // may buffer the claims again when the file was replaced
  bool committed = false;
  std::vector<int> lost_claims;
  if (store && claims_buffered_) {
    // A point claimed because it read as no one's, its driver being gone, is the claimer's
    // only once that driver's slot is freed; else the commit would take it for a conflict.
    try {
      store->FreeGoneSlots(Origin());
    } catch (const std::exception& error) {
      Report(kStorage, error.what());
    }
  }
  if (store) {
    try {
      lost_claims = store->CommitPointWrites(buffer_, end_of_scan);
      committed = true;
      claims_buffered_ = false;
    } catch (const FencedError& error) {
      Fenced(error);
      return;
    } catch (const std::exception& error) {
      if (failed_commits_++ == 0) {
        std::fprintf(stderr,
                     "vomrel: %s; %zu point writes are kept and tried again at every flush, "
                     "and the stored points keep their older time\n",
                     error.what(), buffer_.size());
      }
    }
  }
  if (committed && failed_commits_ > 0) {
    std::string text = "Point database: " + std::to_string(failed_commits_) +
                       " commits of point writes failed; the kept writes are stored now";
    std::fprintf(stderr, "vomrel: %s\n", text.c_str());
    failed_commits_ = 0;
    try {
      store->AppendLine(LogKind::kSystemMessage, Origin(), text);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vomrel: %s\n", error.what());
    }
  }
  // Another driver claimed these points between this one's look and its commit.
  for (int point : lost_claims) owned_statuses_.erase(point);
  PostConflicts(lost_claims);
  if (committed) {
    buffer_.Clear();
    RunKeptWrites(*store);
  }
}

std::string Client::Origin() const {
  if (bound_slot_ >= 0) return bound_name_ + " slot " + std::to_string(bound_slot_);
  return program_invocation_short_name;
}

int Client::InitDriverClient() {
  std::lock_guard lock(mutex_);
  return OpenedStore() ? 0 : -1;
}

void Client::WritePointValue(int point, float value) {
  std::lock_guard lock(mutex_);
  BufferValue(point, value);
}

void Client::WritePointValues(int first_point, std::span<const float> values) {
  std::lock_guard lock(mutex_);
  if (first_point > 0) buffer_.WillWriteValues(first_point, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    BufferValue(first_point + static_cast<int>(i), values[i]);
  }
}

void Client::BufferValue(int point, float value) {
  if (!CheckPoint(point) || taken_by_others_.contains(point)) return;
  if (std::isnan(value)) {
    // SQLite stores a NaN as NULL; a point's value is always a number.
    Report(kBadValue, "value NaN for point " + std::to_string(point) + " ignored");
    return;
  }
  buffer_.WriteValue(point, value);
}

double Client::ReadPointValue(int point) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point)) return 0.0;
  if (const auto write = buffer_.Find(point); write && write->value) return *write->value;
  return WithStore(0.0, [&](Store& store) { return store.ReadPoint(point).value; });
}

void Client::WritePointText(int point, const char* text) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point) || taken_by_others_.contains(point)) return;
  if (!text) {
    Report(kBadText, "missing text for point " + std::to_string(point) + " ignored");
    return;
  }
  PointWrite& write = buffer_.At(point);
  write.text = buffer_.KeepText(text);
  MarkFresh(write);
}

void Client::GetPointText(int point, PointTextField field, char* buffer) {
  std::lock_guard lock(mutex_);
  if (!buffer) return;
  buffer[0] = '\0';
  if (!CheckPoint(point)) return;
  PointState state = WithStore(PointState{}, [&](Store& store) { return store.ReadPoint(point); });
  const std::string& text = field == PointTextField::kDescriptor ? state.descriptor
                            : field == PointTextField::kTag      ? state.tag
                                                                 : state.units;
  CopyCut(text, buffer, kPointTextBufferSize);
}

void Client::SetPointStatus(int point, int status) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point) || taken_by_others_.contains(point)) return;
  PointWrite& write = buffer_.At(point);
  write.status = status;
  if (bound_slot_ != kNoSlot && (status & kPointStatusOwned) != 0) {
    // A driver claims a point by setting the owned bit right after reading it without.
    write.claim = write.claim || (last_status_read_.first == point &&
                                  (last_status_read_.second & kPointStatusOwned) == 0);
    if (write.claim) {
      owned_statuses_[point] = status;
      claims_buffered_ = true;
    }
  }
}

int Client::GetPointStatus(int point) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point)) return 0;
  const std::optional<PointWrite> write = buffer_.Find(point);
  int status = 0;
  if (write && write->status) {
    status = *write->status;
  } else {
    status = WithStore(0, [&](Store& store) { return store.ReadPoint(point).status; });
    if (write && write->fresh) status &= ~kPointStatusFailed;
  }
  last_status_read_ = {point, status};
  return status;
}

unsigned char Client::GetPointAlarmState(int point) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point)) return 0;
  return WithStore(static_cast<unsigned char>(0), [&](Store& store) {
    return static_cast<unsigned char>(store.ReadPoint(point).alarm);
  });
}

void Client::SignalEndOfScan() {
  std::lock_guard lock(mutex_);
  Flush(true);
  FreeGoneSlotsNowAndThen();
}

void Client::WaitMilliseconds(int ms) {
  {
    std::lock_guard lock(mutex_);
    Flush(false);
    FreeGoneSlotsNowAndThen();
  }
  // A long pause renews the bound slot's lease every second, so that the machines sharing
  // the database do not take the driver for dead.
  constexpr int kLeaseStepMs = 1000;
  while (ms > 0) {
    const int step = std::min(ms, kLeaseStepMs);
    SleepMilliseconds(step);
    ms -= step;
    if (ms <= 0) break;
    std::lock_guard lock(mutex_);
    if (bound_slot_ == kNoSlot) continue;
    WithStore(false, [](Store& store) {
      store.RenewLease();
      return true;
    });
    FreeGoneSlotsNowAndThen();
  }
}

int Client::FirstWriteRequest() {
  std::lock_guard lock(mutex_);
  ReturnUnaskedWriteRequests();
  write_requests_ =
      WithStore(std::vector<int>{}, [](Store& store) { return store.TakeWriteRequests(); });
  write_requests_handed_ = write_requests_.empty() ? 0 : 1;
  return write_requests_.empty() ? 0 : write_requests_.front();
}

int Client::NextWriteRequest(int point) {
  std::lock_guard lock(mutex_);
  auto next = std::upper_bound(write_requests_.begin(), write_requests_.end(), point);
  if (next == write_requests_.end()) return 0;
  write_requests_handed_ = std::max(write_requests_handed_,
                                    static_cast<std::size_t>(next - write_requests_.begin()) + 1);
  return *next;
}

void Client::ReturnUnaskedWriteRequests() {
  if (write_requests_handed_ < write_requests_.size()) {
    const std::vector<int> unasked(
        write_requests_.begin() + static_cast<std::ptrdiff_t>(write_requests_handed_),
        write_requests_.end());
    WithStore(false, [&](Store& store) {
      store.ReturnWriteRequests(unasked);
      return true;
    });
  }
  write_requests_.clear();
  write_requests_handed_ = 0;
}

void Client::ReportWriteResult(int point, int delivered) {
  std::lock_guard lock(mutex_);
  if (!CheckPoint(point)) return;
  Flush(false);
  StoreOrKeep([point, delivered](Store& store) { store.RecordWriteResult(point, delivered != 0); },
              true);
}

void Client::PostSystemMessage(const char* text) {
  std::lock_guard lock(mutex_);
  if (!text) {
    Report(kBadText, "missing system message text ignored");
    return;
  }
  StoreOrKeep([origin = Origin(), line = std::string(text)](Store& store) {
    store.AppendLine(LogKind::kSystemMessage, origin, line);
  });
}

int Client::AcknowledgeAbort() {
  std::lock_guard lock(mutex_);
  StoreOrKeep([origin = Origin()](Store& store) {
    store.AppendLine(LogKind::kSystemMessage, origin, "Abort acknowledged");
  });
  return 0;
}

int Client::GetEventQueueHead() {
  std::lock_guard lock(mutex_);
  return WithStore(0, [](Store& store) { return store.EventQueueHead(); });
}

void Client::ReadEventQueueEntry(int position, void* record) {
  std::lock_guard lock(mutex_);
  if (!record) return;
  std::memset(record, 0, kEventRecordSize);
  if (position < 0 || position >= kEventQueueLength) {
    Report(kBadPosition, "event queue position " + std::to_string(position) +
                             " ignored: positions are 0 to " +
                             std::to_string(kEventQueueLength - 1));
    return;
  }
  EventRecord event =
      WithStore(EventRecord{}, [&](Store& store) { return store.ReadEvent(position); });
  std::memcpy(record, event.data(), event.size());
}

void Client::GetDriverSlot(int slot, char* name, char* configuration) {
  std::lock_guard lock(mutex_);
  if (name) name[0] = '\0';
  if (configuration) configuration[0] = '\0';
  if (!CheckSlot(slot)) return;
  DriverSlot found =
      WithStore(DriverSlot{}, [&](Store& store) { return store.ListSlots().at(slot); });
  if (name) CopyCut(found.name, name, kDriverSlotBufferSize);
  if (configuration) CopyCut(found.configuration, configuration, kDriverSlotBufferSize);
}

int Client::GetDatabaseFile(char* buffer, int size) {
  const std::string file = IsServerDatabase(database_path_) ? std::string() : database_path_;
  if (buffer && size > 0 && file.size() < static_cast<size_t>(size)) {
    std::memcpy(buffer, file.c_str(), file.size() + 1);
  }
  return static_cast<int>(file.size());
}

void Client::LogChangeMessage(const char* text) {
  std::lock_guard lock(mutex_);
  if (!text) {
    Report(kBadText, "missing change line ignored");
    return;
  }
  StoreOrKeep([origin = Origin(), line = CutUtf8(text, kChangeLineMaxLength)](Store& store) {
    store.AppendLine(LogKind::kChange, origin, line);
  });
}

void Client::PublishDeviceStatistics(const DeviceStatistics* devices, int count) {
  std::lock_guard lock(mutex_);
  if (bound_slot_ == kNoSlot || !devices || count <= 0) return;
  std::vector<DeviceRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (const DeviceStatistics& d : std::span(devices, static_cast<std::size_t>(count))) {
    if (!d.device) {
      Report(kBadText, "device statistics without a device name ignored");
      continue;
    }
    auto time = [](long long ms) { return ms > 0 ? std::optional<int64_t>(ms) : std::nullopt; };
    records.push_back({.device = d.device,
                       .unit = d.unit,
                       .requests = d.requests,
                       .good = d.good,
                       .timeouts = d.timeouts,
                       .exceptions = d.exceptions,
                       .errors = d.errors,
                       .last_error = d.last_error ? d.last_error : "",
                       .last_error_time = time(d.last_error_time),
                       .last_good_time = time(d.last_good_time),
                       .rtt_ms_last = d.rtt_ms_last,
                       .rtt_ms_mean = d.rtt_ms_mean,
                       .rtt_ms_max = d.rtt_ms_max});
  }
  WithStore(false, [&](Store& store) {
    store.PublishDevices(records);
    return true;
  });
}

Client& ProcessClient() {
  // A refused settings file must not leave the process on the built-in database, where
  // it would read values nobody writes any more.
  static Client client = [] {
    try {
      return Client(DefaultDatabasePath(), "");
    } catch (const std::exception& error) {
      return Client("", error.what());
    }
  }();
  return client;
}

}  // namespace vomrel
