#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/mq/mq.h"
#include "runtime/mq/mqtt/mqtt.h"
#include "runtime/mq/mqtt/mqtt_packets.h"

namespace hj::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitN, FollowsSplitNRules) {
  struct Case {
    std::string topic;
    char sep;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"logs/p/debug/x", '/', 3, {"logs", "p", "debug/x"}},
      {"a/b/c", '/', 2, {"a", "b/c"}},
      {"a/b/c", '/', 0, {}},
      {"a/b/c", '/', -1, {"a", "b", "c"}},
      {"a/b/c", '/', 1, {"a/b/c"}},
      {"a/b/c", '/', 10, {"a", "b", "c"}},
      {"a.b.c", '.', -1, {"a", "b", "c"}},
      {"a.b.c", '/', -1, {"a.b.c"}},
      {"/a//b/", '/', -1, {"", "a", "", "b", ""}},
      {"", '/', -1, {""}},
      {"", '/', 2, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitN(c.topic, c.sep, c.n), c.want) << c.topic << " n=" << c.n;
  }
}

TEST(JoinParts, JoinsWithSeparator) {
  EXPECT_EQ(JoinParts({"data", "P", "T", "D"}, "/"), "data/P/T/D");
  EXPECT_EQ(JoinParts({"data", "P", "T", "D"}, "."), "data.P.T.D");
  EXPECT_EQ(JoinParts({"logs"}, "/"), "logs");
  EXPECT_EQ(JoinParts({}, "/"), "");
}

TEST(ConfigDNS, MQTTAddress) {
  MQTTConfig c;
  c.Host = "mqtt";
  c.Port = 1883;
  c.Password = "secret";
  EXPECT_EQ(c.DNS(), "tcp://mqtt:1883");
}

TEST(ConfigDNS, RabbitAddressEncodesUserPasswordAndVhost) {
  RabbitMQConfig c;
  c.Host = "rabbitmq";
  c.Port = 5672;
  c.Username = "admin";
  c.Password = "tovask";
  EXPECT_EQ(c.DNS(), "amqp://admin:tovask@rabbitmq:5672/");
  c.VHost = "/";
  EXPECT_EQ(c.DNS(), "amqp://admin:tovask@rabbitmq:5672/%2F");
  c.Username = "a@b:c";
  c.Password = "p/w%d #?";
  c.VHost = "prod/v1";
  EXPECT_EQ(c.DNS(), "amqp://a%40b%3Ac:p%2Fw%25d%20%23%3F@rabbitmq:5672/prod%2Fv1");
  c.Username = "用户";
  c.Password = "-._~";
  c.VHost = "";
  EXPECT_EQ(c.DNS(), "amqp://%E7%94%A8%E6%88%B7:-._~@rabbitmq:5672/");
}

TEST(NewMQ, RefusesUnknownTypes) {
  for (std::string t : {"amqp", "", "mqtts", " mqtt", "rabbitmq", "kafka2"}) {
    Config cfg;
    cfg.Type = t;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().message(), "未知mq类型") << t;
  }
}

TEST(NewMQ, KnownTypesAreNotRefusedAsUnknown) {
  // Nothing listens on this address: the AMQP transport fails with its own
  // error (or "rabbit传输未编译" when it is not part of the build), never
  // with the unknown-type error.
  for (std::string t : {"rabbit", "RABBIT", "Rabbit"}) {
    Config cfg;
    cfg.Type = t;
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = 1;
    auto r = NewMQ(cfg);
    if (r.ok()) {
      r->cleanup();
      continue;
    }
    EXPECT_NE(r.error().message(), "未知mq类型") << t;
  }
}

