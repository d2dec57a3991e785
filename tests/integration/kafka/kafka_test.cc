// The Kafka transport against librdkafka's built-in mock cluster (three
// brokers speaking the Kafka protocol). What the transport sent is read back
// with a plain librdkafka consumer.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mq/kafka/kafka.h"
#include "runtime/mq/mq.h"
#include "support/log_capture.h"

namespace hj::mq {
namespace {

using namespace std::chrono_literals;

// Independent forms of the hashes the balancers name.
std::uint32_t Fnv1a(const std::string& s) {
  // FNV-1a folds each byte in before it multiplies, and the unsigned product wraps modulo 2^32.
  // Reading the string as unsigned char matters: a signed byte of 0x80 or more would be
  // sign-extended and change the upper bits too. The empty string gives the start value,
  // 2166136261.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
// The reflected CRC-32, worked out bit by bit instead of from a table, so that it shares nothing
// with the code under test. The register starts as all ones and is inverted at the end; the empty
// string therefore gives 0.
std::uint32_t Crc32(const std::string& s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    // The mask 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in only when a one is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// One consumed message, copied out in full because the librdkafka message it came from is
// destroyed right after reading.
struct Record {
  std::string topic, key, value;
  std::int32_t partition = -1;
  std::int64_t offset = -1;
  // True only when at least one header is present; an empty header list counts as none.
  bool has_headers = false;
  std::string id_header;  // the value of "hj212-id", when present
};

class MockCluster {
 public:
  // The mock cluster lives inside an ordinary librdkafka handle. That handle is created as a
  // producer but sends nothing itself; it only hosts the brokers. rd_kafka_new takes over the conf
  // when it succeeds, so the conf is not destroyed here.
  MockCluster() {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    host_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(host_, 3);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  ~MockCluster() {
    // The cluster has to go before the handle that hosts it.
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(host_);
  }
  void CreateTopic(const std::string& name, int partitions) {
    // The replication factor of 3 matches the number of brokers made in the constructor. A failed
    // ASSERT returns from this helper only: the test is marked as failed, but its body goes on.
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 3),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  const std::string& bootstraps() const { return bootstraps_; }
  // The next `errors.size()` produce requests fail with these codes.
  void FailProduceRequests(const std::vector<rd_kafka_resp_err_t>& errors) {
    // Each Produce request that arrives takes one code from this queue, whatever its topic, and a
    // retry is a request of its own. Tests therefore count attempts, not messages, when they
    // choose how many errors to push.
    rd_kafka_mock_push_request_errors_array(mc_, 0 /* Produce */, errors.size(), errors.data());
  }
  // Every broker answers after `rtt` (so that requests overlap in flight).
  void SetRtt(std::chrono::milliseconds rtt) {
    // Broker ids run from 1, so the bounds here and in SetBrokersUp must follow the broker count
    // given in the constructor.
    for (std::int32_t id = 1; id <= 3; ++id)
      rd_kafka_mock_broker_set_rtt(mc_, id, static_cast<int>(rtt.count()));
  }
  // Every broker refuses connections (false) or accepts them again (true).
  void SetBrokersUp(bool up) {
    for (std::int32_t id = 1; id <= 3; ++id) {
      if (up) {
        rd_kafka_mock_broker_set_up(mc_, id);
      } else {
        rd_kafka_mock_broker_set_down(mc_, id);
      }
    }
  }
  // Turns the comma-separated bootstrap string into the list that KafkaConfig::Brokers takes:
  // "a:1,b:2,c:3" becomes three entries.
  std::vector<std::string> Brokers() const {
    std::vector<std::string> out;
    std::string cur;
    for (char c : bootstraps_) {
      if (c == ',') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    // The last address has no comma after it, so the loop leaves it in cur.
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  // Reads every record of `topic` up to the end of each partition's log.
  std::vector<Record> ReadToEnd(const std::string& topic, int partitions,
                                std::chrono::milliseconds limit = 15s) {
    // A count of SIZE_MAX is never reached, so only the end of every partition or the time limit
    // stops the read. When the limit strikes first, the result is silently shorter.
    return Read(topic, partitions, SIZE_MAX, limit, /*to_end=*/true);
  }
  // Reads `count` records of `topic` from the beginning of every partition
  // (fewer when `to_end` and every partition's log ends before).
  std::vector<Record> Read(const std::string& topic, int partitions, std::size_t count,
                           std::chrono::milliseconds limit = 15s, bool to_end = false) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "test-reader", err, sizeof err);
    // Reading must leave no committed offsets behind; every call starts again from the beginning
    // of the log.
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    // End-of-partition events are off by default. Without them `ended` stays empty, and the loop
    // below stops only on the count or the time limit.
    if (to_end) rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p)
      rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset =
          RD_KAFKA_OFFSET_BEGINNING;
    // Assigning the partitions by hand skips the group's rebalancing, so reading starts at once at
    // the offsets set above. The list is copied by the call and can be freed straight away.
    rd_kafka_assign(c, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<Record> out;
    std::set<std::int32_t> ended;
    auto end = std::chrono::steady_clock::now() + limit;
    // Three things end the loop: enough records, every partition at its end, or the time limit.
    // Running out of time is not reported as an error, so callers check the size of what they get.
    while (out.size() < count && ended.size() < std::size_t(partitions) &&
           std::chrono::steady_clock::now() < end) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(c, 100);
      if (m == nullptr) continue;
      // An end of partition arrives as a message with an error code. The set counts each partition
      // once even if the event comes again.
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) ended.insert(m->partition);
      // Messages with any other error are skipped, but they still reach the destroy call below.
      if (!m->err) {
        Record r;
        r.topic = rd_kafka_topic_name(m->rkt);
        // A missing key leaves r.key empty, so a null key and an empty key look the same to the
        // tests.
        if (m->key) r.key.assign(static_cast<const char*>(m->key), m->key_len);
        if (m->payload) r.value.assign(static_cast<const char*>(m->payload), m->len);
        r.partition = m->partition;
        r.offset = m->offset;
        rd_kafka_headers_t* h = nullptr;
        // The headers stay the property of the message, which is why the id is copied into the
        // record before the message is destroyed.
        r.has_headers = rd_kafka_message_headers(m, &h) == RD_KAFKA_RESP_ERR_NO_ERROR &&
                        h != nullptr && rd_kafka_header_cnt(h) > 0;
        const void* v = nullptr;
        std::size_t n = 0;
        if (r.has_headers &&
            rd_kafka_header_get_last(h, "hj212-id", &v, &n) == RD_KAFKA_RESP_ERR_NO_ERROR && v)
          r.id_header.assign(static_cast<const char*>(v), n);
        out.push_back(std::move(r));
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(c);
    rd_kafka_destroy(c);
    return out;
  }

  // Committed offsets of `group` on the partitions of `topic` (-1001 when none).
  std::vector<std::int64_t> Committed(const std::string& group, const std::string& topic,
                                      int partitions) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(parts, topic.c_str(), p);
    std::vector<std::int64_t> out;
    // The consumer neither subscribes nor assigns, so it asks for the group's offsets without
    // joining the group. If the lookup fails or takes more than 10 seconds, the result is an empty
    // vector, which callers tell from "nothing committed" by its size.
    if (rd_kafka_committed(c, parts, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int i = 0; i < parts->cnt; ++i) out.push_back(parts->elems[i].offset);
    }
    rd_kafka_topic_partition_list_destroy(parts);
    rd_kafka_destroy(c);
    return out;
  }

 private:
  rd_kafka_t* host_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string bootstraps_;
};

class KafkaTest : public ::testing::Test {
 protected:
  // Capturing starts before a test makes its first client, so the messages logged at creation can
  // be checked as well.
  void SetUp() override { logs_ = test::LogCapture::Install(); }
  void TearDown() override {
    // The captured log is printed only for a failed test, where it shows what the transport was
    // doing.
    if (HasFailure())
      for (auto& r : logs_->Records()) std::cerr << r.level << " " << r.msg << "\n";
    // Clients are shut down here, while the mock cluster still runs. PublishAndCreationErrors has
    // already run one of these cleanups itself, so a cleanup must bear being called twice.
    for (auto& c : clients_)
      if (c.cleanup) c.cleanup();
  }

  KafkaConfig Cfg() {
    KafkaConfig c;
    c.Brokers = cluster_.Brokers();
    c.GroupID = "hj-group";
    return c;
  }
  // Creates a client and keeps it in clients_ until TearDown. ASSERT cannot be used in a function
  // that returns a value, so a failure is recorded with EXPECT and null is returned; each caller
  // has to check the pointer before using it.
  std::shared_ptr<MQ> Client(KafkaConfig cfg) {
    auto c = NewKafkaClient(cfg);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    clients_.push_back(*c);
    return c->mq;
  }

  // Declared first and so destroyed last, after the clients that talk to it.
  MockCluster cluster_;
  std::shared_ptr<test::LogCapture> logs_;
  std::vector<Created> clients_;
};

// The first part names the Kafka topic and the others are joined with "/" as the record key:
// {"data", "P", "T", "D"} gives topic "data" and key "P/T/D". With a single part, the topic itself
// serves as the key.
TEST_F(KafkaTest, PublishRendersTopicAndKey) {
  cluster_.CreateTopic("data", 3);
  cluster_.CreateTopic("X", 2);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  // Seven characters of JSON, a zero byte and 0x01 make 9 bytes. The explicit length keeps the
  // zero byte from ending the string, so the test shows that payloads travel by length.
  const std::string payload("{\"v\":1}\0\x01", 9);
  ASSERT_TRUE(mq->Publish(Context(), {"data", "P", "T", "D"}, payload).ok());
  ASSERT_TRUE(mq->Publish(Context(), {"data", "only"}, "two parts").ok());
  ASSERT_TRUE(mq->Publish(Context(), {"X"}, "single").ok());

  auto data = cluster_.Read("data", 3, 2);
  ASSERT_EQ(data.size(), 2u);
  // The two records may lie in different partitions, whose relative reading order is not fixed, so
  // they are looked up by key and not by position.
  std::map<std::string, Record> by_key;
  for (auto& r : data) by_key[r.key] = r;
  ASSERT_TRUE(by_key.count("P/T/D"));
  EXPECT_EQ(by_key["P/T/D"].value, payload);
  EXPECT_FALSE(by_key["P/T/D"].has_headers);
  ASSERT_TRUE(by_key.count("only"));
  auto x = cluster_.Read("X", 2, 1);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].key, "X");
  EXPECT_EQ(x[0].value, "single");
}

TEST_F(KafkaTest, SelectedByTypeInAnyCase) {
  cluster_.CreateTopic("sel", 1);
  for (std::string type : {"kafka", "Kafka", "KAFKA"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Kafka = Cfg();
    auto c = NewMQ(cfg);
    ASSERT_TRUE(c.ok()) << type << ": " << c.error().message();
    // This client was made without Client(), so it is added by hand for TearDown to clean up.
    clients_.push_back(*c);
    ASSERT_TRUE(c->mq->Publish(Context(), {"sel", type}, type).ok());
  }
  // With one partition the records come back in the order they were published, which makes the
  // third one the "KAFKA" client's.
  auto got = cluster_.Read("sel", 1, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].key, "KAFKA");
}

// Publishes the same keys through a client for each balancer name and compares the partition of
// every record with a formula computed here. An empty or unknown name must behave like "Hash".
TEST_F(KafkaTest, KeyHashingBalancersFollowTheirFormulas) {
  constexpr int kPartitions = 7;
  struct Case {
    std::string balancer;
    std::function<int(const std::string&)> expected;
  };
  auto hash = [](const std::string& k) {
    // The hash is taken as a signed number, so the remainder can be negative and its sign is
    // dropped. For a hash of 4294967294, which is -2 as signed, this gives 2; ReferenceHash clears
    // the top bit instead, and 2147483646 % 7 is 0.
    int p = static_cast<std::int32_t>(Fnv1a(k)) % kPartitions;
    return p < 0 ? -p : p;
  };
  const std::vector<Case> cases = {
      {"Hash", hash},
      {"", hash},
      {"SomethingElse", hash},
      {"CRC32Balancer", [](const std::string& k) { return int(Crc32(k) % kPartitions); }},
      {"ReferenceHash",
       [](const std::string& k) { return int((Fnv1a(k) & 0x7fffffffu) % kPartitions); }},
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) keys.push_back("P" + std::to_string(i) + "/T/D");
  // The keys tell the signed and the sign-cleared forms apart.
  int differ = 0;
  // Compares "Hash" with "ReferenceHash" by their positions in the table, so the order of the
  // cases matters. If no key told them apart, a mix-up of the two would pass unnoticed.
  for (auto& k : keys) differ += cases[0].expected(k) != cases[4].expected(k);
  ASSERT_GT(differ, 0);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balancer);
    // Each case gets a topic of its own, so its records do not mix with those of another balancer.
    const std::string topic = "bal" + std::to_string(n++);
    cluster_.CreateTopic(topic, kPartitions);
    KafkaConfig cfg = Cfg();
    cfg.Balancer = c.balancer;
    cfg.Partition = 5;  // carried, but the balancer decides
    auto mq = Client(cfg);
    ASSERT_TRUE(mq);
    for (auto& k : keys) {
      std::vector<std::string> parts{topic};
      // Splits the key at its slashes, so "P3/T/D" becomes the parts P3, T and D, which Publish
      // joins again. When no slash is left, b is set to the key's length; the next a then lies
      // past the end and stops the loop.
      for (std::size_t a = 0, b; a <= k.size(); a = b + 1) {
        b = k.find('/', a);
        if (b == std::string::npos) b = k.size();
        parts.push_back(k.substr(a, b - a));
      }
      ASSERT_TRUE(mq->Publish(Context(), parts, k).ok());
    }
    auto got = cluster_.Read(topic, kPartitions, keys.size());
    ASSERT_EQ(got.size(), keys.size());
    for (auto& r : got) EXPECT_EQ(r.partition, c.expected(r.key)) << r.key;
  }
}

