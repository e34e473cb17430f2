/*
 * Wraps one libmosquitto MQTT 5 client: the constructor connects and waits for the broker's answer
 * by running the client's loop in the caller's thread, publishes "online", and then hands the
 * client to a network thread that runs Serve until the link is stopped or fails. The library's
 * callbacks run in whichever thread drives the loop and store what they learn (the connect answer,
 * acknowledged ids, arrived messages, the reason for a loss) under mutex_. The Take and Lost
 * methods read that state from another thread, and HasNews tells that thread when to look. A
 * failure is recorded once and never repaired here.
 */
#include "mqtt/broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <stdexcept>

namespace mqtt {
namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
// Seconds between keep-alive pings: a broker gone silent is noticed within one and a half.
constexpr int kKeepAliveS = 10;

// For MOSQ_ERR_ERRNO libmosquitto gives the system's words on errno.
std::string Why(int rc) {
  return mosquitto_strerror(rc);
}

// Throws the failure of a libmosquitto call `what`.
void Check(int rc, const std::string& what) {
  // Every libmosquitto call checked this way becomes an exception naming what was attempted, so
  // the constructor's catch can destroy the client before passing it on.
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(what + ": " + Why(rc));
}

}  // namespace

MosquittoLibrary::MosquittoLibrary() {
  mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary() {
  mosquitto_lib_cleanup();
}

BrokerLink::BrokerLink(const BridgeSettings& settings, const std::string& password,
                       std::chrono::milliseconds answer_within)
    : status_topic_(settings.prefix + "/status") {
  // The client is created with `this` as its user data, which every static callback casts back to
  // reach this link's state.
  mosq_ = mosquitto_new(settings.client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw std::runtime_error("cannot make an MQTT client: out of memory");
  try {
    Check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
          "MQTT version 5");
    // Tells libmosquitto that the application runs the loop itself from its own threads, here the
    // caller's and then network_.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, OnPublish);
    mosquitto_message_v5_callback_set(mosq_, OnMessage);
    // The will is retained and QoS 1, so a broker that loses the link without a goodbye leaves
    // "offline" on the status topic.
    Check(mosquitto_will_set_v5(mosq_, status_topic_.c_str(), sizeof kOffline - 1, kOffline, 1,
                                true, nullptr),
          "last will");
    if (!settings.username.empty()) {
      Check(mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                      password.empty() ? nullptr : password.c_str()),
            "user name");
    }
    if (!settings.ca_file.empty()) {
      Check(mosquitto_tls_set(mosq_, settings.ca_file.c_str(), nullptr,
                              settings.cert_file.empty() ? nullptr : settings.cert_file.c_str(),
                              settings.key_file.empty() ? nullptr : settings.key_file.c_str(),
                              nullptr),
            "TLS files (ca_file " + settings.ca_file +
                (settings.cert_file.empty()
                     ? ""
                     : ", cert_file " + settings.cert_file + ", key_file " + settings.key_file) +
                ")");
    }
    Check(mosquitto_connect_bind_v5(mosq_, settings.host.c_str(), settings.port, kKeepAliveS,
                                    nullptr, nullptr),
          "cannot connect");
    // The broker's answer arrives through the callback of the loop run here, before the
    // network thread starts.
    const auto until = std::chrono::steady_clock::now() + answer_within;
    // Polls in steps of up to 100 ms; each mosquitto_loop call may run OnConnect or OnDisconnect,
    // which fill connack_ or lost_.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (connack_ || lost_) break;
      }
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("no answer from the broker within " +
                                 std::to_string(answer_within.count()) + " ms");
      }
      const int rc = mosquitto_loop(mosq_, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard lock(mutex_);
        // A loop error after the broker has already answered does not throw here; the next pass
        // sees connack_ and leaves the loop.
        if (!connack_) throw std::runtime_error("cannot connect: " + Why(rc));
      }
    }
    std::lock_guard lock(mutex_);
    if (!connack_) throw std::runtime_error(lost_.value_or("connection closed"));
    if (*connack_ != 0) {
      // For these two refusals the message names the user but never the password, since only the
      // settings' username is put in it.
      const bool credentials =
          *connack_ == MQTT_RC_NOT_AUTHORIZED || *connack_ == MQTT_RC_BAD_USERNAME_OR_PASSWORD;
      throw std::runtime_error(
          "the broker refused the connection: " + std::string(mosquitto_reason_string(*connack_)) +
          (credentials ? " (user " + (settings.username.empty() ? "none" : settings.username) +
                             ": see username and password_file)"
                       : ""));
    }
    // Any loss recorded alongside a successful answer is cleared, so Lost() reports nullopt for a
    // link that has just connected.
    lost_.reset();
  } catch (...) {
    mosquitto_destroy(mosq_);
    throw;
  }
  // Queued before the network thread starts, so it is the first message that thread writes.
  Check(mosquitto_publish_v5(mosq_, nullptr, status_topic_.c_str(), sizeof kOnline - 1, kOnline, 1,
                             true, nullptr),
        "birth message");
  network_ = std::thread([this] { Serve(); });
}

