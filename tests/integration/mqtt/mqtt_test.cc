// The MQTT transport against a real mosquitto broker on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/logger.h"
#include "runtime/mq/mq.h"
#include "support/broker_process.h"
#include "support/log_capture.h"
#include "support/mqtt_subscriber.h"
#include "support/net.h"

namespace hj::mq {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::MosquittoBroker;
using test::MqttTestClient;

// An upper bound, not a delay: WaitUntil returns as soon as its predicate holds, so the length is
// paid only by a failing test.
constexpr auto kWait = 10s;
// Compared for equality both after cleanup and during an outage, so the transport has to give the
// same text in the two states.
constexpr const char* kNotConnected = "The client is not currently connected.";

// KeepAlive and ProtocolVersion are left at their defaults; the k60 and p2 that a later test looks
// for in the broker log rest on that. Tests change single fields on the returned copy.
Config MqttConfig(int port) {
  Config c;
  c.Type = "mqtt";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = port;
  c.MQTT.ConnectTimeout = 5;
  return c;
}

// A connected transport that is cleaned up at the end of the scope.
struct Conn {
  explicit Conn(Created c) : mq(std::move(c.mq)), cleanup(std::move(c.cleanup)) {}
  ~Conn() {
    // The destructor body runs before the members are destroyed, so mq is still held while cleanup
    // runs. A test that has finished with cleanup sets it to null to skip this call.
    if (cleanup) cleanup();
  }
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
};

// The predicate is tested before the clock, so it runs at least once even with a zero timeout. It
// is called again about every 10 ms until it holds, so one with side effects, such as publishing,
// repeats them.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Records what the Handler of a subscription receives.
struct Received {
  struct Msg {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
  };
  Handler handler() {
    return [this](const std::string& t, const std::vector<std::string>& p, const std::string& b) {
      // Messages arrive while the test thread polls Size and Get, so every access to msgs goes
      // through mu.
      std::lock_guard lk(mu);
      msgs.push_back({t, p, b});
    };
  }
  // Returns a copy, so a test can index into it while further messages are still being appended.
  std::vector<Msg> Get() {
    std::lock_guard lk(mu);
    return msgs;
  }
  std::size_t Size() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
  std::mutex mu;
  std::vector<Msg> msgs;
};

// Each test gets its own log capture and broker. Locals of a test body are destroyed before the
// fixture's members, so the cleanup of a Conn runs while the broker object still exists.
class MqttTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = LogCapture::Install();
    auto b = MosquittoBroker::Start();
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use broker_
    // without checking it.
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b).value();
  }

  // ASSERT macros need a void function, so a failure is recorded with ADD_FAILURE and null is
  // returned. Callers have to assert the pointer before using it.
  std::unique_ptr<Conn> Connect(Config cfg) {
    auto r = NewMQ(cfg);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    // Held by pointer because Conn declares a destructor and so has no implicit move; a copy would
    // run cleanup a second time.
    return std::make_unique<Conn>(std::move(r).value());
  }

  // Null is returned only when the connection fails. A refused subscription marks the test as
  // failed but still hands back the client.
  std::unique_ptr<MqttTestClient> Subscriber(const std::string& filter) {
    auto s = MqttTestClient::Connect(broker_->host(), broker_->port());
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    auto st = (*s)->Subscribe(filter);
    if (!st.ok()) ADD_FAILURE() << st.error().message();
    return std::move(s).value();
  }

  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(MqttTransportTest, PublishesDataTopicAtQos0WithoutRetain) {
  // Subscribed before anything is published: the messages are not retained, so a later subscriber
  // would miss them.
  auto sub = Subscriber("#");
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(sub && c);
  EXPECT_EQ(logs_->Count("MQTT 已连接", "INFO"), 1u);

  std::string payload = R"({"id":"D","time":1,"fields":{"a":1.5}})";
  ASSERT_TRUE(c->mq->Publish(Context(), {"data", "P", "T", "D"}, payload).ok());
  ASSERT_TRUE(c->mq->Publish(Context(), {"logs", "x"}, "").ok());
  ASSERT_TRUE(sub->WaitFor(2, kWait));
  auto msgs = sub->Messages();
  EXPECT_EQ(msgs[0].topic, "data/P/T/D");
  EXPECT_EQ(msgs[0].payload, payload);
  EXPECT_EQ(msgs[0].qos, 0);
  EXPECT_FALSE(msgs[0].retain);
  EXPECT_EQ(msgs[1].topic, "logs/x");
  EXPECT_EQ(msgs[1].payload, "");

  // A topic the client cannot publish on is refused, not sent: wildcards,
  // control characters, bytes that are not UTF-8.
  for (std::string bad : {"+", "#", "a\x01b", "\x7f", "\xff\xfe", "\xe8\xa1"})
    EXPECT_FALSE(c->mq->Publish(Context(), {"data", bad, "T", "D"}, "x").ok()) << bad;
  // Text beyond ASCII is fine.
  ASSERT_TRUE(c->mq->Publish(Context(), {"data", "锅炉房", "T", "D"}, "y").ok());
  // The count is a running total: two messages from above plus this one. As the filter is "#", a
  // refused topic that was sent after all would take index 2 and fail the next check.
  ASSERT_TRUE(sub->WaitFor(3, kWait));
  EXPECT_EQ(sub->Messages()[2].topic, "data/锅炉房/T/D");
}