TEST_F(KafkaTest, Murmur2BalancerTakesThePartitionsInTurn) {
  cluster_.CreateTopic("rr", 3);
  KafkaConfig cfg = Cfg();
  cfg.Balancer = "Murmur2Balancer";
  auto mq = Client(cfg);
  ASSERT_TRUE(mq);
  // The key stays the same for all nine messages: a balancer that hashed it would put them all
  // into one partition.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(mq->Publish(Context(), {"rr", "same", "key"}, std::to_string(i)).ok());
  auto got = cluster_.Read("rr", 3, 9);
  ASSERT_EQ(got.size(), 9u);
  // The value is the sending position, so message 7 must lie in partition 1. This holds because
  // one thread publishes on a fresh client, whose turn starts at partition 0.
  for (auto& r : got) EXPECT_EQ(r.partition, std::stoi(r.value) % 3) << r.value;
}

TEST_F(KafkaTest, ConcurrentPublishersAllDelivered) {
  cluster_.CreateTopic("conc", 4);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  constexpr int kThreads = 4, kEach = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on. The rest is
    // captured by reference, which is fine as the threads are joined before those variables go
    // away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!mq->Publish(Context(), {"conc", "t" + std::to_string(t), std::to_string(i)}, "x").ok())
          failures++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cluster_.Read("conc", 4, kThreads * kEach).size(), std::size_t(kThreads * kEach));
}

