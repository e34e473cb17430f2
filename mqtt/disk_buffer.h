// The bridge's store and forward: what could not be published while the broker was away,
// in an SQLite file of its own that a crash or SIGKILL leaves whole (every append is one
// synced transaction), published in order once the broker is back.
#ifndef MQTT_DISK_BUFFER_H_
#define MQTT_DISK_BUFFER_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "vomrel/store.h"

namespace mqtt {

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  // What the message is the newest word on (a point's topic); a later message of the same
  // key supersedes it. Empty: history only (a system message).
  std::string key;
};

struct BufferedMessage {
  int64_t seq = 0;  // rises with every message appended
  Message message;
};

class DiskBuffer {
 public:
  // Opens or creates `folder`/buffer.db. `history` bounds the superseded messages kept: the
  // oldest go first, the newest message of every key stays whatever the bound. Throws
  // std::runtime_error naming the file and the cause, or when another bridge holds it.
  DiskBuffer(const std::string& folder, int64_t history);
  ~DiskBuffer();
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  // Appends `messages` in order together with the feed mark they were read up to, in one
  // transaction.
  void Append(const std::vector<Message>& messages, const vomrel::FeedMark& mark);
  // The mark of everything either published or kept here (not synced to the disk).
  void SaveMark(const vomrel::FeedMark& mark);
  std::optional<vomrel::FeedMark> Mark();
  // Up to `count` messages after `after_seq`, oldest first.
  std::vector<BufferedMessage> After(int64_t after_seq, int count);
  // Removes published messages.
  void Remove(const std::vector<int64_t>& seqs);
  int64_t Size();
  // Superseded messages let go to keep within the bound since the buffer was opened.
  int64_t dropped() const { return dropped_; }
  const std::string& path() const { return path_; }

 private:
  void Execute(const char* sql);

  std::string path_;
  int64_t history_;
  int64_t dropped_ = 0;
  platform::UniqueFd lock_;
  sqlite3* db_ = nullptr;
};

}  // namespace mqtt

#endif  // MQTT_DISK_BUFFER_H_
