// Inner parts of the platform link, shared by client.cc (connection and
// health supervision), streams.cc (command streams) and requests.cc (unary
// requests). Holds the gRPC types, so it stays out of client.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "common/context.h"
#include "common/error.h"
#include "driver/driver.grpc.pb.h"
#include "runtime/app/table_index.h"
#include "runtime/contract/driver.h"
#include "runtime/platform/client.h"

namespace hj::platform {

using Stub = ::driver::DriverService::Stub;

// One dialled connection. gRPC C++ keeps a channel alive while calls hold
// it, so closing means: refuse new calls, cancel every call in flight, and
// drop our own references; the channel goes away with its last call.
class Connection {
 public:
  Connection(std::string target, std::shared_ptr<grpc::Channel> channel, std::int64_t maxMessage);

  // Admits a call made with `cc`: returns the stub to use, or the error of a
  // closed connection. Until Leave(cc), closing the connection cancels `cc`.
  Result<std::shared_ptr<Stub>> Enter(grpc::ClientContext* cc);
  void Leave(grpc::ClientContext* cc);
  // Closes once; later calls are no-ops.
  void Close();
  bool Closed() const;
  // Blocks until the channel is ready; the error of a channel that failed to
  // connect or of a closed connection otherwise.
  Status WaitReady();

  const std::string& target() const { return target_; }
  std::int64_t maxMessage() const { return maxMessage_; }

 private:
  const std::string target_;
  const std::int64_t maxMessage_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Stub> stub_;
  std::set<grpc::ClientContext*> calls_;
};

// The error every call through a closed connection gets.
Error ClosingError();
// A call status as an error, recognising the cancellation done by Close.
Error CallError(const grpc::Status& s, const Connection& conn);

// Runs request handlers, each on a thread of its own at once: an idle thread
// is reused, otherwise a new one is started, so a slow handler never delays
// another. Threads left idle for a while end.
class HandlerPool {
 public:
  HandlerPool();
  void Post(std::function<void()> fn);
  // Waits up to `timeout` until no handler is queued or running and every
  // idle thread has ended.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  struct State;
  static void Worker(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(App& a, std::shared_ptr<Driver> d, std::shared_ptr<app::TableIndex> i)
      : app(a), driver(std::move(d)), index(std::move(i)) {}

  App& app;
  std::shared_ptr<Driver> driver;
  std::shared_ptr<app::TableIndex> index;

  // Held while a connection is made or closed.
  std::mutex lock;
  // The current connection ("conn"/"cli"); replaced by connDriver while other
  // tasks may still hold the previous one.
  mutable std::mutex connMu;
  std::shared_ptr<Connection> conn;

  std::mutex cleanMu;
  CancelFunc clean;
  bool started = false;

  std::atomic<std::int32_t> streamCount{0};

  // Long-running tasks (supervision, keepers) still running.
  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;
  HandlerPool pool;

  // Snapshot of the current connection (null before the first connect).
  std::shared_ptr<Connection> Current() const;

  // Starts `fn` on a thread of its own under a fault guard, counted in `tasks`.
  void Go(const char* what, std::function<void()> fn);

  // ---- supervision (client.cc)
  void start();
  Status run(const Context& ctx);
  Status connDriver(const Context& ctx);
  void healthCheck(const Context& ctx);
  Result<::driver::HealthCheckResponse> healthRequest(const Context& ctx);
  void close(const Context& ctx);
  void Stop();

  // ---- command streams (streams.cc)
  void startSteam(const Context& ctx);
  Status SchemaStream(const Context& ctx);
  Status StartStream(const Context& ctx);
  Status RunStream(const Context& ctx);
  Status WriteTagStream(const Context& ctx);
  Status BatchRunStream(const Context& ctx);
  Status DebugStream(const Context& ctx);
  Status HttpProxyStream(const Context& ctx);

  void AddStream(int delta);
};

// The group field added to `ctx` when the process setting groupId is set.
Context WithGroupIfSet(const Context& ctx);

}  // namespace hj::platform
