/*
 * Runs a libmosquitto client on the library's own network thread and makes its asynchronous
 * answers look like blocking calls. Connect and Subscribe send a request and wait on cv_ until
 * OnConnect or OnSubscribe has stored the broker's answer; OnMessage counts and stores what
 * arrives, for WaitFor, Count and Messages. The callbacks run on the network thread and share
 * their fields with the test's thread under mu_.
 */
#include "support/mqtt_subscriber.h"

#include <mosquitto.h>

#include <fmt/format.h>

namespace hj::test {
namespace {
constexpr auto kWait = std::chrono::seconds(10);

void LibInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}
}  // namespace

Result<std::unique_ptr<MqttTestClient>> MqttTestClient::Connect(const std::string& host, int port,
                                                                const std::string& username,
                                                                const std::string& password) {
  LibInit();
  std::unique_ptr<MqttTestClient> c(new MqttTestClient());
  // A null id makes the library generate one, which it allows only with a clean session (true).
  // The object's address is what the callbacks get as self; it stays the same when the unique_ptr
  // moves.
  c->m_ = mosquitto_new(nullptr, true, c.get());
  if (!c->m_) return Error("mosquitto_new failed");
  mosquitto_int_option(c->m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Set before the network thread starts, so that no answer can arrive without its callback.
  mosquitto_connect_callback_set(c->m_, &OnConnect);
  mosquitto_subscribe_callback_set(c->m_, &OnSubscribe);
  mosquitto_message_callback_set(c->m_, &OnMessage);
  if (!username.empty()) {
    mosquitto_username_pw_set(c->m_, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  int rc = mosquitto_connect(c->m_, host.c_str(), port, 60);
  if (rc != MOSQ_ERR_SUCCESS)
    return Error(fmt::format("test client connect: {}", mosquitto_strerror(rc)));
  rc = mosquitto_loop_start(c->m_);
  if (rc != MOSQ_ERR_SUCCESS)
    return Error(fmt::format("test client loop: {}", mosquitto_strerror(rc)));
  // Declared after c, so on an early return mu_ is released before ~MqttTestClient joins the
  // network thread, which may itself be waiting for mu_ in a callback.
  std::unique_lock lk(c->mu_);
  // connackRc_ starts at -1 and a CONNACK code is never negative, so an answer that came before
  // this wait is seen as well.
  if (!c->cv_.wait_for(lk, kWait, [&] { return c->connackRc_ >= 0; })) {
    return Error("test client: no CONNACK");
  }
  if (c->connackRc_ != 0) {
    return Error(fmt::format("test client: {}", mosquitto_connack_string(c->connackRc_)));
  }
  return c;
}

// The order matters: the disconnect lets the network thread finish, loop_stop without force joins
// it, and only then can the client be freed with no callback running.
MqttTestClient::~MqttTestClient() {
  if (!m_) return;
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

Status MqttTestClient::Subscribe(const std::string& filter) {
  int mid = 0;
  std::unique_lock lk(mu_);  // held so the SUBACK cannot be recorded before mid is known
  // Clears the previous answer. There is room for one SUBACK only, so subscriptions have to be
  // made one after another.
  subackQos_ = -1;
  int rc = mosquitto_subscribe(m_, &mid, filter.c_str(), 0);
  if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("subscribe: {}", mosquitto_strerror(rc)));
  if (!cv_.wait_for(lk, kWait, [&] { return subackMid_ == mid && subackQos_ >= 0; })) {
    return Error("subscribe: no SUBACK");
  }
  // 0x80 is the failure code of a SUBACK; granted levels are 0 to 2.
  if (subackQos_ == 0x80) return Error("subscribe refused");
  return OkStatus();
}

// Success means that the library took the message, not that it was delivered, and QoS 1 does not
// wait for the PUBACK either. The receiving side has to wait.
Status MqttTestClient::Publish(const std::string& topic, const std::string& payload, int qos) {
  int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("publish: {}", mosquitto_strerror(rc)));
  return OkStatus();
}

void MqttTestClient::CountOnly() {
  std::lock_guard lk(mu_);
  // Messages stored earlier stay, so from here on Messages() can be shorter than Count().
  countOnly_ = true;
}

std::vector<MqttMessage> MqttTestClient::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::size_t MqttTestClient::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool MqttTestClient::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ >= n; });
}

void MqttTestClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard lk(c->mu_);
  c->connackRc_ = rc;
  c->cv_.notify_all();
}

void MqttTestClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard lk(c->mu_);
  c->subackMid_ = mid;
  // Subscribe sends a single filter, so the first entry is the whole answer; an empty list is
  // taken as a refusal.
  c->subackQos_ = count > 0 ? granted[0] : 0x80;
  c->cv_.notify_all();
}

void MqttTestClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard lk(c->mu_);
  // Counted in both modes, which keeps WaitFor working after CountOnly. The message is copied
  // because the library frees it after the callback.
  ++c->count_;
  if (!c->countOnly_) {
    c->messages_.push_back({msg->topic ? msg->topic : "",
                            std::string(static_cast<const char*>(msg->payload),
                                        static_cast<std::size_t>(msg->payloadlen)),
                            msg->qos, msg->retain});
  }
  c->cv_.notify_all();
}

}  // namespace hj::test
