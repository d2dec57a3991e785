// The AMQP transport against a real rabbitmq-server started once for this
// binary. The transport logs in as a test user; the observer connection of
// the tests logs in as the broker's default user, so the channels of the
// transport can be counted per user.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rabbit_server.h"
#include "runtime/mq/amqp/amqp.h"
#include "runtime/mq/mq.h"

namespace hj::mq {
namespace {

using namespace std::chrono_literals;

// Differs from the observers' login, so that ListUserConnections can tell the transport's
// connections from those of the tests.
constexpr const char* kUser = "hj-test";
// Characters that need percent-encoding in an amqp:// address.
constexpr const char* kPassword = "p@ss:w/rd%21";

// Borrowed from RabbitEnv and set only between its SetUp and TearDown. Cfg and Observer
// dereference it, so they may be used inside test bodies but not during static initialization.
testing::RabbitServer* g_rabbit = nullptr;

// Owns the one broker shared by the tests. They therefore use exchange and queue names of their
// own, and a test that changes the broker's state has to put it back.
class RabbitEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto s = testing::RabbitServer::Start(kUser, kPassword);
    // A fatal failure here makes GoogleTest skip the tests, so none of them meets a null g_rabbit.
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
    g_rabbit = server_.get();
  }
  void TearDown() override {
    // Cleared before the server goes, so the global does not dangle.
    g_rabbit = nullptr;
    if (server_) server_->Shutdown();
    server_.reset();
  }

 private:
  std::unique_ptr<testing::RabbitServer> server_;
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership and
// deletes the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new RabbitEnv);

// The base settings: exchange, queue, confirm and persistence stay at their defaults, and a test
// sets those it is about. The port is read at each call because it is known only after SetUp.
RabbitMQConfig Cfg() {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = g_rabbit->port();
  c.Username = kUser;
  c.Password = kPassword;
  return c;
}

// Copies by length: AMQP bytes are not NUL-terminated and may contain NULs.
std::string Str(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Properties absent from the message keep their defaults here, so a delivery_mode of -1 means that
// none was sent, as opposed to 1 or 2.
struct Delivery {
  std::string exchange, routing_key, body, content_type, message_id;
  int delivery_mode = -1;
};

// A plain rabbitmq-c consumer used to see what the transport sent.
class Observer {
 public:
  // Returns with the queue bound, which is why tests build an Observer before they publish: a
  // topic exchange drops messages that no queue is bound for. The default binding "#" matches any
  // routing key.
  explicit Observer(const std::string& exchange, const std::string& binding = "#") {
    st_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    EXPECT_EQ(amqp_socket_open(sock, "127.0.0.1", g_rabbit->port()), AMQP_STATUS_OK);
    // Heartbeat 0 turns heartbeats off. This connection is serviced only inside Next, so a long
    // pause in a test could otherwise make the broker close it.
    auto r = amqp_login(st_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    EXPECT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL);
    amqp_channel_open(st_, 1);
    Check();
    DeclareExchange(exchange);
    // An empty name lets the broker choose one. The queue is exclusive and auto-deleted, so
    // observers do not share messages and leave nothing behind.
    auto* q = amqp_queue_declare(st_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    Check();
    // The name in the reply lies in memory of the connection; the copy stays valid through the
    // calls below and is freed after the last of them.
    amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(st_, 1, queue, amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(binding.c_str()), amqp_empty_table);
    Check();
    // Consumes with automatic acknowledgement, so Next has nothing to acknowledge.
    amqp_basic_consume(st_, 1, queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    Check();
    amqp_bytes_free(queue);
  }
  ~Observer() {
    amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st_);
  }

  void DeclareExchange(const std::string& exchange) {
    // Declares a durable topic exchange. Repeating the declaration with the same arguments is
    // harmless, so several observers can name one exchange.
    amqp_exchange_declare(st_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"),
                          0, 1, 0, 0, amqp_empty_table);
    Check();
  }

  // Gives nullopt on a timeout and on any other failure alike. Tests use it both ways: ASSERT_TRUE
  // for an expected message and a short wait to show that none comes.
  std::optional<Delivery> Next(std::chrono::milliseconds wait = 5s) {
    // Lets the library reuse the memory of earlier deliveries, which would otherwise grow over
    // thousands of messages.
    amqp_maybe_release_buffers(st_);
    amqp_envelope_t env;
    // Splits the wait into seconds and microseconds: 300 ms becomes 0 s and 300000 us, 5 s becomes
    // 5 s and 0 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    auto r = amqp_consume_message(st_, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    Delivery d;
    d.exchange = Str(env.exchange);
    d.routing_key = Str(env.routing_key);
    d.body = Str(env.message.body);
    const auto& p = env.message.properties;
    // A property field has a meaning only when its flag is set.
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.content_type = Str(p.content_type);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.delivery_mode = p.delivery_mode;
    if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) d.message_id = Str(p.message_id);
    // The strings above are copies, so the envelope can be released before returning.
    amqp_destroy_envelope(&env);
    return d;
  }

 private:
  // Looks at the reply of the latest synchronous call, so it has to follow that call directly.
  void Check() { EXPECT_EQ(amqp_get_rpc_reply(st_).reply_type, AMQP_RESPONSE_NORMAL); }
  amqp_connection_state_t st_;
};

// Open channels of the test user's connections, and their heartbeat settings.
struct UserConnections {
  int connections = 0;
  int channels = 0;
  std::vector<int> timeouts;
};
// Parses lines such as "hj-test 1 10" (user, channels, timeout) and sums them for the test user.
// If the command fails, the test is marked failed and zeros are returned.
UserConnections ListUserConnections() {
  UserConnections out;
  auto text = g_rabbit->Ctl(
      {"list_connections", "-q", "--no-table-headers", "user", "channels", "timeout"});
  EXPECT_TRUE(text.ok()) << text.error().message();
  if (!text.ok()) return out;
  std::istringstream in(*text);
  std::string user;
  int channels = 0, timeout = 0;
  while (in >> user >> channels >> timeout) {
    if (user != kUser) continue;
    ++out.connections;
    out.channels += channels;
    out.timeouts.push_back(timeout);
  }
  return out;
}

// On failure it records the error and returns an empty Created, so callers check c.mq before they
// use it.
Created NewClient(RabbitMQConfig cfg = Cfg()) {
  auto c = NewRabbitClient(cfg);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : Created{};
}

Context WithExchange(const std::string& x) {
  return Context().WithValue("exchange", x);
}

TEST(RabbitPublish, RoutingKeyPropertiesAndBodyReachAConsumer) {
  Observer obs("hj.rk");
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  // Seven characters of JSON, a NUL and the byte 0xff make the explicit length of 9. Without the
  // length the string would end at the NUL, and the test would not show that binary bodies pass
  // unchanged.
  const std::string payload("{\"a\":1}\0\xff", 9);
  ASSERT_TRUE(c.mq->Publish(WithExchange("hj.rk"), {"data", "P", "T", "D"}, payload).ok());
  auto d = obs.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->exchange, "hj.rk");
  EXPECT_EQ(d->routing_key, "data.P.T.D");
  EXPECT_EQ(d->content_type, "text/plain");
  // Mode 1 is a transient message, the counterpart of the 2 that Persistent gives.
  EXPECT_EQ(d->delivery_mode, 1);
  EXPECT_EQ(d->body, payload);
  // Heartbeat of 10 s negotiated on the transport's connection.
  auto conns = ListUserConnections();
  // The observer logs in as another user and is not counted, so this one connection is the
  // transport's.
  ASSERT_EQ(conns.connections, 1);
  EXPECT_EQ(conns.timeouts[0], 10);
  c.cleanup();
  // After cleanup a publication has to fail instead of connecting again.
  EXPECT_FALSE(c.mq->Publish(WithExchange("hj.rk"), {"x"}, "late").ok());
}

// The type's own spelling is part of the routing key, which shows that the client just created
// delivered the message and not one of an earlier round.
TEST(RabbitPublish, SelectedByTypeInAnyCase) {
  Observer obs("hj.sel");
  for (std::string type : {"rabbit", "Rabbit", "RABBIT"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Rabbit = Cfg();
    auto c = NewMQ(cfg);
    ASSERT_TRUE(c.ok()) << type << ": " << c.error().message();
    ASSERT_TRUE(c->mq->Publish(WithExchange("hj.sel"), {"t", type}, "x").ok());
    auto d = obs.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routing_key, "t." + type);
    c->cleanup();
  }
}

TEST(RabbitPublish, ExchangeFromContextElseFromConfiguration) {
  Observer from_cfg("hj.cfgx");
  Observer from_ctx("hj.ctxx");
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.cfgx";
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish(Context(), {"a", "b"}, "1").ok());
  ASSERT_TRUE(c.mq->Publish(WithExchange("hj.ctxx"), {"c"}, "2").ok());
  auto d1 = from_cfg.Next();
  auto d2 = from_ctx.Next();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->routing_key, "a.b");
  EXPECT_EQ(d2->routing_key, "c");
  // Both publications have been received by now; a short silence shows that the context's exchange
  // replaced the configured one and that "2" did not go to both.
  EXPECT_FALSE(from_cfg.Next(300ms));
  c.cleanup();
}

