/*
 * Runs a client against a simulated platform on loopback and records both ends of the exchange.
 * SetUp points the process logger at a capture, starts the simulator and writes its port into the
 * global configuration, which a test may still change before StartClient. A request sent by
 * Roundtrip goes from the simulator through the client to the recording driver, and the driver's
 * answer comes back as the reply. Captured records and driver requests are each guarded by a
 * mutex, since they are written while the test reads them. The client has to be stopped before the
 * simulator.
 */
#include "fixture.h"

#include <thread>

namespace hj::platform::test {

void LogCapture::Write(std::string_view record) {
  // With exceptions turned off, text that is not JSON yields a discarded value; it is then kept
  // whole under "msg" so that searches still find it.
  json j = json::parse(record, nullptr, false);
  {
    std::lock_guard lk(mu_);
    records_.push_back(j.is_discarded() ? json{{"msg", std::string(record)}} : std::move(j));
  }
  cv_.notify_all();
}

std::vector<json> LogCapture::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

namespace {
bool Has(const json& r, std::string_view needle) {
  // find gives end() for a record that is not an object, and the string check keeps get_ref from
  // throwing on another type.
  auto it = r.find("msg");
  return it != r.end() && it->is_string() &&
         it->get_ref<const std::string&>().find(needle) != std::string::npos;
}
}  // namespace

std::vector<json> LogCapture::Find(std::string_view needle) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  for (const auto& r : records_)
    if (Has(r, needle)) out.push_back(r);
  return out;
}

std::vector<json> LogCapture::FindExact(std::string_view msg) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  for (const auto& r : records_)
    if (r.value("msg", "") == msg) out.push_back(r);
  return out;
}

bool LogCapture::WaitForExact(std::string_view msg, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The condition is checked before the first wait, so records already captured count. n is a
  // total since the capture began, not a number of new records.
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : records_) c += r.value("msg", "") == msg;
    return c >= n;
  });
}

bool LogCapture::WaitFor(std::string_view needle, size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : records_) c += Has(r, needle);
    return c >= n;
  });
}

// Records are only appended, so an index stays valid and can serve as `from` in a later search. A
// start beyond the end gives -1.
long LogCapture::IndexOf(std::string_view needle, size_t from) const {
  std::lock_guard lk(mu_);
  for (size_t i = from; i < records_.size(); ++i)
    if (Has(records_[i], needle)) return static_cast<long>(i);
  return -1;
}

// Common end of the command methods, which store their request first, so refused and throwing
// calls are recorded too. A throw takes precedence over a set result, and with neither the command
// is refused.
Result<json> TestDriver::Answer(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    deadlines.push_back(ctx.Deadline());
  }
  ++calls;
  bool doThrow;
  std::optional<json> result;
  {
    // The settings are copied under the lock and acted on after it is released, so a test may
    // change them while the client is running.
    std::lock_guard lk(mu);
    doThrow = commandsThrow;
    result = commandResult;
  }
  if (doThrow) throw std::runtime_error("driver blew up");
  if (result) return *result;
  return Error(kRefusal);
}

Result<json> TestDriver::BatchRun(const Context& ctx, App&, const BatchCommand& cmd) {
  {
    std::lock_guard lk(mu);
    batches.push_back(cmd);
  }
  return Answer(ctx);
}

Result<json> TestDriver::Debug(const Context& ctx, App&, std::string_view raw) {
  {
    std::lock_guard lk(mu);
    debugs.emplace_back(raw);
  }
  return Answer(ctx);
}

Result<json> TestDriver::HttpProxy(const Context& ctx, App&, const std::string& reqType,
                                   const HeaderMap& headers, std::string_view body) {
  {
    std::lock_guard lk(mu);
    proxies.push_back({reqType, headers, std::string(body)});
  }
  return Answer(ctx);
}

Result<json> TestDriver::Run(const Context& ctx, App&, const hj::Command& cmd) {
  // Runs before the request is stored and outside the lock: while it blocks, the command is not
  // yet in `runs`, and other calls can still record.
  if (onRun) onRun();
  {
    std::lock_guard lk(mu);
    runs.push_back(cmd);
  }
  return Answer(ctx);
}

