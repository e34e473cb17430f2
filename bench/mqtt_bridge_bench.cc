// The MQTT bridge on 10,000 points that all change every scan, through a private mosquitto
// broker on loopback, counted by a subscriber of its own:
// - points published per second by vomrel mqtt (from the commit of a scan to the last of its
//   messages received) against a plain loop over libmosquitto publishing the same messages
//   (QoS 1, retained) from the same process as the counter;
// - the driver's scan (10,000 values through the client library, committed at the end of the
//   scan) with the bridge running against without.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt/mqtt_peers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "vomrel/client.h"
#include "vomrel/point_json.h"

namespace {

constexpr int kPoints = 10000;
constexpr int kScans = 10;
constexpr int kRounds = 3;
constexpr int kCostScans = 20;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// A libmosquitto client with its own network thread: the counter, or the plain publisher.
class Mqtt {
 public:
  Mqtt(int port, const std::string& id) {
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message*, const mosquitto_property*) {
          ++static_cast<Mqtt*>(self)->received_;
        });
    mosquitto_publish_v5_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
          ++static_cast<Mqtt*>(self)->acknowledged_;
        });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "cannot connect to the broker\n");
      std::exit(1);
    }
    mosquitto_loop_start(mosq_);
  }
  ~Mqtt() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  void Subscribe(const std::string& pattern) {
    mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 0);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, true, nullptr);
  }
  int64_t received() const { return received_; }
  int64_t acknowledged() const { return acknowledged_; }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> acknowledged_{0};
};

void WaitForCount(const Mqtt& counter, int64_t count) {
  if (!test_support::WaitFor([&] { return counter.received() >= count; }, std::chrono::seconds(120),
                             std::chrono::milliseconds(1))) {
    std::fprintf(stderr, "messages missing: %lld of %lld\n",
                 static_cast<long long>(counter.received()), static_cast<long long>(count));
    std::exit(1);
  }
}

// One scan: every point a new value.
void Scan(vomrel::Client& client, int scan) {
  std::vector<float> values(kPoints);
  for (int i = 0; i < kPoints; ++i) values[i] = static_cast<float>(scan * 100000 + i);
  client.WritePointValues(1, values);
  client.SignalEndOfScan();
}

}  // namespace

int main() {
  mosquitto_lib_init();
  test_support::TestEnvironment env;
  mqtt_test::Broker broker("allow_anonymous true\nmax_inflight_messages 100\n");
  Mqtt counter(broker.port(), "counter");
  counter.Subscribe("bench/points/#");
  counter.Subscribe("plain/points/#");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  vomrel::Client client(env.Path("vomrel.db"));
  int scan = 0;
  Scan(client, scan);
  const std::string settings =
      mqtt_test::WriteSettings(env, "broker = 127.0.0.1:" + std::to_string(broker.port()) +
                                        "\nprefix = bench\npublish = 1-" + std::to_string(kPoints) +
                                        "\nbuffer = " + env.Path("buffer") + "\n");
  auto bridge = mqtt_test::StartBridge(settings);
  int64_t expected = kPoints;
  WaitForCount(counter, expected);

  auto store = vomrel::OpenStoreForReading(env.Path("vomrel.db"));
  Mqtt plain(broker.port(), "plain");
  double bridge_s = 1e9;
  double plain_s = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double spent = 0;
    for (int i = 0; i < kScans; ++i) {
      Scan(client, ++scan);
      const auto committed = Clock::now();
      WaitForCount(counter, expected += kPoints);
      spent += Seconds(Clock::now() - committed);
    }
    bridge_s = std::min(bridge_s, spent);

    // The same messages, made before the clock starts.
    std::vector<std::pair<std::string, std::string>> messages;
    for (const vomrel::PointState& point : store->ListPoints(1, kPoints)) {
      messages.emplace_back("plain/points/" + std::to_string(point.point),
                            vomrel::PointJson(point).dump());
    }
    spent = 0;
    for (int i = 0; i < kScans; ++i) {
      const auto start = Clock::now();
      for (const auto& [topic, payload] : messages) plain.Publish(topic, payload);
      WaitForCount(counter, expected += kPoints);
      spent += Seconds(Clock::now() - start);
    }
    plain_s = std::min(plain_s, spent);
  }

  // The driver's scan cost, alternately without and with the bridge.
  auto scan_cost = [&](bool with_bridge) {
    double total = 0;
    for (int i = 0; i < kCostScans; ++i) {
      std::vector<float> values(kPoints);
      for (int p = 0; p < kPoints; ++p) values[p] = static_cast<float>(++scan * 100000 + p);
      const auto start = Clock::now();
      client.WritePointValues(1, values);
      client.SignalEndOfScan();
      total += Seconds(Clock::now() - start);
      if (with_bridge) expected += kPoints;
      // A scan every 200 ms at most, as a driver paces itself; the bridge keeps up meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (with_bridge) WaitForCount(counter, expected);
    }
    return total / kCostScans;
  };
  double without = 1e9;
  double with = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    bridge->Stop();
    without = std::min(without, scan_cost(false));
    bridge = mqtt_test::StartBridge(settings);
    // Once started, it publishes each point's newest value: every point changed meanwhile.
    WaitForCount(counter, expected += kPoints);
    with = std::min(with, scan_cost(true));
  }
  bridge->Stop();

  const double published = static_cast<double>(kPoints) * kScans;
  std::printf("%d points changing every scan, %d scans per round, best of %d rounds\n", kPoints,
              kScans, kRounds);
  std::printf("plain libmosquitto loop:  %12.0f points/s\n", published / plain_s);
  std::printf("vomrel mqtt:              %12.0f points/s  ratio %.2f (target >= 0.80)\n",
              published / bridge_s, plain_s / bridge_s);
  std::printf("driver scan without the bridge: %8.2f ms\n", without * 1000);
  std::printf("driver scan with the bridge:    %8.2f ms  ratio %.3f (target <= 1.05)\n",
              with * 1000, with / without);
  return plain_s / bridge_s >= 0.8 && with / without <= 1.05 ? 0 : 1;
}