TEST(RabbitPublish, NoExchangeAnywhereFailsAndLeavesNoChannelOpen) {
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  // Repeated so that a channel leaked by each failed call would add up to three in the count
  // below.
  for (int i = 0; i < 3; ++i) {
    Status st = c.mq->Publish(Context(), {"data", "P", "T", "D"}, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "context exchange not found");
  }
  auto conns = ListUserConnections();
  EXPECT_EQ(conns.connections, 1);
  EXPECT_EQ(conns.channels, 0);
  c.cleanup();
}

// Checks that channels are reused: 5000 messages to one exchange must leave a single channel, and
// 40 further exchanges at most 16.
TEST(RabbitPublish, ManyThousandsOfPublicationsKeepChannelsBounded) {
  Observer obs("hj.many");
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(c.mq->Publish(WithExchange("hj.many"), {"m", std::to_string(i)}, "x").ok()) << i;
  }
  // Reads only after all the sends, so the order of the whole run is checked as well as its
  // completeness.
  for (int i = 0; i < kCount; ++i) {
    auto d = obs.Next();
    ASSERT_TRUE(d) << "missing delivery " << i;
    ASSERT_EQ(d->routing_key, "m." + std::to_string(i));
  }
  EXPECT_EQ(ListUserConnections().channels, 1);

  // Many exchanges: the open channels stay bounded.
  for (int i = 0; i < 40; ++i) obs.DeclareExchange("hj.many." + std::to_string(i));
  // Each exchange is declared beforehand, so no channel is closed by the broker for a missing
  // exchange and the count reflects the transport's own limit.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(c.mq->Publish(WithExchange("hj.many." + std::to_string(i)), {"k"}, "x").ok());
  }
  EXPECT_LE(ListUserConnections().channels, 16);
  c.cleanup();
}