TEST(MQTTOptions, DefaultsAndValidation) {
  MQTTConfig c;
  c.Host = "mqtt";
  c.Port = 1883;
  auto o = ResolveMQTTOptions(c);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->keepAlive, 60);
  EXPECT_EQ(o->connectTimeout, std::chrono::seconds(20));
  EXPECT_EQ(o->protocolVersion, 4);

  c.KeepAlive = 30;
  c.ConnectTimeout = 5;
  c.ProtocolVersion = 3;
  o = ResolveMQTTOptions(c);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->keepAlive, 30);
  EXPECT_EQ(o->connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o->protocolVersion, 3);

  struct Bad {
    void (*edit)(MQTTConfig&);
    const char* mentions;
  };
  const Bad bad[] = {
      {[](MQTTConfig& m) { m.ProtocolVersion = 5; }, "protocolVersion 5"},
      {[](MQTTConfig& m) { m.ProtocolVersion = 2; }, "protocolVersion 2"},
      {[](MQTTConfig& m) { m.KeepAlive = 4; }, "keepAlive 4"},
      {[](MQTTConfig& m) { m.KeepAlive = 65536; }, "keepAlive 65536"},
      {[](MQTTConfig& m) { m.ConnectTimeout = 100000; }, "connectTimeout 100000"},
      {[](MQTTConfig& m) { m.Port = 0; }, "port 0"},
      {[](MQTTConfig& m) { m.Port = 70000; }, "port 70000"},
      {[](MQTTConfig& m) { m.Host.clear(); }, "host"},
  };
  for (const auto& b : bad) {
    MQTTConfig m;
    m.Host = "mqtt";
    m.Port = 1883;
    b.edit(m);
    auto r = ResolveMQTTOptions(m);
    ASSERT_FALSE(r.ok()) << b.mentions;
    EXPECT_NE(r.error().message().find(b.mentions), std::string::npos) << r.error().message();
  }
}

TEST(MQTTOptions, BadProtocolVersionFailsCreationBeforeConnecting) {
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = 1;
  cfg.MQTT.ProtocolVersion = 5;
  auto r = NewMQ(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("protocolVersion 5"), std::string::npos)
      << r.error().message();
}

TEST(MqttWire, PublishRoundTripsThroughTheReaderSplitAnywhere) {
  // Two publications (the second with a payload long enough for a two-byte
  // remaining length) and a PUBACK in one stream, read back at every split.
  std::string big(200, 'p');
  std::string stream;
  ASSERT_EQ(mqttwire::PublishSize(10, 3, 1), 2u + 2 + 10 + 2 + 3);
  mqttwire::AppendPublish(stream, "data/p/t/d", "abc", 1, 0x1234);
  mqttwire::AppendPublish(stream, "data/p/t/e", big, 0, 0);
  EXPECT_EQ(stream.size(), mqttwire::PublishSize(10, 3, 1) + mqttwire::PublishSize(10, 200, 0));
  stream += std::string("\x40\x02\xAB\xCD", 4);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string in = stream.substr(0, cut);
    std::vector<mqttwire::Packet> got;
    std::vector<std::string> bodies;
    auto drain = [&] {
      for (;;) {
        mqttwire::Packet p;
        std::size_t used = 0;
        auto st = mqttwire::ReadPacket(in, p, used);
        ASSERT_NE(st, mqttwire::ReadState::Malformed);
        if (st == mqttwire::ReadState::NeedMore) return;
        got.push_back(p);
        bodies.emplace_back(p.body);
        in.erase(0, used);
      }
    };
    drain();
    in += stream.substr(cut);
    drain();
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[0].type, mqttwire::kPublish);
    EXPECT_EQ(got[0].flags, 0x02);  // QoS 1, no DUP, no retain
    EXPECT_EQ(bodies[0], std::string("\0\x0a"
                                     "data/p/t/d\x12\x34"
                                     "abc",
                                     17));
    EXPECT_EQ(got[1].flags, 0x00);
    EXPECT_EQ(bodies[1].size(), 12u + big.size());
    EXPECT_EQ(got[2].type, mqttwire::kPuback);
    EXPECT_EQ(bodies[2], "\xAB\xCD");
  }
  // A remaining length that runs past four bytes.
  mqttwire::Packet p;
  std::size_t used = 0;
  EXPECT_EQ(mqttwire::ReadPacket(std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), p, used),
            mqttwire::ReadState::Malformed);
  EXPECT_EQ(mqttwire::PublishSize(70000, 1, 0), 0u);
}

}  // namespace
}  // namespace hj::mq
