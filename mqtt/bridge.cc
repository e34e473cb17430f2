/*
 * Carries point-store changes to an MQTT broker and carries write requests back from it. Run loops
 * over these steps: connect with a doubling pause, handle arrived set messages and
 * acknowledgements, drain the disk buffer, and forward feed changes plus, about once a second,
 * device rows. Forward publishes directly only while the buffer is empty. Each feed step becomes a
 * Batch whose mark is saved once the broker has acknowledged all of it; otherwise messages go to
 * the disk buffer, which Drain replays. LinkLost moves unacknowledged direct messages into the
 * buffer, so the order is kept across an outage.
 */
#include "mqtt/bridge.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "vomrel/output_request.h"
#include "vomrel/point_json.h"

namespace mqtt {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Status bit 0x01: a driver uses the point.
constexpr int kInUseBit = 0x01;
// How long the bridge waits for the broker's answer to a connect.
constexpr milliseconds kAnswerWithin{5000};
// The first pause after a failed attempt to reach the broker; it doubles with each failure.
constexpr milliseconds kFirstPause{500};
// Buffered messages sent ahead of the broker's acknowledgements, and messages awaiting
// acknowledgement before the feed is read again: message ids are 16 bits, and every
// message unacknowledged is also held in memory.
constexpr std::size_t kDrainAhead = 2000;
constexpr std::size_t kMostUnacknowledged = 30000;
// How often the feed's mark is saved while everything is published at once.
constexpr milliseconds kMarkSaving{1000};
// How often the device rows are read.
constexpr milliseconds kDevicesLook{1000};

// Texts from devices need not be UTF-8; JSON replaces what is not.
std::string Dump(const json& value) {
  // -1 gives compact output with no indentation, and false keeps non-ASCII characters instead of
  // escaping them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A topic level made from a device's name: MQTT gives '/', '+' and '#' meanings of their own.
std::string TopicLevel(const std::string& text) {
  std::string level = text;
  std::replace_if(
      level.begin(), level.end(), [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
  // "a/b+c" becomes "a_b_c", and an empty name becomes "_" so the topic never gets an empty level.
  return level.empty() ? "_" : level;
}

// A payload as a log line may show it: short, and only printable ASCII.
std::string Shown(const std::string& payload) {
  std::string shown;
  // Control characters, and bytes above 0x7F where char is signed, show as '?'. A 50-byte payload
  // shows its first 40 characters followed by "...".
  for (char c : payload.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  return payload.size() > 40 ? shown + "..." : shown;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be the number: "12.5" gives 12.5, while "12.5V" and "V" give nothing.
  if (*end != '\0' || end == text.c_str()) return std::nullopt;
  return value;
}

}  // namespace

// The password file is read only here. feed_ starts from the mark saved with the buffer, or from a
// default FeedMark when none is saved.
Bridge::Bridge(BridgeSettings settings, vomrel::Store& store, std::ostream& out, std::ostream& err)
    : settings_(std::move(settings)),
      password_(settings_.password_file.empty() ? std::string()
                                                : ReadPasswordFile(settings_.password_file)),
      store_(store),
      out_(out),
      err_(err),
      buffer_(settings_.buffer, settings_.buffer_history),
      feed_(store, buffer_.Mark().value_or(vomrel::FeedMark{})) {
  // Messages left in the buffer by an earlier run are counted here, so Direct stays false until
  // they are drained.
  buffered_ = buffer_.Size();
  out_ << "vomrel mqtt: publishing to " << settings_.host << ":" << settings_.port << " as "
       << settings_.client_id << " under " << settings_.prefix << "/"
       << (settings_.ca_file.empty() ? "" : " over TLS")
       << (settings_.username.empty() ? "" : ", user " + settings_.username) << "; points "
       << (settings_.publish ? settings_.publish->text() : "in use by a driver") << ", writable "
       << (settings_.writable ? settings_.writable->text() : std::string("none")) << "; buffer "
       << buffer_.path() << " (messages waiting: " << buffered_ << ")" << std::endl;
}

Bridge::~Bridge() = default;

bool Bridge::Direct() const {
  // Publishing directly while buffered or drained messages are still pending would let new values
  // overtake older ones, so all of them must be gone.
  return link_ && buffered_ == 0 && drained_.empty();
}

void Bridge::Run(const std::function<bool()>& stop) {
  // The stop predicate also counts news on the link, so Wait can return for arrivals and
  // acknowledgements, not only for stop.
  feed_.StopWhen([&] { return stop() || (link_ && link_->HasNews()); });
  while (!stop()) {
    try {
      if (!link_ && steady_clock::now() >= next_attempt_) TryConnect();
      if (link_) {
        // A lost link is handled before anything else uses it, and its unacknowledged messages go
        // to the buffer.
        if (std::optional<std::string> why = link_->Lost()) LinkLost(*why);
      }
      if (link_) {
        for (const Arrived& arrived : link_->TakeArrived()) HandleSet(arrived);
        TakeAcknowledgements();
        Drain();
      }
      // Direct messages awaiting acknowledgement are held in memory. Once kMostUnacknowledged are
      // pending, the feed is not read until acknowledgements come in.
      if (batch_of_.size() >= kMostUnacknowledged) {
        // The broker is behind: the feed keeps what changes meanwhile.
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      if (feed_.Wait(milliseconds(200))) {
        const vomrel::FeedChanges changes = feed_.Next();
        Forward(PointMessages(changes), feed_.mark());
      }
      // Device rows are no part of the feed, and a driver need not count its scans: they
      // are read now and then.
      if (steady_clock::now() >= devices_read_ + kDevicesLook) {
        devices_read_ = steady_clock::now();
        if (std::vector<Message> devices = DeviceMessages(); !devices.empty()) {
          Forward(devices, feed_.mark());
        }
      }
    } catch (const vomrel::StoreError& error) {
      err_ << "vomrel mqtt: the point database: " << error.what() << "; trying again" << std::endl;
      std::this_thread::sleep_for(milliseconds(1000));
    }
  }
  if (link_) {
    // On stop, up to two seconds are allowed for outstanding acknowledgements, so fewer messages
    // are sent again after a restart.
    const auto until = steady_clock::now() + std::chrono::seconds(2);
    while ((!batches_.empty() || !drained_.empty()) && !link_->Lost() &&
           steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
      TakeAcknowledgements();
    }
    link_->Close();
    // Acknowledgements that arrived before the close are taken first, so LinkLost buffers only
    // what is still unconfirmed.
    TakeAcknowledgements();
    LinkLost("");
  }
  // Writes any mark that the once-a-second saving held back.
  if (unsaved_mark_) buffer_.SaveMark(*unsaved_mark_);
}

void Bridge::TryConnect() {
  const std::string broker = settings_.host + ":" + std::to_string(settings_.port);
  try {
    link_ = std::make_unique<BrokerLink>(settings_, password_, kAnswerWithin);
    link_->Subscribe(settings_.prefix + "/set/+");
  } catch (const std::runtime_error& error) {
    link_.reset();
    // pause_ is 0 after a success, so the clamp makes the first pause 500 ms. It then doubles up
    // to reconnect_max_s: with 10 s the pauses are 0.5, 1, 2, 4, 8, then 10 s.
    pause_ = std::clamp(pause_ * 2, kFirstPause, milliseconds(settings_.reconnect_max_s * 1000));
    next_attempt_ = steady_clock::now() + pause_;
    // A repeated failure is logged once, until its text changes or a connect succeeds.
    if (error.what() != last_failure_) {
      last_failure_ = error.what();
      err_ << "vomrel mqtt: cannot reach the broker at " << broker << ": " << last_failure_
           << "; trying again, at most every " << settings_.reconnect_max_s << " s"
           << (buffered_ > 0 ? " (messages buffered: " + std::to_string(buffered_) + ")" : "")
           << std::endl;
    }
    return;
  }
  pause_ = milliseconds(0);
  last_failure_.clear();
  if (!ever_connected_) {
    out_ << "vomrel mqtt: connected to the broker at " << broker << std::endl;
  } else {
    const double away = std::chrono::duration<double>(steady_clock::now() - lost_at_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", away);
    out_ << "vomrel mqtt: regained the broker at " << broker << " after " << seconds
         << " s; buffered messages to send: " << buffered_
         << (buffer_.dropped() > 0 ? " (" + std::to_string(buffer_.dropped()) +
                                         " older values let go beyond the bound)"
                                   : "")
         << std::endl;
  }
  ever_connected_ = true;
  // Drain restarts from the start of the buffer. Rows drained but never acknowledged are still
  // there and are sent again.
  drained_up_to_ = 0;
}

void Bridge::LinkLost(const std::string& why) {
  // What the broker has not acknowledged goes to the disk buffer, ahead of anything later.
  std::vector<Message> unacknowledged;
  for (Batch& batch : batches_) {
    for (Message& message : batch.messages) {
      // TakeAcknowledgements clears an acknowledged message's topic, so only unacknowledged
      // messages are kept.
      if (!message.topic.empty()) unacknowledged.push_back(std::move(message));
    }
  }
  if (!batches_.empty()) {
    buffer_.Append(unacknowledged, batches_.back().mark);
    buffered_ = buffer_.Size();
  }
  // first_batch_ moves past the dropped batches, so batch numbers are never reused.
  first_batch_ += batches_.size();
  batches_.clear();
  batch_of_.clear();
  drained_.clear();
  drained_up_to_ = 0;
  link_.reset();
  // An empty reason means Run is shutting down: nothing is logged and no reconnect is scheduled.
  if (why.empty()) return;
  lost_at_ = steady_clock::now();
  next_attempt_ = lost_at_ + kFirstPause;
  pause_ = milliseconds(0);
  err_ << "vomrel mqtt: lost the broker at " << settings_.host << ":" << settings_.port << ": "
       << why << "; keeping changes in " << buffer_.path() << std::endl;
}

void Bridge::TakeAcknowledgements() {
  std::vector<int64_t> sent;
  for (int mid : link_->TakeAcknowledged()) {
    // A message id belongs either to a drained buffer row, which is then removed from the buffer,
    // or to a direct message, found by batch number and index.
    if (auto drained = drained_.find(mid); drained != drained_.end()) {
      sent.push_back(drained->second);
      drained_.erase(drained);
    } else if (auto of = batch_of_.find(mid); of != batch_of_.end()) {
      // Batch numbers count from first_batch_: with first_batch_ 7, batch 9 is batches_[2].
      Batch& batch = batches_.at(of->second.first - first_batch_);
      batch.messages.at(of->second.second).topic.clear();
      --batch.outstanding;
      batch_of_.erase(of);
    }
  }
  if (!sent.empty()) {
    buffer_.Remove(sent);
    buffered_ = buffer_.Size();
    if (buffered_ == 0 && drained_.empty()) {
      out_ << "vomrel mqtt: every buffered message is published" << std::endl;
    }
  }
  std::optional<vomrel::FeedMark> done;
  // Marks advance only from the front. A later batch that is fully acknowledged waits for every
  // earlier one, so the saved mark never skips unpublished changes. A batch with no messages
  // counts as done at once.
  while (!batches_.empty() && batches_.front().outstanding == 0) {
    done = batches_.front().mark;
    batches_.pop_front();
    ++first_batch_;
  }
  // The mark is saved now and then: a restart from an older one publishes some values again,
  // and a synced write per scan would cost the drivers' commits on the same disk.
  if (done) {
    unsaved_mark_ = *done;
    // At most one save per kMarkSaving. A mark held back is saved on a later acknowledgement or at
    // the end of Run.
    if (steady_clock::now() >= mark_saved_ + kMarkSaving) {
      buffer_.SaveMark(*unsaved_mark_);
      unsaved_mark_.reset();
      mark_saved_ = steady_clock::now();
    }
  }
}

void Bridge::Drain() {
  // At most kDrainAhead buffered messages are in flight. Rows are read 500 at a time, starting
  // after the last one sent.
  while (buffered_ > 0 && drained_.size() < kDrainAhead) {
    const std::vector<BufferedMessage> next = buffer_.After(drained_up_to_, 500);
    if (next.empty()) return;
    for (const BufferedMessage& row : next) {
      const std::optional<int> mid =
          link_->Publish(row.message.topic, row.message.payload, row.message.retained);
      // No message id means the link cannot publish; the loss is handled on Run's next pass.
      if (!mid) return;
      drained_[*mid] = row.seq;
      drained_up_to_ = row.seq;
    }
  }
}

void Bridge::Forward(const std::vector<Message>& messages, const vomrel::FeedMark& mark) {
  if (!Direct()) {
    // Not direct: the messages join the disk buffer behind what is already there.
    buffer_.Append(messages, mark);
    buffered_ = buffer_.Size();
    return;
  }
  Batch batch{.mark = mark, .messages = messages, .outstanding = 0};
  // This is the number the batch will have once it is pushed onto batches_.
  const uint64_t number = first_batch_ + batches_.size();
  for (std::size_t i = 0; i < batch.messages.size(); ++i) {
    const Message& message = batch.messages[i];
    const std::optional<int> mid = link_->Publish(message.topic, message.payload, message.retained);
    if (!mid) break;  // the link is lost: the rest goes to the disk buffer with it
    ++batch.outstanding;
    batch_of_[*mid] = {number, i};
  }
  // The batch is kept even if publishing stopped early, so LinkLost finds its unpublished
  // messages, whose topics are still set.
  batches_.push_back(std::move(batch));
}

std::vector<Message> Bridge::PointMessages(const vomrel::FeedChanges& changes) {
  std::vector<Message> messages;
  for (const vomrel::PointState& point : changes.points) {
    const bool chosen = settings_.publish ? settings_.publish->Contains(point.point)
                                          : (point.status & kInUseBit) != 0;
    if (!chosen) continue;
    // What a change is: the value, status, owner or a text. A row written again with the
    // same (a write request taken) is no change.
    PublishedPoint seen{point.value,      point.status, point.owner, point.text,
                        point.descriptor, point.tag,    point.units};
    auto [published, first] = published_points_.try_emplace(point.point, seen);
    // published_points_ keeps the last published state of each point, so a point seen for the
    // first time is always published.
    if (!first && published->second == seen) continue;
    published->second = std::move(seen);
    const std::string topic = settings_.prefix + "/points/" + std::to_string(point.point);
    // Point messages are retained, so a new subscriber gets the latest value at once.
    messages.push_back(
        {.topic = topic, .payload = vomrel::PointJsonText(point), .retained = true, .key = topic});
  }
  for (const vomrel::LogLine& line : changes.messages) {
    messages.push_back({.topic = settings_.prefix + "/messages",
                        .payload = Dump(vomrel::LineJson(line)),
                        .retained = false,
                        .key = {}});
  }
  return messages;
}

std::vector<Message> Bridge::DeviceMessages() {
  std::map<std::string, json> rows;
  for (const vomrel::DeviceRecord& device : store_.ListDevices()) {
    std::string topic = settings_.prefix + "/devices/";
    if (!device.host.empty()) topic += TopicLevel(device.host) + "/";
    topic += std::to_string(device.slot) + "/" + TopicLevel(device.device);
    // Several devices can map to one topic, and their rows collect into one JSON array.
    rows[topic].push_back(vomrel::DeviceJson(device));
  }
  std::vector<Message> messages;
  const auto now = steady_clock::now();
  for (auto& [topic, units] : rows) {
    // health is the rows with their counters removed, so traffic counts alone never count as a
    // health change.
    json health = units;
    for (json& unit : health) {
      for (const char* counter :
           {"requests", "good", "last_good_time", "rtt_ms_last", "rtt_ms_mean", "rtt_ms_max"}) {
        unit.erase(counter);
      }
    }
    DeviceState& state = devices_[topic];
    const std::string counters = Dump(units);
    const std::string health_text = Dump(health);
    const bool due = now - state.sent >= std::chrono::seconds(settings_.devices_every_s);
    // A health change publishes at once. Changed counters alone wait until devices_every_s has
    // passed: with 60 s, counters that change every second go out once a minute. A new topic has
    // empty stored health, so it is published.
    if (health_text == state.health && (counters == state.counters || !due)) continue;
    state.health = health_text;
    state.counters = counters;
    state.sent = now;
    messages.push_back({.topic = topic, .payload = counters, .retained = true, .key = topic});
  }
  return messages;
}

void Bridge::HandleSet(const Arrived& arrived) {
  // The subscription is prefix/set/+, so the point number follows the prefix and the five
  // characters "/set/".
  const std::string point_text = arrived.topic.substr(settings_.prefix.size() + 5);
  const std::string from =
      "MQTT set" + (arrived.client.empty() ? std::string() : " from client " + arrived.client);
  const std::string payload = Trimmed(arrived.payload);
  json result = {{"point", nullptr},
                 {"value", nullptr},
                 {"accepted", false},
                 {"text", ""},
                 {"client", arrived.client.empty() ? json(nullptr) : json(arrived.client)}};
  std::string text;
  char* end = nullptr;
  errno = 0;
  const long point = std::strtol(point_text.c_str(), &end, 10);
  const std::optional<double> value = ParseNumber(payload);
  // Only plain digits from 1 to INT_MAX name a point: "+5" and "5x" are refused, while "007" names
  // 7.
  if (point_text.empty() || *end != '\0' || errno != 0 || point < 1 || point > INT_MAX ||
      point_text.find_first_not_of("0123456789") != std::string::npos) {
    text = "\"" + Shown(point_text) + "\" is not a point number; nothing set";
  } else if (result["point"] = point; !value) {
    text = "point " + point_text + ": \"" + Shown(payload) + "\" is not a number; nothing set";
  } else if (result["value"] = *value;
             !settings_.writable || !settings_.writable->Contains(static_cast<int>(point))) {
    text = "point " + point_text + " is not writable over MQTT (writable: " +
           (settings_.writable ? settings_.writable->text() : std::string("none")) +
           "); nothing set";
  } else {
    try {
      store_.FreeGoneSlots("vomrel mqtt");
      const vomrel::OutputRequest request =
          vomrel::RequestOutputValue(store_, static_cast<int>(point), *value);
      text = request.text + (request.owner
                                 ? ": write requested of " + vomrel::DriverName(*request.owner)
                                 : std::string(": write requested; it waits for a driver"));
      result["accepted"] = true;
    } catch (const vomrel::WriteRefused& refusal) {
      text = refusal.what();
    } catch (const vomrel::StoreError& error) {
      text = "point " + point_text + ": the point database: " + error.what() + "; nothing set";
    }
  }
  result["text"] = text;
  // The log line, the change-log entry and the reply's text all carry the same words.
  const std::string line = from + (result["accepted"] ? ": " : " refused: ") + text;
  (result["accepted"] ? out_ : err_) << "vomrel mqtt: " << line << std::endl;
  try {
    store_.AppendLine(vomrel::LogKind::kChange, "MQTT bridge " + settings_.client_id, line);
  } catch (const vomrel::StoreError& error) {
    err_ << "vomrel mqtt: cannot log the change line: " << error.what() << std::endl;
  }
  const std::string answer = Dump(result);
  // The result goes to the set topic plus "/result", and also to the response topic when the
  // message carried one.
  link_->Publish(arrived.topic + "/result", answer, false);
  if (!arrived.response_topic.empty()) link_->Publish(arrived.response_topic, answer, false);
}

}  // namespace mqtt