TEST(RabbitPublish, RefusedExchangeDoesNotDisturbOtherPublications) {
  Observer obs("hj.good");
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  // The broker closes the channel of a missing exchange after the call.
  for (int i = 0; i < 50; ++i) {
    // Success here means that the message was handed over, not that it was routed: the refusal
    // arrives later and must not hit the next publication.
    ASSERT_TRUE(c.mq->Publish(WithExchange("hj.missing"), {"a"}, "lost").ok());
    ASSERT_TRUE(c.mq->Publish(WithExchange("hj.good"), {"n", std::to_string(i)}, "x").ok());
  }
  for (int i = 0; i < 50; ++i) {
    auto d = obs.Next();
    ASSERT_TRUE(d) << "missing delivery " << i;
    // Consecutive numbers show that none of the 50 valid messages was lost or reordered while the
    // broker closed channels in between.
    EXPECT_EQ(d->routing_key, "n." + std::to_string(i));
  }
  c.cleanup();
}

TEST(RabbitPublish, ConcurrentPublishersAllArrive) {
  Observer obs("hj.conc");
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  constexpr int kThreads = 4, kEach = 2500;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the join.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted rather than asserted: a fatal assertion would only leave this
        // lambda, not the test.
        if (!c.mq->Publish(WithExchange("hj.conc"), {"t" + std::to_string(t), std::to_string(i)},
                           "x")
                 .ok())
          failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // next[t] is the number expected next from publisher t. The threads may interleave freely, but
  // each one's own sequence has to rise without gaps.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto d = obs.Next();
    ASSERT_TRUE(d) << "after " << n << " deliveries";
    // Takes the digit after the "t": "t2.17" gives 2. This works for at most ten publishers.
    int t = d->routing_key[1] - '0';
    // Each publisher's messages keep their order.
    ASSERT_EQ(d->routing_key, "t" + std::to_string(t) + "." + std::to_string(next[t]));
    next[t]++;
  }
  c.cleanup();
}

// Collects handler calls.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // The handler keeps a pointer to this object, so the subscription has to end before the object
  // is destroyed.
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string&) {
      std::lock_guard lk(mu);
      calls.emplace_back(topic, parts);
      cv.notify_all();
    };
  }
  // The predicate is also checked before waiting, so calls that arrived earlier count and no
  // notification can be missed.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return calls.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// splitN limits the parts as in a bounded split: for "a.b.c", 2 keeps the remainder together as
// "b.c", 1 leaves the key whole, 0 yields no parts and -1 splits everywhere.
TEST(RabbitConsume, SplitsTheRoutingKeyAndDeliversInOrder) {
  struct Case {
    int splitN;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {-1, {"a", "b", "c"}},
      {2, {"a", "b.c"}},
      {1, {"a.b.c"}},
      {0, {}},
  };
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.splitN);
    // A queue for each case keeps the messages of one round out of the next.
    const std::string queue = "hj.q.split" + std::to_string(n++);
    Context ctx = Context().WithValue("exchange", "hj.sub").WithValue("queue", queue);
    Received got;
    ASSERT_TRUE(c.mq->Consume(ctx, {"a", "*", "c"}, tc.splitN, got.handler()).ok());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.mq->Publish(ctx, {"a", "b", "c"}, "x").ok());
    // "a.b.d" does not match the binding a.*.c and must not raise the count.
    ASSERT_TRUE(c.mq->Publish(ctx, {"a", "b", "d"}, "not bound").ok());
    ASSERT_TRUE(got.WaitFor(20));
    // WaitFor returns at the twentieth call; the pause gives a surplus delivery time to show up
    // before the exact count is checked.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(got.size(), 20u);
    for (const auto& [topic, parts] : got.calls) {
      EXPECT_EQ(topic, "a.b.c");
      EXPECT_EQ(parts, tc.parts);
    }
    // Ends the subscription before `got` leaves the scope of the loop, as its handler points to
    // it.
    ASSERT_TRUE(c.mq->UnSubscription(ctx, {"a", "*", "c"}).ok());
  }
  c.cleanup();
}

TEST(RabbitConsume, HandlerCallsArriveOneAtATimeInOrder) {
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  Context ctx = Context().WithValue("exchange", "hj.order").WithValue("queue", "hj.q.order");
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> inside{0}, overlap{0};
  ASSERT_TRUE(c.mq->Consume(ctx, {"o", "#"}, -1,
                            [&](const std::string&, const std::vector<std::string>&,
                                const std::string& body) {
                              // fetch_add returns the earlier value, so anything but 0 means that
                              // another call is still inside the handler.
                              if (inside.fetch_add(1) != 0) overlap++;
                              // Lengthens each call so that overlapping ones would be likely to
                              // meet.
                              std::this_thread::sleep_for(100us);
                              {
                                std::lock_guard lk(mu);
                                bodies.push_back(body);
                              }
                              inside.fetch_sub(1);
                            })
                  .ok());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(c.mq->Publish(ctx, {"o", "x"}, std::to_string(i)).ok());
  // Polls for up to 100 times 50 ms, about 5 s, and holds the lock only while it looks.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(mu);
    if (bodies.size() == 300) break;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(bodies[i], std::to_string(i));
  EXPECT_EQ(overlap.load(), 0);
  c.cleanup();
}