TEST_F(KafkaTest, PublishAndCreationErrors) {
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  Status st = mq->Publish(Context(), {}, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "topic为空");
  clients_.back().cleanup();
  EXPECT_EQ(logs_->Count("关闭kafka客户端", "INFO"), 1u);
  // Publishing on a closed client has to return an error instead of touching the freed handle.
  st = mq->Publish(Context(), {"data"}, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "客户端为空");

  KafkaConfig cfg;
  auto c = NewKafkaClient(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "kafka地址为空");
  cfg = Cfg();
  // Two components are not enough for a version; the three of "2.8.1" further down are accepted.
  cfg.Version = "2.8";
  c = NewKafkaClient(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "解析kafka的version错误:invalid version `2.8`");
  cfg = Cfg();
  cfg.Version = "2.8.1";
  c = NewKafkaClient(cfg);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // This client is not in clients_, so nothing else would shut it down.
  c->cleanup();
  cfg.Brokers = {"127.0.0.1:1"};  // nothing listens there
  // Creation tries to reach a broker and must give up within a bounded time instead of waiting
  // forever.
  auto t0 = std::chrono::steady_clock::now();
  c = NewKafkaClient(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message().starts_with("创建kafka客户端错误:")) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
}

TEST_F(KafkaTest, SendsAreRetriedThreeTimesThenFail) {
  cluster_.CreateTopic("retry", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  // A first successful message gets the connection and the topic's metadata in place, so the
  // errors pushed next fall on the messages under test.
  ASSERT_TRUE(mq->Publish(Context(), {"retry", "warm"}, "x").ok());
  const auto retriable = RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS;
  // One send and three retries make four requests: three take an error and the fourth succeeds.
  cluster_.FailProduceRequests({retriable, retriable, retriable});
  EXPECT_TRUE(mq->Publish(Context(), {"retry", "a"}, "after 3 retries").ok());
  // The fourth error uses up the last retry. It also empties the queue, so the later messages meet
  // no leftover error.
  cluster_.FailProduceRequests({retriable, retriable, retriable, retriable});
  Status st = mq->Publish(Context(), {"retry", "b"}, "given up");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), std::string("发送消息错误:") + rd_kafka_err2str(retriable));
  ASSERT_NE(st.error().cause(), nullptr);

  // Larger than 1,000,000 bytes: refused before it is sent.
  st = mq->Publish(Context(), {"retry", "big"}, std::string(1000001, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("发送消息错误:")) << st.error().message();
  // Neither the send given up nor the refused one may leave the client unusable.
  EXPECT_TRUE(mq->Publish(Context(), {"retry", "c"}, "fine again").ok());
}