TEST_F(MqttTransportTest, TypeIsMatchedWithoutRegardToCase) {
  auto sub = Subscriber("t/#");
  ASSERT_TRUE(sub);
  // The subscriber outlives the three transports and counts in total, so the expected number grows
  // by one per spelling.
  int n = 0;
  for (std::string type : {"mqtt", "MQTT", "Mqtt"}) {
    Config cfg = MqttConfig(broker_->port());
    cfg.Type = type;
    auto c = Connect(cfg);
    ASSERT_TRUE(c) << type;
    ASSERT_TRUE(c->mq->Publish(Context(), {"t", type}, type).ok());
    ++n;
    ASSERT_TRUE(sub->WaitFor(n, kWait)) << type;
    EXPECT_EQ(sub->Messages().back().topic, "t/" + type);
  }
}

TEST_F(MqttTransportTest, ConcurrentPublishersAreAllDelivered) {
  auto sub = Subscriber("data/#");
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(sub && c);
  // 8 threads with 2000 messages each make the 16000 the subscriber waits for.
  constexpr int kThreads = 8, kPerThread = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      std::string dev = "d" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (!c->mq->Publish(Context(), {"data", "p", "t", dev}, std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(sub->WaitFor(kThreads * kPerThread, kWait)) << sub->Count();
  // Each publisher's messages keep their order on the one connection.
  std::vector<int> next(kThreads, 0);
  for (auto& m : sub->Messages()) {
    // Takes the thread number from the topic: in "data/p/t/d3" the last 'd' is at index 9, so the
    // rest is "3". Searching from the front would find the 'd' of "data".
    int t = std::stoi(m.topic.substr(m.topic.rfind('d') + 1));
    // Payloads of one thread have to read 0, 1, 2 and so on, so a lost, repeated or swapped
    // message shows up as a mismatch here.
    EXPECT_EQ(std::stoi(m.payload), next[t]++);
  }
}

TEST_F(MqttTransportTest, CleanupDrainsQueuedPublicationsThenRefuses) {
  auto sub = Subscriber("data/#");
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(sub && c);
  // 5000 payloads of 300 bytes are 1.5 MB, handed over in a tight loop so that cleanup can find
  // publications still waiting to be sent.
  std::string payload(300, 'x');
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(c->mq->Publish(Context(), {"data", "p", "t", "d"}, payload).ok());
  }
  c->cleanup();
  c->cleanup();  // a second call does nothing
  // Nothing is published between cleanup and this wait, so all 5000 have to come from what was
  // accepted before it.
  EXPECT_TRUE(sub->WaitFor(kCount, kWait)) << sub->Count();
  auto st = c->mq->Publish(Context(), {"data", "p", "t", "d"}, payload);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kNotConnected);
  // Keeps the destructor of Conn from calling cleanup once more.
  c->cleanup = nullptr;
}

