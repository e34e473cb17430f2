/*
 * Runs EventHub: the thread started by the constructor reads the change feed and appends each
 * changed point, as server-sent event text, to the queue of every registered stream, while each
 * stream's reader waits in Next on the shared condition variable. mutex_ guards streams_ and every
 * stream's queue_ and ended_. stopping_ ends the thread, the waits and new opens. Every Stream
 * must be destroyed before its hub, since its destructor locks the hub's mutex.
 */
#include "web/events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vomrel/change_feed.h"
#include "vomrel/store.h"
#include "web/plant_json.h"

namespace web {

namespace {

// Events a stream may hold unsent: a whole scan of a large plant, not an endless backlog.
constexpr size_t kMostQueued = 20000;

std::string Event(const char* name, const nlohmann::json& data) {
  return std::string("event: ") + name + "\ndata: " + Dump(data) + "\n\n";
}

}  // namespace

EventHub::EventHub(std::string database, std::chrono::milliseconds time_limit, size_t most_streams)
    : database_(std::move(database)), time_limit_(time_limit), most_streams_(most_streams) {
  thread_ = std::thread([this] { Follow(); });
}

void EventHub::Stop() {
  {
    // Setting the flag under the mutex keeps a waiter from checking it just before it is set and
    // then sleeping through the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

EventHub::~EventHub() {
  Stop();
  thread_.join();
}

std::shared_ptr<EventHub::Stream> EventHub::Open() {
  std::lock_guard lock(mutex_);
  if (streams_.size() >= most_streams_ || stopping_) return nullptr;
  std::shared_ptr<Stream> stream(new Stream(*this));
  streams_.push_back(stream.get());
  return stream;
}

EventHub::Stream::~Stream() {
  std::lock_guard lock(hub_.mutex_);
  std::erase(hub_.streams_, this);
}

std::optional<std::string> EventHub::Stream::Next(std::chrono::milliseconds most) {
  std::unique_lock lock(hub_.mutex_);
  hub_.wake_.wait_for(lock, most, [&] { return !queue_.empty() || ended_ || hub_.stopping_; });
  // An ended stream returns nullopt even with events still queued, so its backlog is dropped.
  if (ended_ || hub_.stopping_) return std::nullopt;
  if (queue_.empty()) return std::string(": still here\n\n");
  std::string text;
  // Batches queued events until the text reaches 64 KiB, and the last one may pass it: two
  // 40000-byte events give one 80000-byte piece.
  while (!queue_.empty() && text.size() < 65536) {
    text += queue_.front();
    queue_.pop_front();
  }
  return text;
}

void EventHub::Publish(const std::vector<std::string>& events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (Stream* stream : streams_) {
      // All or nothing per stream: with 19990 queued and 20 new events, 20010 exceeds 20000, so
      // none are added and the stream is ended.
      if (stream->queue_.size() + events.size() > kMostQueued) {
        stream->ended_ = true;
        continue;
      }
      stream->queue_.insert(stream->queue_.end(), events.begin(), events.end());
    }
  }
  wake_.notify_all();
}

void EventHub::Sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, time, [&] { return stopping_.load(); });
}

void EventHub::Follow() {
  std::unique_ptr<vomrel::Store> store;
  std::optional<vomrel::ChangeFeed> feed;
  std::optional<vomrel::FeedMark> mark;
  // Starts true so the first open announces nothing; only a change of state publishes a database
  // event, once per outage and once on recovery.
  bool available = true;
  while (!stopping_) {
    try {
      if (!store) {
        store = vomrel::OpenStoreForReading(database_, time_limit_);
        // After an outage the feed goes on from its mark: what changed meanwhile is sent.
        if (!mark) mark = store->ReadMark();
        feed.emplace(*store, *mark);
        feed->StopWhen([this] { return stopping_.load(); });
        if (!available) Publish({Event("database", {{"available", true}})});
        available = true;
      }
      if (feed->Wait(std::chrono::seconds(1))) {
        const vomrel::FeedChanges changes = feed->Next();
        // Keeping the mark past each batch lets a store opened after an outage resume right after
        // what was already sent.
        mark = feed->mark();
        std::vector<std::string> events;
        events.reserve(changes.points.size());
        for (const vomrel::PointState& point : changes.points) {
          events.push_back("data: " + Dump(PointJson(point)) + "\n\n");
        }
        Publish(events);
      }
    } catch (const vomrel::StoreError& error) {
      feed.reset();
      store.reset();
      if (available) {
        Publish({Event("database", {{"available", false}, {"error", error.what()}})});
      }
      available = false;
      Sleep(std::chrono::seconds(1));
    }
  }
}

}  // namespace web