// Collects what Send reports.
class Reports : public DeliveryListener {
 public:
  // A delivery is stored as a token without text and a failure as a token with its message, both
  // in one list in the order of arrival. The lock lets reports come in from another thread while
  // the test waits.
  void Delivered(std::uint64_t token) override { Add(token, std::nullopt); }
  void Failed(std::uint64_t token, const Error& why) override { Add(token, why.message()); }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    // Counts every report since the start, failures included, so n is a running total and not the
    // number of new reports.
    return cv_.wait_for(lk, limit, [&] { return all_.size() >= n; });
  }
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> All() {
    std::lock_guard lk(mu_);
    // Returns a copy, so the caller can walk through it while more reports arrive.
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

// The first three produce requests fail with a retriable error; later
// requests (which a slow broker lets pile up) must not overtake the retried
// ones, and nothing reported delivered may be missing.
//
// librdkafka 2.0.2's mock cluster does not check the idempotent producer's
// sequence numbers. With several requests of the partition in flight, an
// injected error can fail one request while the mock appends the next: a
// real broker refuses that one as out of sequence and the client sends both
// again in order, but here the client sees the later batch acknowledged and
// takes the failed one as written too (as it must with a real broker, which
// accepts a batch only after the ones before it). Such a record is reported
// delivered yet missing from the mock's log; a busy CPU, which spreads the
// sends over more requests, made it happen. So with requests in flight
// together (the default) the test checks what a retried request overtaken by
// a later one breaks (as it does without idempotence): no record twice, none
// out of order. With one request in flight the mock cannot append out of
// sequence, and every record must be there, in order.
TEST_F(KafkaTest, SendKeepsThePartitionOrderThroughRetries) {
  struct Case {
    std::string name;
    std::int64_t open;  // MaxOpenRequests (0: the default, 5)
  };
  for (const Case& c : {Case{"requests in flight together", 0}, Case{"one request in flight", 1}}) {
    SCOPED_TRACE(c.name);
    const std::string topic = "ord" + std::to_string(c.open);
    cluster_.CreateTopic(topic, 1);
    KafkaConfig cfg = Cfg();
    cfg.MaxOpenRequests = c.open;
    auto mq = Client(cfg);
    ASSERT_TRUE(mq);
    Reports reports;
    mq->SetDeliveryListener(&reports);
    EXPECT_TRUE(mq->Ready());
    ASSERT_TRUE(mq->Publish(Context(), {topic, "warm"}, "w").ok());
    // The delay is set only after the warm-up, so that requests pile up behind the ones that fail.
    cluster_.SetRtt(20ms);
    const auto retriable = RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS;
    cluster_.FailProduceRequests({retriable, retriable, retriable});
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i)
      ASSERT_TRUE(mq->Send({topic, "P", "T", "D"}, std::to_string(i), i).ok()) << i;
    // The warm-up went through Publish, which reports nothing to the listener, so exactly kCount
    // reports are expected.
    ASSERT_TRUE(reports.WaitFor(kCount));
    std::vector<int> seen(kCount, 0);
    for (const auto& [token, failure] : reports.All()) {
      // Three errors stay within the three retries, so no message may be given up.
      ASSERT_FALSE(failure) << *failure;
      seen.at(token)++;
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1) << "token " << i;
    // The delay would only slow down the reading and the next case.
    cluster_.SetRtt(0ms);
    // Every report is in: the log is complete.
    auto got = cluster_.ReadToEnd(topic, 1, 30s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].value, "w");
    // Each value must be larger than the one before, which rules out copies and swaps but allows
    // gaps: 3, 5 passes, while 5, 5 and 5, 4 fail. Starting at -1 lets the value 0 through.
    int last = -1;
    for (std::size_t at = 1; at < got.size(); ++at) {
      ASSERT_EQ(got[at].key, "P/T/D");
      const int v = std::stoi(got[at].value);
      ASSERT_GT(v, last) << "position " << at;
      last = v;
    }
    if (c.open == 1) {
      // One warm-up and 2000 strictly rising values between 0 and 1999 leave no room for a gap, so
      // this size proves that every message is there.
      EXPECT_EQ(got.size(), std::size_t(kCount + 1));
    }
  }
}

