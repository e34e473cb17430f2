// One connection to the MQTT broker over libmosquitto, MQTT 5: made in the caller's thread,
// then served by a network thread of its own until it is lost or closed. A lost connection is
// not made again here: the bridge decides when to try, and starts from a fresh link, so
// that nothing libmosquitto still held of the old one is sent twice or out of order.
#ifndef MQTT_BROKER_LINK_H_
#define MQTT_BROKER_LINK_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/settings.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt {

// A message that arrived on a subscription, with what its sender said of itself (an MQTT 5
// user property "client_id" or "client"; empty when it said nothing).
struct Arrived {
  std::string topic;
  std::string payload;
  std::string client;
  std::string response_topic;
};

class BrokerLink {
 public:
  // Connects to the broker the settings name, with the last will "offline" on
  // PREFIX/status, and waits for its answer. Throws std::runtime_error with the reason
  // (the broker's refusal, no route, a TLS failure) when no connection is made; the
  // password never appears in it.
  BrokerLink(const BridgeSettings& settings, const std::string& password,
             std::chrono::milliseconds answer_within);
  // Closes the connection without the will when it still stands: publishes "offline"
  // first when `clean` was asked by Close.
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // The message id, or nullopt when the link cannot take it; it is then lost.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, bool retained);
  void Subscribe(const std::string& pattern);
  // Publishes "offline" on the status topic and says goodbye, so the will is not sent.
  void Close();

  // The ids of messages the broker acknowledged since the last call.
  std::vector<int> TakeAcknowledged();
  std::vector<Arrived> TakeArrived();
  // Why the connection was lost; nullopt while it stands.
  std::optional<std::string> Lost();
  // Something arrived, or the connection was lost, since the last look.
  bool HasNews() const { return news_.load(); }

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void OnPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties);
  void Serve();
  void SetLost(const std::string& why);

  std::string status_topic_;
  mosquitto* mosq_ = nullptr;
  std::thread network_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> news_{false};
  std::mutex mutex_;
  std::optional<int> connack_;  // the broker's answer to the connect
  std::vector<int> acknowledged_;
  std::vector<Arrived> arrived_;
  std::optional<std::string> lost_;
};

// Starts and ends libmosquitto for the process.
class MosquittoLibrary {
 public:
  MosquittoLibrary();
  ~MosquittoLibrary();
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

}  // namespace mqtt

#endif  // MQTT_BROKER_LINK_H_