TEST_F(MqttTransportTest, CredentialsAreSentOnlyWithAUserName) {
  // Anonymous broker: its log names the user of every CONNECT that has one.
  {
    Config cfg = MqttConfig(broker_->port());
    // A password without a user name: the broker log has to show this client with no user at all.
    cfg.MQTT.Password = "not-sent";
    cfg.MQTT.KeepAlive = 30;
    auto c = Connect(cfg);
    ASSERT_TRUE(c);
  }
  {
    Config cfg = MqttConfig(broker_->port());
    cfg.MQTT.Username = "alice";
    cfg.MQTT.Password = "pw";
    auto c = Connect(cfg);
    ASSERT_TRUE(c);
  }
  // Waiting for the second client is enough for both entries, as the first had connected and been
  // cleaned up before the second began.
  ASSERT_TRUE(
      WaitUntil([&] { return broker_->Log().find("u'alice'") != std::string::npos; }, kWait))
      << broker_->Log();
  std::string log = broker_->Log();
  // The first client: protocol 3.1.1 (p2), clean session (c1), keep-alive 30, no user.
  EXPECT_NE(log.find("(p2, c1, k30)"), std::string::npos) << log;
  // No KeepAlive was set for this client, hence 60. In the check above, the bracket straight after
  // k30 is what shows that no user was sent.
  EXPECT_NE(log.find("(p2, c1, k60, u'alice')"), std::string::npos) << log;

  test::MosquittoOptions so;
  so.username = "alice";
  // The characters ':', '@' and '/' have a meaning inside a URL; the login succeeds only if they
  // reach the broker unchanged.
  so.password = "s3cret:@/";
  auto secured = MosquittoBroker::Start(so);
  ASSERT_TRUE(secured.ok()) << secured.error().message();
  Config cfg = MqttConfig((*secured)->port());
  cfg.MQTT.Username = "alice";
  cfg.MQTT.Password = "s3cret:@/";
  {
    auto r = NewMQ(cfg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // There is no Conn around this result, so cleanup has to be called by hand.
    r->cleanup();
  }
  struct Refused {
    std::string user, password;
  };
  for (const Refused& bad :
       {Refused{"", "s3cret:@/"}, Refused{"alice", "wrong"}, Refused{"alice", ""}}) {
    cfg.MQTT.Username = bad.user;
    cfg.MQTT.Password = bad.password;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << bad.user << "/" << bad.password;
    EXPECT_NE(r.error().message().find("not authorised"), std::string::npos) << r.error().message();
    // Searching for an empty string succeeds at position 0, so the check would fail for the case
    // without a password.
    if (!bad.password.empty()) {
      EXPECT_EQ(r.error().message().find(bad.password), std::string::npos)
          << "the password must not appear in the error";
    }
  }
}

TEST_F(MqttTransportTest, ProtocolVersion3IsHonoured) {
  Config cfg = MqttConfig(broker_->port());
  cfg.MQTT.ProtocolVersion = 3;
  auto c = Connect(cfg);
  ASSERT_TRUE(c);
  auto sub = Subscriber("data/#");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(c->mq->Publish(Context(), {"data", "P", "T", "D"}, "v3").ok());
  ASSERT_TRUE(sub->WaitFor(1, kWait));
  // The broker logs protocol 3.1 as p1, where the default clients above show p2.
  EXPECT_NE(broker_->Log().find("(p1, c1, k60)"), std::string::npos) << broker_->Log();
}

TEST_F(MqttTransportTest, BrokerDownAtStartFailsWithoutRetrying) {
  int port = test::FreePort();
  auto r = NewMQ(MqttConfig(port));
  ASSERT_FALSE(r.ok());
  // The whole text is compared, so the address, the port and the system's reason are all part of
  // what callers may rely on.
  EXPECT_EQ(r.error().message(),
            "连接MQTT服务器 tcp://127.0.0.1:" + std::to_string(port) + " 失败: Connection refused");
  EXPECT_EQ(logs_->Count("MQTT 已连接"), 0u);

  // The failed client does not try again once a broker appears on the port.
  test::MosquittoOptions lo;
  lo.port = port;
  auto late = MosquittoBroker::Start(lo);
  ASSERT_TRUE(late.ok()) << late.error().message();
  // That something does not happen can only be checked by waiting a fixed time; 2.5 seconds leaves
  // room for a retry to show in the broker log.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ((*late)->Log().find("New client connected"), std::string::npos) << (*late)->Log();
}

TEST_F(MqttTransportTest, NoConnackWithinConnectTimeoutFails) {
  // A listener that accepts TCP connections but never answers the CONNECT.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so bind gets port 0 and the kernel picks a free one. getsockname then
  // writes the chosen port back into the same struct.
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // accept is never called: the kernel completes TCP handshakes for the backlog by itself, so the
  // connect succeeds and only the MQTT answer is missing.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Config cfg = MqttConfig(ntohs(a.sin_port));
  // Keeps the test short and is also the number expected in the error text.
  cfg.MQTT.ConnectTimeout = 1;
  auto r = NewMQ(cfg);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("1秒内未完成连接"), std::string::npos) << r.error().message();
}