Result<json> TestDriver::WriteTag(const Context& ctx, App&, const hj::Command& cmd) {
  {
    std::lock_guard lk(mu);
    writeTags.push_back(cmd);
  }
  return Answer(ctx);
}

Result<std::string> TestDriver::Schema(const Context&, App&) {
  ++calls;
  if (schemaThrows) throw std::runtime_error("schema blew up");
  return schemaDoc;
}

Status TestDriver::Start(const Context&, App&, std::string_view startConfig) {
  {
    std::lock_guard lk(mu);
    starts.emplace_back(startConfig);
  }
  // Raised after the configuration is stored, so a test that sees the count can read the entry.
  ++calls;
  if (startError) return Error(*startError);
  return OkStatus();
}

Status TestDriver::Stop(const Context&, App&) {
  return OkStatus();
}

void SetTestConfig(int port) {
  // The configuration is global to the process, so setting it for each test undoes what an earlier
  // one changed, such as the port or the retry count.
  auto& c = config::Cfg();
  c.ServiceID = "svc-1";
  c.Project = "proj-1";
  c.Driver.ID = "drv-1";
  c.Driver.Name = "中文";
  c.DriverGrpc.Host = "127.0.0.1";
  c.DriverGrpc.Port = port;
  c.DriverGrpc.Health.RequestTime = 500ms;
  c.DriverGrpc.Health.Retry = 3;
  c.DriverGrpc.WaitTime = 100ms;
  c.DriverGrpc.Timeout = 10s;
  c.DriverGrpc.Limit = 4;
  config::SetGroupID("");
}

void LinkTest::SetUp() {
  logs = std::make_shared<LogCapture>();
  log::Config lc;
  lc.Format = "json";
  lc.Level = log::DebugLevel;
  log::InitLoggerWithSink(lc, logs);
  sim = std::make_unique<platformsim::Sim>(platformsim::Options{});
  // The port is known only once the simulator runs, so the configuration is written after this.
  ASSERT_TRUE(sim->Start().ok());
  SetTestConfig(sim->Port());
}

void LinkTest::TearDown() {
  StopClient();
  sim->Shutdown();
}

void LinkTest::StartClient(bool waitStreams) {
  client = std::make_unique<Client>(app, driver, index);
  client->Start();
  if (waitStreams) {
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_TRUE(sim->WaitOpenStreams([](int n) { return n == 7; }, 10s));
    // The client counts a stream once it is open on its side too.
    for (int i = 0; i < 500 && client->StreamCount() != 7; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client->StreamCount(), 7);
  }
}

void LinkTest::StopClient() {
  // Tests may stop the client themselves; TearDown then finds no client and does nothing.
  if (!client) return;
  client->Stop();
  EXPECT_TRUE(client->WaitStopped(20s));
  client.reset();
}

// `total` counts every stream ever opened: after one of seven was ended and reopened it is 8.
// Polls for about 10 seconds.
void LinkTest::WaitReopened(size_t total) {
  for (int i = 0; i < 1000; ++i) {
    if (sim->Streams().size() >= total && sim->OpenStreams() == 7 && client->StreamCount() == 7)
      return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "streams not reopened: sim saw " << sim->Streams().size() << ", open "
                << sim->OpenStreams() << ", client counts " << client->StreamCount();
}

json LinkTest::Roundtrip(platformsim::StreamKind k, platformsim::Request r) {
  auto id = sim->Send(k, std::move(r));
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
  if (!id.ok()) return json();
  auto rep = sim->WaitReply(id.value(), 10s);
  EXPECT_TRUE(rep.has_value()) << "no reply to " << id.value();
  if (!rep) return json();
  EXPECT_EQ(rep->request, id.value());
  json j = json::parse(rep->payload, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << rep->payload;
  // Keeps the unparsed text next to the fields, for checks on the exact bytes of the reply.
  j["_raw"] = rep->payload;
  return j;
}

}  // namespace hj::platform::test