// Two queues on one exchange each receive a copy of a message. One handler throws; the other
// subscription and publishing must carry on.
TEST(RabbitConsume, AFailingHandlerEndsOnlyItsSubscription) {
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  Context ctx = Context().WithValue("exchange", "hj.boom").WithValue("queue", "hj.q.boom");
  Received good;
  ASSERT_TRUE(c.mq->Consume(ctx, {"b", "#"}, -1,
                            [](const std::string&, const std::vector<std::string>&,
                               const std::string&) { throw std::runtime_error("handler broke"); })
                  .ok());
  Context other = Context().WithValue("exchange", "hj.boom").WithValue("queue", "hj.q.fine");
  ASSERT_TRUE(c.mq->Consume(other, {"b", "#"}, -1, good.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(ctx, {"b", "1"}, "x").ok());
  ASSERT_TRUE(good.WaitFor(1));
  // The failed subscription's queue went away with its connection.
  bool gone = false;
  // The queue goes away only after the failure has been processed, so it is looked for up to 20
  // times, 100 ms apart.
  for (int i = 0; i < 20 && !gone; ++i) {
    auto queues = g_rabbit->Ctl({"list_queues", "-q", "--no-table-headers", "name"});
    ASSERT_TRUE(queues.ok());
    gone = queues->find("hj.q.boom") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  // Sent after the failed subscription is gone: the healthy one must still receive, not just have
  // received.
  ASSERT_TRUE(c.mq->Publish(ctx, {"b", "2"}, "x").ok());
  ASSERT_TRUE(good.WaitFor(2));
  c.cleanup();
}

TEST(RabbitConsume, MissingQueueOrExchangeIsRefused) {
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  Received got;
  // The queue is missing here and the exchange in the next call; each refusal names the value that
  // was not found.
  Status st = c.mq->Consume(Context().WithValue("exchange", "x"), {"a"}, -1, got.handler());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context queue not found");
  st = c.mq->Consume(Context().WithValue("queue", "q"), {"a"}, -1, got.handler());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context exchange not found");
  c.cleanup();

  // The configured names stand in for missing context values.
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.cfgsub";
  cfg.Queue = "hj.q.cfgsub";
  Created d = NewClient(cfg);
  ASSERT_TRUE(d.mq);
  ASSERT_TRUE(d.mq->Consume(Context(), {"s", "#"}, -1, got.handler()).ok());
  ASSERT_TRUE(d.mq->Publish(Context(), {"s", "1"}, "x").ok());
  ASSERT_TRUE(got.WaitFor(1));
  // The first call recorded: the refused subscriptions above never ran this shared handler.
  EXPECT_EQ(got.calls[0].first, "s.1");
  d.cleanup();
}

// The observer sees all messages on the exchange, so a missing handler call can be told apart from
// a message that was never published.
TEST(RabbitConsume, UnSubscriptionEndsTheConsumer) {
  Observer obs("hj.unsub");
  Created c = NewClient();
  ASSERT_TRUE(c.mq);
  Context ctx = Context().WithValue("exchange", "hj.unsub").WithValue("queue", "hj.q.unsub");
  Received got;
  ASSERT_TRUE(c.mq->Consume(ctx, {"u", "#"}, -1, got.handler()).ok());
  ASSERT_TRUE(c.mq->Publish(ctx, {"u", "1"}, "x").ok());
  ASSERT_TRUE(got.WaitFor(1));
  // Other parts end nothing.
  ASSERT_TRUE(c.mq->UnSubscription(ctx, {"v", "#"}).ok());
  // The parts given to UnSubscription did not match those of Consume, so this one still arrives.
  ASSERT_TRUE(c.mq->Publish(ctx, {"u", "2"}, "x").ok());
  ASSERT_TRUE(got.WaitFor(2));

  ASSERT_TRUE(c.mq->UnSubscription(ctx, {"u", "#"}).ok());
  ASSERT_TRUE(c.mq->Publish(ctx, {"u", "3"}, "x").ok());
  ASSERT_TRUE(obs.Next() && obs.Next() && obs.Next());  // it was published...
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.size(), 2u);  // ...and not delivered to the ended subscription
  auto queues = g_rabbit->Ctl({"list_queues", "-q", "--no-table-headers", "name"});
  ASSERT_TRUE(queues.ok());
  EXPECT_EQ(queues->find("hj.q.unsub"), std::string::npos);  // auto-deleted with its consumer
  c.cleanup();
}

TEST(RabbitClient, ConnectionErrorsNeverShowThePassword) {
  RabbitMQConfig cfg = Cfg();
  // Differs from the broker's password, so the login fails. The value must then be absent from
  // both the short message and the detailed text.
  cfg.Password = "Wr0ng-s3cret";
  auto bad_login = NewRabbitClient(cfg);
  ASSERT_FALSE(bad_login.ok());
  EXPECT_TRUE(bad_login.error().message().starts_with("创建AMQP客户端错误: "))
      << bad_login.error().message();
  EXPECT_EQ(bad_login.error().message().find("Wr0ng-s3cret"), std::string::npos);
  EXPECT_EQ(bad_login.error().Detailed().find("Wr0ng-s3cret"), std::string::npos);

  cfg.Port = 1;  // nothing listens there
  auto refused = NewRabbitClient(cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("创建AMQP客户端错误: "));
  EXPECT_EQ(refused.error().Detailed().find("Wr0ng-s3cret"), std::string::npos);

  cfg = Cfg();
  // The credentials are valid again here, so the unknown virtual host is what makes the connection
  // fail.
  cfg.VHost = "no-such-vhost";
  EXPECT_FALSE(NewRabbitClient(cfg).ok());
}

// Collects what Send reports, per token.
class Reports : public DeliveryListener {
 public:
  // No text stands for a delivery, a text for the reason of a failure, so one list holds both
  // kinds in order of arrival.
  void Delivered(std::uint64_t token) override { Add(token, std::nullopt); }
  void Failed(std::uint64_t token, const Error& why) override { Add(token, why.message()); }

  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return all_.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  // In the order of arrival.
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> All() {
    // Returns a copy, so tests can walk it without the lock while further reports come in.
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  void Add(std::uint64_t token, std::optional<std::string> failure) {
    std::lock_guard lk(mu_);
    all_.emplace_back(token, std::move(failure));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> all_;
};

// The test user's channels that are in confirm mode.
int ConfirmChannels() {
  auto text = g_rabbit->Ctl({"list_channels", "-q", "--no-table-headers", "user", "confirm"});
  EXPECT_TRUE(text.ok()) << text.error().message();
  if (!text.ok()) return -1;
  std::istringstream in(*text);
  std::string user, confirm;
  int n = 0;
  while (in >> user >> confirm) n += user == kUser && confirm == "true";
  return n;
}

// Runs the same load with and without confirms, since both promise one report for each accepted
// token. The duplicate check works on tokens, the order check on the bodies received.
TEST(RabbitSend, EveryTokenIsReportedOnceAndTheMessagesArriveInOrder) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "with confirms" : "without confirms");
    Observer obs("hj.send");
    RabbitMQConfig cfg = Cfg();
    cfg.Exchange = "hj.send";
    cfg.Confirm = confirm;
    Created c = NewClient(cfg);
    ASSERT_TRUE(c.mq);
    Reports reports;
    c.mq->SetDeliveryListener(&reports);
    EXPECT_TRUE(c.mq->Ready());
    constexpr int kCount = 3000;
    for (int i = 0; i < kCount; ++i) {
      // Tokens start at 1000, so a report that carried an index instead of the caller's token
      // would fall outside the range checked below.
      ASSERT_TRUE(c.mq->Send({"data", "P", "T", "D"}, std::to_string(i), 1000 + i).ok()) << i;
      // Flushes after messages 99, 199 and so on up to 2999, so the last batch is flushed too.
      if (i % 100 == 99) c.mq->Flush();
    }
    // With confirms the acks of the last batch arrive after the last Flush.
    ASSERT_TRUE(reports.WaitFor(kCount)) << reports.size();
    std::vector<int> seen(kCount, 0);
    for (const auto& [token, failure] : reports.All()) {
      ASSERT_FALSE(failure) << *failure;
      ASSERT_GE(token, 1000u);
      ASSERT_LT(token, 1000u + kCount);
      seen[token - 1000]++;
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1) << "token " << 1000 + i;
    // Asks the broker itself whether the sending channel is in confirm mode, rather than relying
    // on the setting.
    EXPECT_EQ(ConfirmChannels(), confirm ? 1 : 0);

    for (int i = 0; i < kCount; ++i) {
      auto d = obs.Next();
      ASSERT_TRUE(d) << "missing delivery " << i;
      ASSERT_EQ(d->body, std::to_string(i));
      ASSERT_EQ(d->routing_key, "data.P.T.D");
      ASSERT_EQ(d->content_type, "text/plain");
    }
    // Publish keeps its own channels beside the sending one.
    ASSERT_TRUE(c.mq->Publish(Context(), {"warn"}, "w").ok());
    auto d = obs.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routing_key, "warn");
    c.cleanup();
    EXPECT_FALSE(c.mq->Ready());
    EXPECT_FALSE(c.mq->Send({"late"}, "x", 1).ok());
    // The refused Send after cleanup is told by its return value alone and must not be reported as
    // well.
    EXPECT_EQ(reports.size(), std::size_t(kCount));
  }
}

