// Shared pieces of the application tests: a message queue that records every
// publication, a log sink that keeps the records, and a fixture wiring them to
// an Application with project "p1".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app/application.h"
#include "runtime/config/config.h"
#include "runtime/log/logger.h"

namespace hj::app::test {

// Stands in for a broker: subscriptions are accepted and ignored, while Publish stores a copy of
// what it was given, so tests can compare exact topics and payloads.
class RecordingMQ : public mq::MQ {
 public:
  struct Msg {
    mq::TopicParts topic;
    std::string payload;
    // The deadline of the context that Publish received; empty when it had none.
    std::optional<Clock::time_point> deadline;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const mq::TopicParts&, int, mq::Handler) override {
    return OkStatus();
  }
  Status UnSubscription(const Context&, const mq::TopicParts&) override { return OkStatus(); }
  Status Publish(const Context& ctx, const mq::TopicParts& topic,
                 std::string_view payload) override {
    std::lock_guard lk(mu_);
    // Recorded and counted before the failure is returned, so a test can inspect a publication
    // that failed. The error is copied and stays in force until FailWith(nullopt).
    if (keep_) msgs_.push_back({topic, std::string(payload), ctx.Deadline()});
    ++count_;
    return fail_ ? Status(*fail_) : OkStatus();
  }

  std::vector<Msg> Messages() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  void FailWith(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  void KeepMessages(bool keep) { keep_ = keep; }

 private:
  mutable std::mutex mu_;
  std::vector<Msg> msgs_;
  std::size_t count_ = 0;
  std::optional<Error> fail_;
  bool keep_ = true;
};

class LogSink : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(record);
  }
  // The parsed records.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    // Throws on a line that is not JSON, so the logger has to use the "json" format, as
    // InstallLogger sets it.
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Records with this level and message.
  std::vector<nlohmann::json> Find(std::string_view level, std::string_view msg) const {
    std::vector<nlohmann::json> out;
    // Takes no lock of its own: Records() locks mu_, which is not recursive, and returns a copy.
    for (auto& r : Records())
      if (r.value("level", "") == level && r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class AppTest : public ::testing::Test {
 protected:
  // Configuration, time zone and logger belong to the process, so they are set again for each
  // test; a group id set by one test does not reach the next.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the changed TZ.
    tzset();
    config::Cfg().Project = "p1";
    config::Cfg().MQ.Timeout = std::chrono::seconds(60);
    config::SetGroupID("");
    InstallLogger(log::InfoLevel);
    mq_ = std::make_shared<RecordingMQ>();
    // Shared with the Application, so a test can refill the index after app_ was built.
    index_ = std::make_shared<TableIndex>();
    app_ = std::make_unique<Application>(mq_, nullptr, index_);
  }
  void InstallLogger(log::LogLevel level) {
    // Every call starts with an empty sink; records written before it are no longer found through
    // sink_.
    sink_ = std::make_shared<LogSink>();
    log::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    log::InitLoggerWithSink(cfg, sink_);
  }
  // The only publication so far.
  RecordingMQ::Msg Only() {
    auto m = mq_->Messages();
    // EXPECT because ASSERT cannot be used in a function that returns a value. With no message an
    // empty Msg is returned, and the caller's comparison fails instead of back() being called on
    // an empty vector.
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? RecordingMQ::Msg{} : m.back();
  }

  std::shared_ptr<RecordingMQ> mq_;
  std::shared_ptr<TableIndex> index_;
  std::unique_ptr<Application> app_;
  std::shared_ptr<LogSink> sink_;
};

// Only the id of the tag is set; tests add scaling or range rules to the result.
inline Field F(std::string id, Any v) {
  Field f;
  f.Tag.ID = std::move(id);
  f.Value = std::move(v);
  return f;
}

// Wraps a value behind a shared pointer, to test that values are followed through a reference.
inline Any Ref(Any v) {
  return Any::Ref(std::make_shared<const Any>(std::move(v)));
}

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace hj::app::test
