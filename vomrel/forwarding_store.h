// A store that hands every call to another: the base of a store that wraps one to add
// something of its own around some calls (a publisher of what a commit changed, a store
// that fails on purpose in a test), overriding only those.
#ifndef VOMREL_FORWARDING_STORE_H_
#define VOMREL_FORWARDING_STORE_H_

#include <memory>
#include <utility>

#include "vomrel/store.h"

namespace vomrel {

// Each override passes its arguments unchanged to inner_ and returns the result as is. None of
// them catches anything, so a FencedError or other exception from the wrapped store reaches the
// caller just as it would without the wrapper. A subclass overrides only the calls it adds work
// around and reaches the wrapped store through inner().
class ForwardingStore : public Store {
 public:
  // The wrapper takes sole ownership of the inner store. Every call dereferences inner_ without a
  // check, so it must not be null.
  explicit ForwardingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  void BindSlot(int slot) override { inner_->BindSlot(slot); }
  std::optional<PointState> FindPoint(int point) override { return inner_->FindPoint(point); }
  std::vector<PointState> ListPoints(int from, int to) override {
    return inner_->ListPoints(from, to);
  }
  using Store::CommitPointWrites;
  std::vector<int> CommitPointWrites(const ScanBuffer& writes, bool end_of_scan) override {
    return inner_->CommitPointWrites(writes, end_of_scan);
  }
  void SetOutputValue(int point, double value) override { inner_->SetOutputValue(point, value); }
  void SetPointText(int point, PointTextField field, const std::string& text) override {
    inner_->SetPointText(point, field, text);
  }
  void SetAlarm(int point, int flags) override { inner_->SetAlarm(point, flags); }
  std::vector<int> TakeWriteRequests() override { return inner_->TakeWriteRequests(); }
  void ReturnWriteRequests(const std::vector<int>& points) override {
    inner_->ReturnWriteRequests(points);
  }
  void RecordWriteResult(int point, bool delivered) override {
    inner_->RecordWriteResult(point, delivered);
  }
  int EventQueueHead() override { return inner_->EventQueueHead(); }
  EventRecord ReadEvent(int position) override { return inner_->ReadEvent(position); }
  int64_t ScanCount() override { return inner_->ScanCount(); }
  int SchemaVersion() override { return inner_->SchemaVersion(); }
  void AppendLine(LogKind kind, const std::string& origin, const std::string& text) override {
    inner_->AppendLine(kind, origin, text);
  }
  std::vector<LogLine> ReadLines(LogKind kind, int64_t after_id) override {
    return inner_->ReadLines(kind, after_id);
  }
  int64_t LastLineId(LogKind kind) override { return inner_->LastLineId(kind); }
  void PublishDevices(const std::vector<DeviceRecord>& devices) override {
    inner_->PublishDevices(devices);
  }
  std::vector<DeviceRecord> ListDevices() override { return inner_->ListDevices(); }
  using Store::ClaimSlot;
  std::optional<int> ClaimSlot(const std::string& name, const std::string& configuration, int pid,
                               const SlotInTheWay& in_the_way, DriverSlot* blocking) override {
    return inner_->ClaimSlot(name, configuration, pid, in_the_way, blocking);
  }
  void ReleaseSlot(int slot, int pid) override { inner_->ReleaseSlot(slot, pid); }
  void FreeGoneSlots(const std::string& origin) override { inner_->FreeGoneSlots(origin); }
  std::vector<DriverSlot> ListSlots() override { return inner_->ListSlots(); }
  std::vector<DriverSlot> ListEveryHostsSlots() override { return inner_->ListEveryHostsSlots(); }
  void RenewLease() override { inner_->RenewLease(); }
  void SetTerminate(int slot) override { inner_->SetTerminate(slot); }
  DatabaseContents Export() override { return inner_->Export(); }
  void Import(const DatabaseContents& contents, bool replace) override {
    inner_->Import(contents, replace);
  }
  bool WaitForChange(Change what, int timeout_ms) override {
    return inner_->WaitForChange(what, timeout_ms);
  }
  FeedMark ReadMark() override { return inner_->ReadMark(); }
  FeedChanges ReadChanges(const FeedMark& since) override { return inner_->ReadChanges(since); }
  bool AwaitCommit(std::chrono::milliseconds most) override { return inner_->AwaitCommit(most); }

 protected:
  // Subclasses use this to call the wrapped store from their own overrides. The reference is valid
  // as long as this wrapper lives.
  Store& inner() { return *inner_; }

 private:
  std::unique_ptr<Store> inner_;
};

}  // namespace vomrel

#endif  // VOMREL_FORWARDING_STORE_H_
