// A plain libmosquitto client for tests: subscribes and records what arrives
// (topic, payload, QoS, retain flag), or publishes a message for a subscriber
// under test. Independent of the transport under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

struct mosquitto;
struct mosquitto_message;

namespace hj::test {

struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

class MqttTestClient {
 public:
  // Connects (MQTT 3.1.1, clean session) and waits for the CONNACK.
  static Result<std::unique_ptr<MqttTestClient>> Connect(const std::string& host, int port,
                                                         const std::string& username = {},
                                                         const std::string& password = {});
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Subscribes to `filter` at QoS 0 and waits for the SUBACK.
  Status Subscribe(const std::string& filter);
  // Publishes at `qos` (0 or 1) without retain.
  Status Publish(const std::string& topic, const std::string& payload, int qos = 0);
  // Keep only the count of received messages (benchmarks).
  void CountOnly();

  std::vector<MqttMessage> Messages() const;
  std::size_t Count() const;
  // Waits until at least n messages have arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  MqttTestClient() = default;
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);

  mosquitto* m_ = nullptr;
  bool countOnly_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int connackRc_ = -1;
  int subackMid_ = 0;
  int subackQos_ = -1;
  std::vector<MqttMessage> messages_;
  std::size_t count_ = 0;
};

}  // namespace hj::test
