/*
 * Checks how a Kafka configuration becomes the named settings handed to the client library.
 * CommonSettings validates the broker list and the version, so it can fail, while the producer and
 * consumer settings are returned directly. The broker version steers several values at once: what
 * the client assumes about the broker, whether the producer is idempotent, and how many requests
 * may be in flight. The lists are turned into maps, so the order of the settings does not matter
 * here.
 */
#include "runtime/mq/kafka/kafka_config.h"

#include <gtest/gtest.h>

#include <map>

namespace hj::mq::kafka {
namespace {

TEST(KafkaVersion, ParsesTheTwoFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    KafkaVersion want;
  };
  // A version of three numbers gets 0 as its fourth, so 2.8.1 becomes {2, 8, 1, 0}. A number too
  // large for 32 bits is refused and does not wrap.
  const Case cases[] = {
      {"0.10.2.0", true, {0, 10, 2, 0}},
      {"0.11.0.2", true, {0, 11, 0, 2}},
      {"0.8.2.2", true, {0, 8, 2, 2}},
      {"2.8.1", true, {2, 8, 1, 0}},
      {"1.0.0", true, {1, 0, 0, 0}},
      {"10.20.30", true, {10, 20, 30, 0}},
      {"2.8", false, {}},      // too short
      {"0.10.2", false, {}},   // before 1.0 four numbers are needed
      {"2.8.1.0", false, {}},  // from 1.0 on exactly three
      {"2.8.x", false, {}},
      {"v2.8.1", false, {}},
      {"2.8.1 ", false, {}},
      {"2..8.1", false, {}},
      {"00.10.2.0", false, {}},  // "0" then a dot is required
      {"0.99999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseKafkaVersion(c.text);
    // Has to stop the case on a mismatch, because the lines below read either the value or the
    // error.
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.error().message(), std::string("invalid version `") + c.text + "`");
    }
  }
}

// Looking up a missing key with [] gives an empty string, so the tests use count where a setting
// has to be absent.
std::map<std::string, std::string> AsMap(const Settings& s) {
  return {s.begin(), s.end()};
}

KafkaConfig Base() {
  KafkaConfig c;
  c.Brokers = {"k1:9092", "k2:9092"};
  return c;
}

TEST(KafkaSettings, VersionDecidesWhatTheClientAssumes) {
  struct Case {
    std::string version;
    std::string fallback;
    std::string ask;
  };
  const Case cases[] = {
      {"", "0.10.2.0", "true"},  // empty means 0.10.2.0
      {"2.8.1", "2.8.1", "true"},
      {"0.11.0.2", "0.11.0.2", "true"},
      {"0.9.0.1", "0.9.0.1", "false"},  // such brokers cannot tell their versions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    KafkaConfig cfg = Base();
    cfg.Version = c.version;
    auto s = CommonSettings(cfg);
    ASSERT_TRUE(s.ok());
    auto m = AsMap(*s);
    EXPECT_EQ(m["broker.version.fallback"], c.fallback);
    EXPECT_EQ(m["api.version.request"], c.ask);
  }
}

TEST(KafkaSettings, ChecksAndFixedValues) {
  KafkaConfig cfg;
  // No brokers are set yet, and that alone is an error.
  auto s = CommonSettings(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "kafka地址为空");

  cfg = Base();
  cfg.Version = "2.8";
  s = CommonSettings(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "解析kafka的version错误:invalid version `2.8`");
  // The message gets a prefix of its own, and the parser's error stays reachable as the cause.
  ASSERT_NE(s.error().cause(), nullptr);

  cfg = Base();
  s = CommonSettings(cfg);
  ASSERT_TRUE(s.ok());
  auto m = AsMap(*s);
  EXPECT_EQ(m["bootstrap.servers"], "k1:9092,k2:9092");
  EXPECT_EQ(m.count("client.id"), 0u);  // the library's default
  // 5 is used when MaxOpenRequests is not set.
  EXPECT_EQ(m["max.in.flight.requests.per.connection"], "5");
  cfg.ClientID = "driver-1";
  cfg.MaxOpenRequests = 1;
  m = AsMap(*CommonSettings(cfg));
  EXPECT_EQ(m["client.id"], "driver-1");
  EXPECT_EQ(m["max.in.flight.requests.per.connection"], "1");

  // Idempotent unless the brokers are older than 0.11; retries then keep the
  // order of a partition.
  auto p = AsMap(ProducerSettings(cfg));
  EXPECT_EQ(p["enable.idempotence"], "true");
  EXPECT_EQ(p["acks"], "all");
  EXPECT_EQ(p["max.in.flight.requests.per.connection"], "1");  // MaxOpenRequests 1
  KafkaConfig busy = cfg;
  busy.MaxOpenRequests = 10;
  // The client library allows at most 5 requests in flight with idempotence, so 10 is lowered to
  // 5.
  EXPECT_EQ(AsMap(ProducerSettings(busy))["max.in.flight.requests.per.connection"], "5");
  busy.Version = "0.10.2.0";
  auto old = AsMap(ProducerSettings(busy));
  EXPECT_EQ(old.count("enable.idempotence"), 0u);
  EXPECT_EQ(old["acks"], "1");
  // Without idempotence a retried batch could land behind a later one, so a single request in
  // flight keeps the order and the configured 10 is ignored.
  EXPECT_EQ(old["max.in.flight.requests.per.connection"], "1");
  busy.Version = "0.11.0.2";
  EXPECT_EQ(AsMap(ProducerSettings(busy))["enable.idempotence"], "true");
  EXPECT_EQ(p["message.send.max.retries"], "3");
  EXPECT_EQ(p["retry.backoff.ms"], "100");
  EXPECT_EQ(p["request.timeout.ms"], "10000");
  EXPECT_EQ(p["message.max.bytes"], "1000000");
  EXPECT_EQ(p["compression.codec"], "none");

  auto c = AsMap(ConsumerSettings(cfg));
  EXPECT_EQ(c["partition.assignment.strategy"], "range");
  EXPECT_EQ(c["session.timeout.ms"], "10000");
  // The heartbeat fits three times into the session timeout, so one lost heartbeat does not cost
  // the consumer its place in the group.
  EXPECT_EQ(c["heartbeat.interval.ms"], "3000");
  EXPECT_EQ(c["auto.offset.reset"], "latest");
  EXPECT_EQ(c["enable.auto.commit"], "true");
  EXPECT_EQ(c["auto.commit.interval.ms"], "1000");
  cfg.AutoCommit = false;
  EXPECT_EQ(AsMap(ConsumerSettings(cfg))["enable.auto.commit"], "false");
  cfg.AutoCommit = true;
  EXPECT_EQ(AsMap(ConsumerSettings(cfg))["enable.auto.commit"], "true");
}

}  // namespace
}  // namespace hj::mq::kafka
