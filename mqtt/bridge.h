// vomrel mqtt: the point database's changes published to an MQTT broker, and output values
// set from it.
//
// Out: every change of a point's value, status or texts that the change feed shows goes to
// PREFIX/points/N (retained, QoS 1) as the point's JSON of vomrel --json get; system
// messages to PREFIX/messages; a driver's device statistics to PREFIX/devices/SLOT/DEVICE.
// In: a number on PREFIX/set/N asks for a write as vomrel set does; the answer goes to
// PREFIX/set/N/result and to a change line.
// While the broker cannot be reached what would have been published waits in a disk
// buffer, and is published in order once it is back.
#ifndef MQTT_BRIDGE_H_
#define MQTT_BRIDGE_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/broker_link.h"
#include "mqtt/disk_buffer.h"
#include "mqtt/settings.h"
#include "vomrel/change_feed.h"
#include "vomrel/store.h"

namespace mqtt {

class Bridge {
 public:
  // `out` and `err` take the lines that say what the bridge does (never a password).
  Bridge(BridgeSettings settings, vomrel::Store& store, std::ostream& out, std::ostream& err);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs until `stop` holds; then publishes "offline" and closes the connection.
  void Run(const std::function<bool()>& stop);

 private:
  // Messages published straight from the feed, and the mark after them: kept until the
  // broker has acknowledged every one, so that a lost connection moves them to the disk
  // buffer and a restart reads the feed again from before them.
  struct Batch {
    vomrel::FeedMark mark;
    std::vector<Message> messages;  // an acknowledged one loses its topic
    std::size_t outstanding = 0;
  };

  void TryConnect();
  void LinkLost(const std::string& why);
  void TakeAcknowledgements();
  void Drain();
  void Forward(const std::vector<Message>& messages, const vomrel::FeedMark& mark);
  std::vector<Message> PointMessages(const vomrel::FeedChanges& changes);
  std::vector<Message> DeviceMessages();
  void HandleSet(const Arrived& arrived);
  bool Direct() const;

  BridgeSettings settings_;
  std::string password_;
  vomrel::Store& store_;
  std::ostream& out_;
  std::ostream& err_;
  MosquittoLibrary library_;
  DiskBuffer buffer_;
  vomrel::ChangeFeed feed_;
  std::unique_ptr<BrokerLink> link_;

  // Reconnection: when to try next and the pause after a failure, doubling up to the
  // settings' bound.
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds pause_{0};
  std::string last_failure_;
  bool ever_connected_ = false;
  std::chrono::steady_clock::time_point lost_at_{};

  std::deque<Batch> batches_;
  uint64_t first_batch_ = 0;  // the number of batches_.front()
  // Message id -> the batch's number and the message's place in it.
  std::unordered_map<int, std::pair<uint64_t, std::size_t>> batch_of_;
  // Buffered messages published and not yet acknowledged, by message id, and the newest
  // sent.
  std::unordered_map<int, int64_t> drained_;
  int64_t drained_up_to_ = 0;
  int64_t buffered_ = 0;  // messages in the disk buffer

  // What was last published of each point, to tell a change from a rewrite of the same.
  struct PublishedPoint {
    double value;
    int status;
    int owner;
    std::string text, descriptor, tag, units;
    bool operator==(const PublishedPoint&) const = default;
  };
  std::unordered_map<int, PublishedPoint> published_points_;
  std::optional<vomrel::FeedMark> unsaved_mark_;
  std::chrono::steady_clock::time_point mark_saved_{};
  struct DeviceState {
    std::string health;  // what goes out at once when it changes
    std::string counters;
    std::chrono::steady_clock::time_point sent{};
  };
  std::map<std::string, DeviceState> devices_;
  std::chrono::steady_clock::time_point devices_read_{};
};

}  // namespace mqtt

#endif  // MQTT_BRIDGE_H_