// A missing exchange closes only the channel. The outstanding tokens must fail with the broker's
// reason, and a later Send must work without a new client.
TEST(RabbitSend, ConfirmedSendsToAMissingExchangeFailAndTheNextChannelWorks) {
  RabbitMQConfig cfg = Cfg();
  cfg.Confirm = true;
  {
    // No exchange configured: refused at once, nothing reported.
    Created c = NewClient(cfg);
    ASSERT_TRUE(c.mq);
    Reports reports;
    c.mq->SetDeliveryListener(&reports);
    // The error is returned by the call itself, so the listener must stay silent, even after
    // cleanup.
    Status st = c.mq->Send({"a"}, "x", 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "context exchange not found");
    c.cleanup();
    EXPECT_EQ(reports.size(), 0u);
  }
  cfg.Exchange = "hj.send.late";
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);
  Reports reports;
  c.mq->SetDeliveryListener(&reports);
  // The broker refuses them by closing the sending channel.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.mq->Send({"a"}, "lost", i).ok());
  c.mq->Flush();
  // One refusal has to fail all ten outstanding tokens, not just the first.
  ASSERT_TRUE(reports.WaitFor(10));
  for (const auto& [token, failure] : reports.All()) {
    ASSERT_TRUE(failure) << token;
    EXPECT_NE(failure->find("NOT_FOUND"), std::string::npos) << *failure;
  }
  EXPECT_TRUE(c.mq->Ready());    // only the channel was lost
  Observer obs("hj.send.late");  // declares the exchange
  ASSERT_TRUE(c.mq->Send({"b"}, "kept", 100).ok());
  c.mq->Flush();
  // Ten failures and the new message make 11 reports; as they are kept in order of arrival, the
  // last one belongs to token 100.
  ASSERT_TRUE(reports.WaitFor(11));
  EXPECT_EQ(reports.All().back().first, 100u);
  EXPECT_FALSE(reports.All().back().second);
  auto d = obs.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "kept");
  c.cleanup();
}