// A message id rides as the record header "hj212-id" (consumers drop copies
// by it); a Version older than 0.11 has no headers (and no idempotence),
// which is said at creation.
TEST_F(KafkaTest, SendCarriesTheMessageIdAsARecordHeader) {
  cluster_.CreateTopic("ids", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  Reports reports;
  mq->SetDeliveryListener(&reports);
  ASSERT_TRUE(mq->SendWithId({"ids", "P", "T", "D"}, "a", "0123456789abcdef", 1).ok());
  // An empty id means no header at all, not a header with an empty value.
  ASSERT_TRUE(mq->SendWithId({"ids", "P", "T", "D"}, "b", "", 2).ok());
  mq->Flush();
  ASSERT_TRUE(reports.WaitFor(2));
  auto got = cluster_.Read("ids", 1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id_header, "0123456789abcdef");
  EXPECT_FALSE(got[1].has_headers);
  // Must be checked before the older-version client below is created, since the log is shared by
  // all clients of the test.
  EXPECT_EQ(logs_->Count("早于 0.11"), 0u);

  KafkaConfig old = Cfg();
  old.Version = "0.10.2.0";
  auto mq2 = Client(old);
  ASSERT_TRUE(mq2);
  EXPECT_EQ(logs_->Count("mq.kafka.version=0.10.2.0 早于 0.11", "WARN"), 1u);
  Reports reports2;
  mq2->SetDeliveryListener(&reports2);
  ASSERT_TRUE(mq2->SendWithId({"ids", "P", "T", "D"}, "c", "0123456789abcdef", 3).ok());
  mq2->Flush();
  ASSERT_TRUE(reports2.WaitFor(1));
  // Read starts at the beginning again, so the two earlier records come first and the new one is
  // third.
  got = cluster_.Read("ids", 1, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[2].has_headers);
}

TEST_F(KafkaTest, FailedSendsAreReportedAndNothingIsLostWhenSentAgain) {
  struct Case {
    std::string name;
    std::vector<rd_kafka_resp_err_t> errors;
  };
  const auto retriable = RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS;
  // The first case fails the send and its three retries, four requests in all. The second needs a
  // single error, because that code is not retried.
  const std::vector<Case> cases = {
      {"retries exhausted", {retriable, retriable, retriable, retriable}},
      {"permanent error", {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "resend" + std::to_string(n++);
    cluster_.CreateTopic(topic, 1);
    auto mq = Client(Cfg());
    ASSERT_TRUE(mq);
    Reports reports;
    mq->SetDeliveryListener(&reports);
    ASSERT_TRUE(mq->Publish(Context(), {topic, "warm"}, "w").ok());
    cluster_.FailProduceRequests(c.errors);
    constexpr int kCount = 500;
    // token -> message id; a failed message goes again under a new token.
    std::map<std::uint64_t, int> id_of;
    std::uint64_t token = 0;
    // The first send is alone in flight until it is settled, so that every
    // error falls on its requests: the mock cluster may append a request in
    // flight behind a failed one out of sequence (see
    // SendKeepsThePartitionOrderThroughRetries).
    id_of[++token] = 0;
    ASSERT_TRUE(mq->Send({topic, "k"}, "0", token).ok());
    ASSERT_TRUE(reports.WaitFor(1));
    // A set text means a failure; an empty one would mean that the errors missed this message.
    ASSERT_TRUE(reports.All()[0].second) << "the first send was delivered";
    for (int i = 1; i < kCount; ++i) {
      id_of[++token] = i;
      ASSERT_TRUE(mq->Send({topic, "k"}, std::to_string(i), token).ok());
    }
    mq->Flush();
    // Index of the first report not yet handled. Reports are only ever added at the end, so each
    // pass continues where the last one stopped.
    std::size_t settled = 0;
    int failed = 0;
    std::set<int> delivered;
    // Each round waits for as many reports as there were sends, then sends the failed messages
    // again. Here tokens 1 to 500 go out first and token 1 fails; its message goes again as token
    // 501, and the second round finds it delivered.
    while (delivered.size() < std::size_t(kCount)) {
      ASSERT_TRUE(reports.WaitFor(token)) << "reports for " << token << " sends";
      auto all = reports.All();
      for (; settled < all.size(); ++settled) {
        const auto& [t, failure] = all[settled];
        if (!failure) {
          delivered.insert(id_of.at(t));
          continue;
        }
        EXPECT_TRUE(failure->starts_with("发送消息错误:")) << *failure;
        failed++;
        const int id = id_of.at(t);
        id_of[++token] = id;
        ASSERT_TRUE(mq->Send({topic, "k"}, std::to_string(id), token).ok());
      }
      mq->Flush();
    }
    EXPECT_EQ(failed, 1);
    // Exactly one report per send.
    std::map<std::uint64_t, int> per_token;
    for (const auto& r : reports.All()) per_token[r.first]++;
    EXPECT_EQ(per_token.size(), token);
    for (const auto& [t, count] : per_token) EXPECT_EQ(count, 1) << "token " << t;
    // The log holds the warm-up and one record per message. The message sent again lies behind the
    // others, so the values are compared as a set and not by position.
    auto got = cluster_.Read(topic, 1, kCount + 1);
    std::set<std::string> values;
    for (const auto& r : got) values.insert(r.value);
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(values.count(std::to_string(i))) << "lost " << i;
  }
}

TEST_F(KafkaTest, NotReadyAndSendRefusedWhileEveryBrokerIsDown) {
  cluster_.CreateTopic("down", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  Reports reports;
  mq->SetDeliveryListener(&reports);
  ASSERT_TRUE(mq->Send({"down", "k"}, "before", 1).ok());
  ASSERT_TRUE(reports.WaitFor(1));
  cluster_.SetBrokersUp(false);
  bool down = false;
  // The client notices lost connections only after a while, so its state is polled for up to 10
  // seconds (200 times 50 ms).
  for (int i = 0; i < 200 && !down; ++i) {
    down = !mq->Ready();
    if (!down) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(down);
  // The refusal comes back from Send itself. The listener must not hear of token 2 as well, which
  // the count of two reports at the end confirms.
  Status st = mq->Send({"down", "k"}, "refused", 2);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("发送消息错误:")) << st.error().message();
  cluster_.SetBrokersUp(true);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = mq->Ready();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  ASSERT_TRUE(mq->Send({"down", "k"}, "after", 3).ok());
  ASSERT_TRUE(reports.WaitFor(2));
  auto all = reports.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].first, 3u);
  EXPECT_FALSE(all[1].second);
}

// Collects handler calls.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // The handler keeps a pointer to this object, so the object must stay at its address for as long
  // as messages may arrive. The message body is ignored.
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string&) {
      std::lock_guard lk(mu);
      calls.emplace_back(topic, parts);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    // Counts the calls since the last clear().
    return cv.wait_for(lk, limit, [&] { return calls.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  void clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }
  // The calls other than late copies of a warm-up on `warmUpTopic`.
  std::vector<std::pair<std::string, std::vector<std::string>>> Without(
      const std::string& warmUpTopic) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& c : calls)
      if (c.first != warmUpTopic) out.push_back(c);
    return out;
  }
};

