// The client library's state in one process: the point writes of the current scan, the
// taken write requests and the driver slot the process runs in. The C operations of
// dbclient/vomrel_client.h and vomrel/driver_host.h act on the process's one Client.
#ifndef VOMREL_CLIENT_H_
#define VOMREL_CLIENT_H_

#include <sys/types.h>

#include <bitset>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbclient/device_statistics.h"
#include "vomrel/scan_buffer.h"
#include "vomrel/store.h"

namespace vomrel {

class Client {
 public:
  // The database file is opened on first use, so a bad path costs only an error line.
  explicit Client(std::string database_path);
  // A client that cannot name its database (the settings file was refused): every
  // operation fails as an unusable database would, reporting `refusal`.
  Client(std::string database_path, std::string refusal);
  // Commits what is still buffered.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int InitDriverClient();
  void WritePointValue(int point, float value);
  // The values of consecutive points from first_point on, under one lock.
  void WritePointValues(int first_point, std::span<const float> values);
  double ReadPointValue(int point);
  void WritePointText(int point, const char* text);
  void GetPointText(int point, PointTextField field, char* buffer);
  void SetPointStatus(int point, int status);
  int GetPointStatus(int point);
  unsigned char GetPointAlarmState(int point);
  void SignalEndOfScan();
  void WaitMilliseconds(int ms);
  int FirstWriteRequest();
  int NextWriteRequest(int point);
  void ReportWriteResult(int point, int delivered);
  void PostSystemMessage(const char* text);
  int AcknowledgeAbort();
  int GetEventQueueHead();
  void ReadEventQueueEntry(int position, void* record);
  int TerminationRequested();
  void SetTerminateFlag(int slot);
  void GetDriverSlot(int slot, char* name, char* configuration);
  int GetDriverSlotProcess(int slot);
  int GetDatabaseFile(char* buffer, int size);
  void LogChangeMessage(const char* text);
  void PublishDeviceStatistics(const DeviceStatistics* devices, int count);

  // The driver host's part: claims a slot for this process and binds it, so that
  // TerminationRequested and message origins refer to it. Returns the slot, or -1.
  int ClaimDriverSlot(const char* name, const char* configuration);
  // The same, refused (-2) while a driver of the name runs on the same configuration file.
  int ClaimDriverSlotAlone(const char* name, const char* configuration, int* other_slot,
                           int* other_pid);
  // The database's failure that made the last claim return -1; empty when it found the
  // slots full. Copied as DriverSlotClaimProblem says.
  int ClaimProblem(char* buffer, int size);
  void TerminateBoundSlot();
  // False when the database did not take the buffered writes or the slot's release.
  bool ReleaseDriverSlot();
  // The bound slot's terminate flag, without committing the scan's buffered writes.
  int SlotTerminateRequested();

 private:
  enum Problem { kBadPoint, kBadSlot, kBadPosition, kBadValue, kBadText, kOpen, kStorage, kCount };

  void Report(Problem problem, const std::string& message);
  bool CheckPoint(int point);
  bool CheckSlot(int slot);
  // A point's new value into the scan's buffer; the caller holds the lock.
  void BufferValue(int point, float value);
  Store* OpenedStore();
  void CheckFileStillThere();
  void Fenced(const FencedError& error);
  void ClaimAgain(const std::string& why);
  // The line "Point N: ownership conflict" for each point, from the bound driver.
  void PostConflicts(const std::vector<int>& points);
  // Claims a slot for the process's driver unless `in_the_way` says a running one stands
  // in the way (-2, that one in `blocking`); -1 when none is free.
  int Claim(const char* name, const char* configuration, const SlotInTheWay& in_the_way,
            DriverSlot* blocking);
  // Runs an operation on the store; a failure is reported and `fallback` returned.
  template <typename Result, typename Operation>
  Result WithStore(Result fallback, Operation operation);
  // Runs a write the driver cannot repeat (its word on a write request, a message, a change
  // line) on the store, or keeps it for after the next commit that succeeds when the store
  // does not take it, or holds older ones still: they are stored in the order they came.
  // A write `of_claim` is the word of the claim the driver holds: should that claim be
  // superseded, it is dropped with the scan's other unstored writes.
  void StoreOrKeep(std::function<void(Store&)> write, bool of_claim = false);
  // Stores the kept writes in order up to the first that fails, which stays first.
  void RunKeptWrites(Store& store);
  void Flush(bool end_of_scan);
  std::string Origin() const;
  int BoundSlotTerminating();
  // Gives back to the store the write requests taken and not yet asked for.
  void ReturnUnaskedWriteRequests();
  // A running driver frees now and then the slots of drivers that are gone, so that their
  // points are marked failed in storage without waiting for another driver to start.
  void FreeGoneSlotsNowAndThen();

  std::mutex mutex_;
  std::string database_path_;
  std::string refusal_;
  std::unique_ptr<Store> store_;
  std::bitset<kCount> reported_;
  // The last failure of the database, reported or not, and the one that failed the last claim.
  std::string last_failure_;
  std::string claim_problem_;
  ScanBuffer buffer_;
  // The write requests taken for this scan, and how many of them the driver has asked for.
  std::vector<int> write_requests_;
  std::size_t write_requests_handed_ = 0;
  int bound_slot_ = kNoSlot;
  std::string bound_name_;
  std::string bound_configuration_;
  // The statuses with which this process's driver claimed points: made again when the
  // database file is replaced.
  std::unordered_map<int, int> owned_statuses_;
  // Points this process's driver held and found claimed by another driver when it claimed
  // them again, or all it held when it found no slot: no longer its, so its writes to them
  // are dropped.
  std::unordered_set<int> taken_by_others_;
  // The point and status that GetPointStatus returned last.
  std::pair<int, int> last_status_read_{0, 0};
  // The buffered writes claim points: the next commit frees the slots of gone drivers first.
  bool claims_buffered_ = false;
  std::chrono::steady_clock::time_point gone_slots_freed_{};
  std::optional<std::pair<dev_t, ino_t>> file_identity_;
  std::chrono::steady_clock::time_point file_checked_{};
  // Commits that failed since the last one that succeeded.
  int failed_commits_ = 0;
  // The writes StoreOrKeep keeps, oldest first, and how many it let go beyond its limit.
  struct KeptWrite {
    std::function<void(Store&)> write;
    bool of_claim = false;
  };
  std::deque<KeptWrite> kept_writes_;
  std::size_t kept_writes_dropped_ = 0;
  // How often the oldest kept write failed right after a commit that succeeded.
  int kept_write_failures_ = 0;
};

template <typename Result, typename Operation>
Result Client::WithStore(Result fallback, Operation operation) {
  Store* store = OpenedStore();
  if (!store) return fallback;
  try {
    return operation(*store);
  } catch (const FencedError& error) {
    Fenced(error);
    return fallback;
  } catch (const std::exception& error) {
    Report(kStorage, error.what());
    return fallback;
  }
}

// The process's one client, on the database ChooseDatabase names at its first use.
Client& ProcessClient();

}  // namespace vomrel

#endif  // VOMREL_CLIENT_H_