// Persistent gives delivery mode 2 (kept by durable queues across a broker
// restart); the message id of a Send is the message_id property.
TEST(RabbitSend, PersistentAndMessageIdProperties) {
  for (bool persistent : {false, true}) {
    Observer obs("hj.props");
    RabbitMQConfig cfg = Cfg();
    cfg.Exchange = "hj.props";
    cfg.Persistent = persistent;
    Created c = NewClient(cfg);
    ASSERT_TRUE(c.mq);
    Reports reports;
    c.mq->SetDeliveryListener(&reports);
    ASSERT_TRUE(c.mq->SendWithId({"data", "P"}, "x", "0123456789abcdef0123456789abcdef", 1).ok());
    // An empty id must reach the consumer as no id or an empty one; Delivery shows both as an
    // empty string.
    ASSERT_TRUE(c.mq->SendWithId({"data", "P"}, "y", "", 2).ok());
    c.mq->Flush();
    ASSERT_TRUE(reports.WaitFor(2));
    // The messages are expected in the order of sending, so "x" with its id comes first.
    for (const char* body : {"x", "y"}) {
      auto d = obs.Next();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->body, body);
      EXPECT_EQ(d->delivery_mode, persistent ? 2 : 1);
      EXPECT_EQ(d->message_id, body[0] == 'x' ? "0123456789abcdef0123456789abcdef" : "");
    }
    c.cleanup();
  }
}

// With mandatory publication a message no queue is bound for comes back and
// is reported failed (the sender keeps it and sends it again), while the
// others are acknowledged.
TEST(RabbitSend, MandatoryReturnedMessagesAreReportedFailed) {
  // Only keys below "routed" reach a queue; "nowhere" matches no binding and is returned.
  Observer obs("hj.mandatory", "routed.#");
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.mandatory";
  cfg.Confirm = true;
  cfg.Mandatory = true;
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);
  Reports reports;
  c.mq->SetDeliveryListener(&reports);
  ASSERT_TRUE(c.mq->SendWithId({"routed", "a"}, "1", "id-1", 1).ok());
  ASSERT_TRUE(c.mq->SendWithId({"nowhere"}, "2", "id-2", 2).ok());
  ASSERT_TRUE(c.mq->SendWithId({"routed", "b"}, "3", "id-3", 3).ok());
  // Repeats the message id of token 2 under a new token, as when a message is sent again: both
  // tokens need a report of their own.
  ASSERT_TRUE(c.mq->SendWithId({"nowhere"}, "4", "id-2", 4).ok());
  c.mq->Flush();
  ASSERT_TRUE(reports.WaitFor(4));
  // Sorted by token, since returned and acknowledged messages need not be reported in the order
  // they were sent.
  std::map<std::uint64_t, std::optional<std::string>> by;
  for (auto& [t, f] : reports.All()) by[t] = f;
  EXPECT_FALSE(by[1]) << *by[1];
  EXPECT_FALSE(by[3]) << *by[3];
  ASSERT_TRUE(by[2]);
  EXPECT_NE(by[2]->find("NO_ROUTE"), std::string::npos) << *by[2];
  ASSERT_TRUE(by[4]);
  EXPECT_TRUE(c.mq->Ready());
  c.cleanup();
}

// A broker that stops reading (here a memory alarm blocks publishers) holds
// a write: the watchdog ends it once it has waited for the send timeout.
TEST(RabbitSend, AWriteBlockedByTheBrokerEndsAtTheSendTimeout) {
  Observer obs("hj.blocked");
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.blocked";
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);
  // Short, so that the watchdog acts well within the 60 s the test allows.
  c.mq->SetSendTimeout(2s);
  Reports reports;
  c.mq->SetDeliveryListener(&reports);
  // A limit of 0 raises the memory alarm at once, and the broker stops reading from publishing
  // connections.
  ASSERT_TRUE(g_rabbit->Ctl({"set_vm_memory_high_watermark", "0"}).ok());
  // Lifts the alarm on every way out of the test, including a failed assertion; the broker is
  // shared, and later tests could not publish otherwise.
  struct Restore {
    ~Restore() { (void)g_rabbit->Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  std::atomic<bool> failed{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    // 1 MiB a message, 400 MiB in all, is meant to fill the socket buffers so that a write really
    // blocks.
    const std::string big(1 << 20, 'b');
    for (int i = 0; i < 400 && !failed.load(); ++i) {
      if (!c.mq->Send({"data"}, big, static_cast<std::uint64_t>(i)).ok())
        failed.store(true);
      else
        sent.fetch_add(1);
    }
  });
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!failed.load() && sent.load() < 400 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  // Read before the alarm is lifted, so a write that ends only because of that does not pass as a
  // timeout.
  const bool ended = failed.load();
  // Without this a sender that is still blocked might never finish, and the join would hang.
  if (!ended) (void)g_rabbit->Ctl({"set_vm_memory_high_watermark", "0.4"});
  sender.join();
  EXPECT_TRUE(ended) << "the blocked write never ended; sent " << sent.load();
  EXPECT_LT(sent.load(), 400);
  c.cleanup();
}