// Counts the connection callbacks; on every (re)connection subscribes again,
// as a user of a clean-session transport has to.
struct Resubscriber : Callback {
  Status Connect(MQ& mq) override {
    // Counted before Consume runs, so a test that sees the new count cannot yet assume that the
    // subscription is in place.
    ++connects;
    return mq.Consume(Context(), {"cmd", "#"}, -1, received.handler());
  }
  Status Lost(MQ&) override {
    ++losts;
    return OkStatus();
  }
  std::atomic<int> connects{0}, losts{0};
  Received received;
};

TEST_F(MqttTransportTest, BrokerRestartIsLoggedAndPublishingFailsDuringOutage) {
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(c);
  auto cb = std::make_shared<Resubscriber>();
  // Set after the first connection was made, so connects stays 0 until the restart and the test
  // waits for 1, not 2.
  c->mq->Callback(cb);
  ASSERT_TRUE(c->mq->Consume(Context(), {"cmd", "#"}, -1, cb->received.handler()).ok());

  broker_->Stop();
  ASSERT_TRUE(logs_->WaitFor("MQTT Lost错误: ", 1, kWait, "ERROR"));
  ASSERT_TRUE(WaitUntil([&] { return cb->losts == 1; }, kWait));
  // Nothing is reported as published while the connection is down.
  for (int i = 0; i < 3; ++i) {
    auto st = c->mq->Publish(Context(), {"data", "P", "T", "D"}, "during outage");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kNotConnected);
  }
  EXPECT_FALSE(c->mq->Consume(Context(), {"x"}, 1, cb->received.handler()).ok());

  ASSERT_TRUE(broker_->Restart().ok());
  // The second record in total; the first came from the initial connection.
  ASSERT_TRUE(logs_->WaitFor("MQTT 已连接", 2, 20s, "INFO"));
  ASSERT_TRUE(WaitUntil([&] { return cb->connects == 1; }, kWait));
  EXPECT_EQ(logs_->Count("MQTT Lost错误"), 1u);

  auto sub = Subscriber("data/#");
  ASSERT_TRUE(sub);
  // The connection may be up in the log before publishing works, so this repeats until one is
  // accepted. It stops at the first success, so "after" is sent once.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return c->mq->Publish(Context(), {"data", "P", "T", "D"}, "after").ok();
      },
      kWait));
  ASSERT_TRUE(sub->WaitFor(1, kWait));
  EXPECT_EQ(sub->Messages()[0].payload, "after");

  // The subscription made again by the Connect callback receives.
  auto pub = MqttTestClient::Connect(broker_->host(), broker_->port());
  ASSERT_TRUE(pub.ok());
  // Publishes repeatedly because the new subscription may not have reached the broker yet. Several
  // copies can arrive; only the first is looked at.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)(*pub)->Publish("cmd/a/b", "again");
        return cb->received.Size() > 0;
      },
      kWait));
  EXPECT_EQ(cb->received.Get()[0].parts, (std::vector<std::string>{"cmd", "a", "b"}));
}