// A new group starts at the newest offset, which the consumer looks up after
// its assignment: publishes `parts` until every receiver has seen one, so
// that later messages are surely consumed. Returns how many were published.
int WarmUp(MQ& mq, const TopicParts& parts, const std::vector<Received*>& receivers) {
  int sent = 0;
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(mq.Publish(Context(), parts, "warm-up").ok());
    ++sent;
    bool all = true;
    // The && stops at the first receiver that has seen nothing, so a round waits at most once for
    // the full 200 ms; the next round then publishes another message.
    for (auto* r : receivers) all = all && r->WaitFor(1, 200ms);
    if (all) break;
  }
  for (auto* r : receivers) {
    // After 150 rounds without success this marks the test as failed, but the function still
    // returns.
    EXPECT_GE(r->size(), 1u);
    // Late copies of the warm-up may still be on their way.
    std::this_thread::sleep_for(100ms);
    r->clear();
  }
  return sent;
}

TEST_F(KafkaTest, SubscriptionFiltersSplitsAndMarksEveryMessage) {
  for (bool auto_commit : {true, false}) {
    SCOPED_TRACE(auto_commit);
    // Topic and group differ between the two cases, so offsets committed in the first cannot show
    // up in the second.
    const std::string topic = auto_commit ? "sub1" : "sub2";
    const std::string group = "g-" + topic;
    cluster_.CreateTopic(topic, 1);
    KafkaConfig cfg = Cfg();
    cfg.GroupID = group;
    cfg.AutoCommit = auto_commit;
    auto mq = Client(cfg);
    ASSERT_TRUE(mq);
    Received got;
    // Each "+" stands for exactly one level, so only keys of three parts reach the handler: P/T/D
    // does, P/T/D/E and P/T do not.
    ASSERT_TRUE(mq->Consume(Context(), {topic, "+", "+", "+"}, -1, got.handler()).ok());
    ASSERT_TRUE(
        logs_->WaitFor("kafka handler setup,topic:[" + topic + " + + +],MemberID:", 1, 20s));
    EXPECT_EQ(logs_->Count("订阅数据,topic:" + topic, "INFO"), 1u);
    // The warm-up needs three levels after the topic too, or the filter would drop it and no
    // receiver would ever see one.
    int sent = WarmUp(*mq, {topic, "w", "a", "rm"}, {&got});

    ASSERT_TRUE(mq->Publish(Context(), {topic, "P", "T", "D"}, "full").ok());
    ASSERT_TRUE(mq->Publish(Context(), {topic, "P", "T", "D", "E"}, "long").ok());
    ASSERT_TRUE(mq->Publish(Context(), {topic, "Q", "U", "V"}, "full2").ok());
    ASSERT_TRUE(mq->Publish(Context(), {topic, "P", "T"}, "short").ok());  // the last one
    // A committed offset names the next record to read, which on a single partition equals the
    // number of records published. With 3 warm-ups and these 4 messages the offsets are 0 to 6 and
    // the committed one is 7.
    sent += 4;
    ASSERT_TRUE(got.WaitFor(2));
    std::this_thread::sleep_for(1500ms);  // past one commit interval
    {
      // A late copy of the warm-up may still arrive after the clear: leave it out.
      auto calls = got.Without(topic + "/w/a/rm");
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].first, topic + "/P/T/D");
      EXPECT_EQ(calls[0].second, (std::vector<std::string>{topic, "P", "T", "D"}));
      EXPECT_EQ(calls[1].first, topic + "/Q/U/V");
    }
    // Every message was marked, also the unmatched last one: with auto-commit
    // the committed offset is past it; without, nothing is committed.
    auto committed = cluster_.Committed(group, topic, 1);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0], auto_commit ? sent : RD_KAFKA_OFFSET_INVALID);
  }
}