// Kept among the last: it stops and restarts the shared broker.
TEST(RabbitReconnect, PublicationsFailDuringAnOutageAndSucceedAfterIt) {
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.restart";
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);
  {
    // The scope closes the observer while the broker still runs; its queue and connection would
    // not outlast the stop.
    Observer obs("hj.restart");
    ASSERT_TRUE(c.mq->Publish(Context(), {"before"}, "x").ok());
    ASSERT_TRUE(obs.Next());
  }
  ASSERT_TRUE(g_rabbit->StopBroker().ok());
  for (int i = 0; i < 5; ++i) {
    // The client is kept and asked five times, 400 ms apart: each call has to report the outage
    // instead of hanging or claiming success.
    EXPECT_FALSE(c.mq->Publish(Context(), {"during"}, "x").ok()) << i;
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(g_rabbit->StartBroker().ok());
  // A new observer, bound before the first "after" message so that it cannot be missed.
  Observer obs("hj.restart");
  bool ok = false;
  // The transport needs some time to connect again; up to 50 tries, 100 ms apart, are allowed.
  for (int i = 0; i < 50 && !ok; ++i) {
    ok = c.mq->Publish(Context(), {"after"}, "x").ok();
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ok);
  auto d = obs.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->routing_key, "after");
  c.cleanup();
}