BrokerLink::~BrokerLink() {
  // Serve checks stop_ on each pass, so the thread ends within about one 50 ms loop; it is joined
  // before the client is destroyed so that it never touches a freed client.
  stop_ = true;
  if (network_.joinable()) network_.join();
  mosquitto_destroy(mosq_);
}

void BrokerLink::Serve() {
  while (!stop_) {
    // The 50 ms timeout bounds how long a stop request waits; on any error the thread records the
    // loss and ends, and no reconnect is tried on this link.
    const int rc = mosquitto_loop(mosq_, 50, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      SetLost(Why(rc));
      return;
    }
  }
}

void BrokerLink::SetLost(const std::string& why) {
  std::lock_guard lock(mutex_);
  // Only the first reason is kept, so a later error caused by the same loss does not overwrite it;
  // news_ is raised every time so the bridge wakes up.
  if (!lost_) lost_ = why;
  news_ = true;
}

void BrokerLink::Close() {
  {
    std::lock_guard lock(mutex_);
    // A lost link has nobody to say goodbye to, so nothing is published.
    if (lost_) return;
  }
  mosquitto_publish_v5(mosq_, nullptr, status_topic_.c_str(), sizeof kOffline - 1, kOffline, 1,
                       true, nullptr);
  // The network thread writes what is queued, the goodbye last.
  auto drain = [this](std::chrono::milliseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    // mosquitto_want_write stays true while the client still has bytes queued, which the network
    // thread is still writing; the wait gives up after `most` either way.
    while (mosquitto_want_write(mosq_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  drain(std::chrono::seconds(2));
  // A normal disconnection tells the broker to drop the will, so the "offline" just published is
  // not followed by a second one.
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  drain(std::chrono::seconds(1));
  stop_ = true;
  if (network_.joinable()) network_.join();
}

std::optional<int> BrokerLink::Publish(const std::string& topic, const std::string& payload,
                                       bool retained) {
  int mid = 0;
  // QoS 1: the id filled into mid comes back through OnPublish once the broker acknowledges it.
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, retained, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Whatever the cause, the link is given up: the bridge keeps the message on disk and
    // sends it over the next link, rather than counting it sent.
    SetLost(Why(rc));
    return std::nullopt;
  }
  return mid;
}

void BrokerLink::Subscribe(const std::string& pattern) {
  // No local: the bridge's own results never come back to it.
  Check(mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr),
        "subscribe to " + pattern);
}

std::vector<int> BrokerLink::TakeAcknowledged() {
  std::lock_guard lock(mutex_);
  // Swaps the collected ids out under the lock and leaves an empty vector, so each id is returned
  // only once.
  return std::exchange(acknowledged_, {});
}

std::vector<Arrived> BrokerLink::TakeArrived() {
  std::lock_guard lock(mutex_);
  // Clearing news_ here means HasNews stays false until another message arrives or the link is
  // lost.
  news_ = false;
  return std::exchange(arrived_, {});
}

std::optional<std::string> BrokerLink::Lost() {
  std::lock_guard lock(mutex_);
  return lost_;
}

void BrokerLink::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  std::lock_guard lock(link->mutex_);
  // rc is the broker's reason code for the connect; the constructor's wait loop reads it.
  link->connack_ = rc;
}

void BrokerLink::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  // While stopping, a disconnect is expected and is not recorded as a loss.
  if (link->stop_) return;
  link->SetLost(rc == 0 ? std::string("the connection was closed") : Why(rc));
}

void BrokerLink::OnPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  // A refusal (rc) is an answer too: the broker will not take the message again.
  (void)rc;
  std::lock_guard lock(link->mutex_);
  link->acknowledged_.push_back(mid);
}

void BrokerLink::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* properties) {
  auto* link = static_cast<BrokerLink*>(self);
  // The payload is copied with its explicit length, since it need not end in a zero byte and may
  // hold zero bytes.
  Arrived arrived{.topic = message->topic,
                  .payload = std::string(static_cast<const char*>(message->payload),
                                         static_cast<size_t>(message->payloadlen)),
                  .client = {},
                  .response_topic = {}};
  bool skip_first = false;
  // The first read starts at the list's head; later reads skip the property just found and look
  // for the next user property after it.
  for (const mosquitto_property* p = properties;; skip_first = true) {
    char* name = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip_first);
    if (p == nullptr) break;
    const std::string key = name;
    // The first user property named client_id or client wins; later ones are ignored. Strings
    // returned by libmosquitto are owned by the caller and freed with free.
    if (arrived.client.empty() && (key == "client_id" || key == "client")) arrived.client = value;
    std::free(name);
    std::free(value);
  }
  char* response = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
    arrived.response_topic = response;
    std::free(response);
  }
  std::lock_guard lock(link->mutex_);
  link->arrived_.push_back(std::move(arrived));
  link->news_ = true;
}

}  // namespace mqtt