TEST_F(MqttTransportTest, ConsumeHandsTheSplitTopic) {
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(c);
  Received three, none, plus;
  // The number limits the split: with 3, "logs/p/debug/x" gives "logs", "p" and the unsplit rest
  // "debug/x". With 0 the handler gets no parts, and with -1, as in the restart test, every level
  // is split.
  ASSERT_TRUE(c->mq->Consume(Context(), {"logs", "#"}, 3, three.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(Context(), {"data", "#"}, 0, none.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(Context(), {"a", "+", "c"}, 2, plus.handler()).ok());
  // '#' is valid only as a whole topic level, so this filter is refused.
  EXPECT_FALSE(c->mq->Consume(Context(), {"bad#"}, 1, none.handler()).ok());

  auto pub = MqttTestClient::Connect(broker_->host(), broker_->port());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE((*pub)->Publish("logs/p/debug/x", "L").ok());
  ASSERT_TRUE((*pub)->Publish("data/P/T/D", "D", 1).ok());
  ASSERT_TRUE((*pub)->Publish("a/b/c", "A").ok());
  ASSERT_TRUE(WaitUntil([&] { return three.Size() && none.Size() && plus.Size(); }, kWait));

  auto l = three.Get()[0];
  EXPECT_EQ(l.topic, "logs/p/debug/x");
  EXPECT_EQ(l.parts, (std::vector<std::string>{"logs", "p", "debug/x"}));
  EXPECT_EQ(l.payload, "L");
  auto d = none.Get()[0];
  EXPECT_EQ(d.topic, "data/P/T/D");
  EXPECT_TRUE(d.parts.empty());
  EXPECT_EQ(d.payload, "D");
  auto a = plus.Get()[0];
  EXPECT_EQ(a.parts, (std::vector<std::string>{"a", "b/c"}));

  // After UnSubscription nothing more arrives on that filter; the others go on.
  ASSERT_TRUE(c->mq->UnSubscription(Context(), {"logs", "#"}).ok());
  ASSERT_TRUE((*pub)->Publish("logs/p/info/y", "L2").ok());
  ASSERT_TRUE((*pub)->Publish("data/P/T/D", "D2").ok());
  // "L2" went out before "D2" on the same connection, so once "D2" is here "L2" would be due too;
  // the short sleep adds some margin.
  ASSERT_TRUE(WaitUntil([&] { return none.Size() == 2; }, kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(three.Size(), 1u);
}

TEST_F(MqttTransportTest, HandlerFailureIsLoggedAndDeliveryGoesOn) {
  auto c = Connect(MqttConfig(broker_->port()));
  ASSERT_TRUE(c);
  std::atomic<int> calls{0};
  ASSERT_TRUE(
      c->mq
          ->Consume(Context(), {"h", "#"}, -1,
                    [&](const std::string&, const std::vector<std::string>&, const std::string& p) {
                      ++calls;
                      if (p == "throw") throw std::runtime_error("handler broke");
                    })
          .ok());
  auto pub = MqttTestClient::Connect(broker_->host(), broker_->port());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE((*pub)->Publish("h/1", "throw").ok());
  // Waiting for the log record before the next publish makes sure the second message is delivered
  // after the failure, not alongside it.
  ASSERT_TRUE(logs_->WaitFor("handler broke", 1, kWait, "ERROR"));
  ASSERT_TRUE((*pub)->Publish("h/2", "ok").ok());
  EXPECT_TRUE(WaitUntil([&] { return calls == 2; }, kWait));
}

struct FailingCallback : Callback {
  Status Connect(MQ&) override { return OkStatus(); }
  Status Lost(MQ&) override { return Error("boom"); }
};

TEST_F(MqttTransportTest, CallbackErrorEndsTheProcess) {
  // The "threadsafe" style runs this test again from the start in a new process, so the child has
  // its own fixture and broker. Plain forking would not carry over running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is matched against stderr, hence the logger set up there. Exit codes 3 and 4
  // tell a failed connection and a process that never ended from the expected 1.
  EXPECT_EXIT(
      {
        log::Config lc;
        lc.Format = "json";
        lc.Output = "stderr";
        log::InitLogger(lc);
        auto r = NewMQ(MqttConfig(broker_->port()));
        if (!r.ok()) std::_Exit(3);
        r->mq->Callback(std::make_shared<FailingCallback>());
        broker_->Stop();
        std::this_thread::sleep_for(20s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

}  // namespace
}  // namespace hj::mq