// Reads a durable queue bound to `exchange` on a thread of its own and
// connects again whenever the broker goes away, so that it sees messages from
// both sides of a broker restart.
class QueueCollector {
 public:
  QueueCollector(std::string exchange, std::string queue)
      : exchange_(std::move(exchange)), queue_(std::move(queue)) {
    EXPECT_TRUE(Connect());  // the queue exists before the first send
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: st_ belongs to the reading thread until it has been joined, and only then
  // may it be closed here.
  ~QueueCollector() {
    stop_ = true;
    thread_.join();
    Disconnect();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  // On failure st_ is null again, which is how Run knows that it has to try once more.
  bool Connect() {
    st_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    if (amqp_socket_open(sock, "127.0.0.1", g_rabbit->port()) != AMQP_STATUS_OK ||
        amqp_login(st_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
            AMQP_RESPONSE_NORMAL) {
      Disconnect();
      return false;
    }
    amqp_channel_open(st_, 1);
    amqp_exchange_declare(st_, 1, amqp_cstring_bytes(exchange_.c_str()),
                          amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    // Durable, neither exclusive nor auto-deleted: the queue has to survive both the broker's
    // restart and the loss of this consumer.
    amqp_queue_declare(st_, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, amqp_empty_table);
    amqp_queue_bind(st_, 1, amqp_cstring_bytes(queue_.c_str()),
                    amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("#"),
                    amqp_empty_table);
    // Acknowledged one by one after they are kept: with automatic
    // acknowledgement the broker drops a message once it hands it to the
    // connection, and one still in the broker's buffers when it stops is lost
    // to the collector although the queue had it.
    amqp_basic_consume(st_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    if (amqp_get_rpc_reply(st_).reply_type != AMQP_RESPONSE_NORMAL) {
      Disconnect();
      return false;
    }
    return true;
  }
  void Disconnect() {
    if (st_ == nullptr) return;
    amqp_destroy_connection(st_);
    st_ = nullptr;
  }
  void Run() {
    while (!stop_) {
      if (st_ == nullptr && !Connect()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      amqp_maybe_release_buffers(st_);
      amqp_envelope_t env;
      // Waits at most 100 ms, so a request to stop is noticed soon even when no messages arrive.
      timeval tv{0, 100000};
      auto r = amqp_consume_message(st_, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        {
          std::lock_guard lk(mu_);
          // Kept before it is acknowledged: if the connection breaks in between, the message comes
          // a second time rather than being lost, so readers of Bodies must expect duplicates.
          bodies_.push_back(Str(env.message.body));
        }
        amqp_basic_ack(st_, env.channel, env.delivery_tag, 0);
        amqp_destroy_envelope(&env);
      } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                   r.library_error == AMQP_STATUS_TIMEOUT)) {
        // A timeout only means that nothing arrived; any other failure drops the connection, and
        // the loop builds a new one.
        Disconnect();  // the broker went away
      }
    }
  }

  const std::string exchange_, queue_;
  amqp_connection_state_t st_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Also stops and restarts the shared broker. The test plays the sender: a
// failed message is sent again, a refused Send is retried, nothing is sent
// while the transport is not ready. Persistent, as the promise of surviving a
// broker restart needs: a confirmed message that is not persistent lives in
// memory, and one the collector had not read yet when the broker stopped (a
// busy machine) was lost with the broker, as documented.
TEST(RabbitReconnect, ConfirmedSendsRideOutABrokerRestartWithoutLoss) {
  // Created before the client, so the durable queue is bound before the first message is sent.
  QueueCollector collector("hj.confirm.restart", "hj.q.confirm.restart");
  RabbitMQConfig cfg = Cfg();
  cfg.Exchange = "hj.confirm.restart";
  cfg.Confirm = true;
  cfg.Persistent = true;
  Created c = NewClient(cfg);
  ASSERT_TRUE(c.mq);

  // Connects two numberings: an id names a message and stays, a token names one attempt. Id 7 may
  // first go out as token 8 and, after a failure, again as token 2100. The lock covers its use by
  // the sending thread and by the reports.
  struct Sender : DeliveryListener {
    std::mutex mu;
    std::deque<int> again;                  // failed ids, sent again first
    std::map<std::uint64_t, int> id_of;     // token -> id
    std::map<std::uint64_t, int> reported;  // token -> reports
    std::set<int> delivered;
    int failed = 0;
    void Delivered(std::uint64_t token) override {
      std::lock_guard lk(mu);
      reported[token]++;
      // at() relies on the token having been entered before Send, as the report may arrive before
      // Send returns.
      delivered.insert(id_of.at(token));
    }
    void Failed(std::uint64_t token, const Error&) override {
      std::lock_guard lk(mu);
      reported[token]++;
      again.push_back(id_of.at(token));
      failed++;
    }
  } s;
  c.mq->SetDeliveryListener(&s);

  std::set<std::uint64_t> refused;  // tokens whose Send failed
  std::uint64_t token = 0;
  int next = 0;         // ids taken so far
  int limit = INT_MAX;  // ids to take in all
  std::atomic<bool> restarted{false};
  // The sender runs on a thread of its own: the broker is restarted from
  // this thread, which outlives it (the broker gets SIGTERM when the thread
  // that started it ends).
  std::thread sender([&] {
    int sent = 0;
    // The restart alone takes 10-60 s on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (;;) {
      {
        std::lock_guard lk(s.mu);
        // Until 1,000 messages after the restart are delivered as well.
        if (restarted && limit == INT_MAX) limit = next + 1000;
        // Ends only when all ids taken have been delivered: if 1200 were taken when the restart is
        // noticed, the limit becomes 2200 and 2200 distinct ids are awaited.
        if (next == limit && s.delivered.size() == std::size_t(limit)) break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::lock_guard lk(s.mu);
        ADD_FAILURE() << "gave up: " << s.delivered.size() << " delivered, " << next << " taken, "
                      << s.again.size() << " to send again, ready " << c.mq->Ready();
        break;
      }
      if (!c.mq->Ready()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      int id = -1;
      {
        std::lock_guard lk(s.mu);
        // Failed messages go before new ones, so they cannot pile up behind a growing sequence.
        if (!s.again.empty()) {
          id = s.again.front();
          s.again.pop_front();
        } else if (next < limit) {
          id = next++;
        }
        // Each attempt gets a new token, so a second report for an old attempt would show up as a
        // duplicate.
        if (id >= 0) s.id_of[++token] = id;
      }
      if (id < 0) {
        // Nothing is left to send for now: the flush pushes out what is buffered, and the pause
        // leaves time for reports that may return failed ids.
        c.mq->Flush();
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!c.mq->Send({"r", std::to_string(id)}, std::to_string(id), token).ok()) {
        std::lock_guard lk(s.mu);
        refused.insert(token);
        // A refused Send brings no report, so the id has to be put back here or it would be lost.
        s.again.push_front(id);
      }
      // About 2,000 messages/s, which the collector follows closely.
      if (++sent % 50 == 0) {
        c.mq->Flush();
        std::this_thread::sleep_for(25ms);
      }
    }
  });
  // Lets up to about 800 messages flow first, so the stop hits a running stream.
  std::this_thread::sleep_for(400ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Not a fatal assertion: returning while the sender thread is joinable would terminate the
  // process. The result of the start is likewise checked only after the join.
  EXPECT_TRUE(g_rabbit->StopBroker().ok());
  const auto t1 = std::chrono::steady_clock::now();
  Status started = g_rabbit->StartBroker();
  restarted = true;
  std::cout << "broker stopped in " << (t1 - t0) / 1ms << " ms, started in "
            << (std::chrono::steady_clock::now() - t1) / 1ms << " ms\n";
  sender.join();
  ASSERT_TRUE(started.ok()) << started.error().message();
  c.cleanup();
  // If the sender gave up, `limit` may still be INT_MAX, and the loops below would run over ids
  // that were never sent.
  ASSERT_FALSE(HasFailure());

  {
    std::lock_guard lk(s.mu);
    for (std::uint64_t t = 1; t <= token; ++t) {
      // An accepted token needs exactly one report, a refused one none. A token without an entry
      // reads as 0 through operator[].
      const int want = refused.count(t) ? 0 : 1;
      ASSERT_EQ(s.reported[t], want) << "token " << t;
    }
    std::cout << "confirmed restart: " << limit << " messages, " << token << " sends, "
              << refused.size() << " refused, " << s.failed << " failed and sent again\n";
  }
  // A set, because a message whose confirm was lost in the restart is sent again and may arrive
  // twice; loss is checked, not duplication.
  std::set<int> arrived;
  // The collector may lag behind the confirms, so it gets up to 300 times 100 ms, about 30 s, to
  // catch up.
  for (int i = 0; i < 300 && arrived.size() < std::size_t(limit); ++i) {
    for (const auto& b : collector.Bodies()) arrived.insert(std::stoi(b));
    if (arrived.size() < std::size_t(limit)) std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < limit; ++i) ASSERT_TRUE(arrived.count(i)) << "lost message " << i;
}

}  // namespace
}  // namespace hj::mq
