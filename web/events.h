// The live stream of the web view: one thread follows the point database's change feed and
// hands each changed point, as its JSON, to every open stream. A stream that falls too far
// behind is ended (its browser connects again and reads the page afresh) rather than let
// its backlog grow. While the database cannot be used the streams are told so, and the feed
// goes on from where it was once it is back.
#ifndef WEB_EVENTS_H_
#define WEB_EVENTS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace web {

class EventHub {
 public:
  // Follows `database` from what is committed now on; `most_streams` open at once.
  EventHub(std::string database, std::chrono::milliseconds time_limit, size_t most_streams);
  // Ends every stream and the following; what an HTTP server must see before it waits for its
  // connections to end.
  void Stop();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  class Stream;
  // A new stream, or nullptr when `most_streams` are open.
  std::shared_ptr<Stream> Open();

  class Stream {
   public:
    // The next event as server-sent event text, waiting at most `most`: a comment line when
    // nothing came (which also finds a connection the browser closed), nullopt once the
    // stream is over (the hub stops, or the stream fell behind).
    std::optional<std::string> Next(std::chrono::milliseconds most);
    ~Stream();

   private:
    friend class EventHub;
    explicit Stream(EventHub& hub) : hub_(hub) {}
    EventHub& hub_;
    std::deque<std::string> queue_;
    bool ended_ = false;
  };

 private:
  void Follow();
  void Publish(const std::vector<std::string>& events);
  void Sleep(std::chrono::milliseconds time);

  const std::string database_;
  const std::chrono::milliseconds time_limit_;
  const size_t most_streams_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Stream*> streams_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace web

#endif  // WEB_EVENTS_H_