TEST_F(KafkaTest, SplitNOfTheReceivedTopic) {
  cluster_.CreateTopic("split", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  struct Case {
    // Upper limit for the number of pieces. For "split/a/b", 2 leaves the rest unsplit as "a/b", 0
    // gives no pieces, -1 sets no limit, and 9 is more than there are, so all three come out.
    int splitN;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {-1, {"split", "a", "b"}}, {2, {"split", "a/b"}}, {0, {}}, {9, {"split", "a", "b"}}};
  // Received holds a mutex and cannot be moved, and the handlers point to it; the unique_ptr keeps
  // each one in place while the vector grows.
  std::vector<std::unique_ptr<Received>> got;
  const std::size_t setups = logs_->Count("kafka handler setup");
  int g = 0;
  for (const auto& c : cases) {
    KafkaConfig cfg = Cfg();
    cfg.GroupID = "split-" + std::to_string(g++);  // each subscription gets every message
    auto sub = Client(cfg);
    ASSERT_TRUE(sub);
    got.push_back(std::make_unique<Received>());
    ASSERT_TRUE(sub->Consume(Context(), {"split", "#"}, c.splitN, got.back()->handler()).ok());
  }
  ASSERT_TRUE(logs_->WaitFor("kafka handler setup", setups + cases.size(), 20s));
  std::vector<Received*> all;
  for (auto& r : got) all.push_back(r.get());
  WarmUp(*mq, {"split", "w"}, all);
  ASSERT_TRUE(mq->Publish(Context(), {"split", "a", "b"}, "x").ok());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    // WaitFor is also satisfied by a late warm-up, so the filtered calls are polled until the real
    // message shows up.
    for (int t = 0; t < 100 && calls.empty(); ++t) {
      got[i]->WaitFor(1);
      calls = got[i]->Without("split/w");
      if (calls.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(calls.empty()) << cases[i].splitN;
    EXPECT_EQ(calls[0].first, "split/a/b");
    EXPECT_EQ(calls[0].second, cases[i].parts) << cases[i].splitN;
  }
}

// Records the order of the callbacks.
class Recorder : public Callback {
 public:
  Status Connect(MQ&) override { return Add("connect"); }
  Status Lost(MQ&) override { return Add("lost"); }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Every callback is noted under the lock and reports success, so the test can read the list
  // while the recovery is still running.
  Status Add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
    return OkStatus();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(KafkaTest, UnSubscriptionChangesNothingAndTheEndOfASubscriptionRunsTheRecovery) {
  cluster_.CreateTopic("life", 2);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  auto rec = std::make_shared<Recorder>();
  mq->Callback(rec);
  // Cancelling this context is what ends the subscription later; the client itself stays usable.
  auto [ctx, cancel] = Context().WithCancel();
  Received got;
  ASSERT_TRUE(mq->Consume(ctx, {"life", "#"}, -1, got.handler()).ok());
  ASSERT_TRUE(logs_->WaitFor("kafka handler setup,topic:[life #]", 1, 20s));

  Status st = mq->UnSubscription(Context(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "topic为空");
  WarmUp(*mq, {"life", "w"}, {&got});
  // The call succeeds, yet the subscription goes on: the message published next must still arrive,
  // and no callback may have run.
  ASSERT_TRUE(mq->UnSubscription(Context(), {"life", "#"}).ok());
  ASSERT_TRUE(mq->Publish(Context(), {"life", "a"}, "x").ok());
  for (int t = 0; t < 100 && got.Without("life/w").empty(); ++t) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(got.Without("life/w").size(), 1u);  // still subscribed
  EXPECT_TRUE(rec->Calls().empty());

  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(logs_->WaitFor("订阅数据,发起停止,topic:[life #]", 1, 5s, "INFO"));
  ASSERT_TRUE(logs_->WaitFor("connect callback", 1, 5s, "INFO"));
  // The recovery pauses for at least one second between the end of the subscription and the
  // connect callback.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  // The log line may be written before the callback has stored its entry, so the list gets up to
  // one more second to fill.
  for (int i = 0; i < 50 && rec->Calls().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"lost", "connect"}));
  EXPECT_EQ(logs_->Count("lost callback", "INFO"), 1u);
  EXPECT_EQ(logs_->Count("kafka handler cleanup,topic:[life #]", "INFO"), 1u);
  EXPECT_EQ(logs_->Count("订阅数据,上下文消费错误停止,topic:life", "INFO"), 1u);

  // Nothing reaches the ended subscription.
  ASSERT_TRUE(mq->Publish(Context(), {"life", "b"}, "x").ok());
  // That nothing arrives can only be shown by waiting a while; the count must still be 1
  // afterwards.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got.Without("life/w").size(), 1u);
}

TEST_F(KafkaTest, AFailingHandlerEndsOnlyItsSubscription) {
  cluster_.CreateTopic("boom", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  std::atomic<int> calls{0};
  ASSERT_TRUE(mq->Consume(Context(), {"boom", "#"}, -1,
                          [&](const std::string&, const std::vector<std::string>&,
                              const std::string& body) {
                            calls++;
                            if (body == "bad") throw std::runtime_error("handler broke");
                          })
                  .ok());
  ASSERT_TRUE(logs_->WaitFor("kafka handler setup", 1, 20s));
  // The handler here is not a Received, so the warm-up is done by hand: publish until the first
  // call shows that the subscription consumes.
  for (int i = 0; i < 150 && calls.load() == 0; ++i) {
    ASSERT_TRUE(mq->Publish(Context(), {"boom", "w"}, "warm-up").ok());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(calls.load(), 0);
  ASSERT_TRUE(mq->Publish(Context(), {"boom", "x"}, "bad").ok());
  // The exception's text must appear in two log lines, one for the failed consumption and one for
  // the error passed on to the subscription's supervisor.
  ASSERT_TRUE(logs_->WaitFor("订阅数据,消费错误,topic:boom,错误:handler broke", 1, 5s, "ERROR"));
  ASSERT_TRUE(logs_->WaitFor("订阅数据错误,收到管道信息,topic:[boom #],错误:handler broke", 1, 5s,
                             "ERROR"));
  // The transport goes on publishing.
  EXPECT_TRUE(mq->Publish(Context(), {"boom", "y"}, "fine").ok());
}

TEST_F(KafkaTest, ACallbackMayResubscribeFromTheRecovery) {
  cluster_.CreateTopic("again", 1);
  auto mq = Client(Cfg());
  ASSERT_TRUE(mq);
  Received got;
  struct Resubscribe : Callback {
    Received* got = nullptr;
    Status Lost(MQ&) override { return OkStatus(); }
    // Subscribes from inside the recovery with a fresh Context, since the one of the first
    // subscription is already cancelled. The call must not block on the recovery that is running
    // it.
    Status Connect(MQ& m) override {
      return m.Consume(Context(), {"again", "#"}, -1, got->handler());
    }
  };
  auto cb = std::make_shared<Resubscribe>();
  // Set before the callback is registered, because Connect uses the pointer without checking it.
  cb->got = &got;
  mq->Callback(cb);
  auto [ctx, cancel] = Context().WithCancel();
  ASSERT_TRUE(mq->Consume(ctx, {"again", "#"}, -1, got.handler()).ok());
  ASSERT_TRUE(logs_->WaitFor("kafka handler setup", 1, 20s));
  cancel();
  ASSERT_TRUE(logs_->WaitFor("kafka handler setup", 2, 25s));  // the new subscription
  // Nothing was published before this, so the calls counted here can only come from the new
  // subscription.
  WarmUp(*mq, {"again", "x"}, {&got});
}

}  // namespace
}  // namespace hj::mq
