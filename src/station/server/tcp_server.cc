#include "station/server/tcp_server.h"

#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"
#include "station/server/errors.h"
#include "station/server/format.h"
#include "station/server/limits.h"
#include "station/server/uuid.h"

namespace hj::station {

namespace {

constexpr std::string_view kModuleServer = "TCP服务器";

// Accept failures that pass when descriptors or memory are freed.
bool TransientAcceptError(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

Result<std::shared_ptr<TcpServer>> TcpServer::newTcpServer(const Context& logCtx,
                                                           std::shared_ptr<DeviceMgr> deviceMgr,
                                                           App* app, StationOptions options) {
  std::shared_ptr<TcpServer> s(new TcpServer());
  s->logCtx = log::NewModuleContext(logCtx, std::string(kModuleServer));
  auto cc = std::make_shared<ClientContext>();
  cc->deviceMgr = std::move(deviceMgr);
  cc->app = app;
  cc->limits = GetConnectionLimits();
  if (!options.sessions) {
    SessionRegistry::Options so;
    so.dedup = options.dedup;
    options.sessions = std::make_shared<SessionRegistry>(so, IoContext().get_executor());
  }
  cc->options = std::move(options);
  s->clientCtx = std::move(cc);
  return s;
}

Status TcpServer::start(std::int64_t port, std::int64_t bufSize) {
  if (port < 0 || port > 65535) {
    Error resolveErr(fmt::format("address {}: invalid port", port));
    return Error::Wrap("TCP 服务启动失败: %w", resolveErr);
  }
  const std::string addrText = ":" + std::to_string(port);
  if (bufSize > kMaxBufferSize) {
    log::WithContext(logCtx).Warnf(
        "bufferSize = {} 超过上限, 每个连接的缓冲区按 {} 字节 (最长的报文为 10011 字节)", bufSize,
        kMaxBufferSize);
    bufSize = kMaxBufferSize;
  }
  {
    std::unique_lock l(clientLock);
    bufferSize = bufSize;
  }
  // All local addresses: IPv6 with IPv4-mapped peers, or IPv4 alone on hosts
  // without IPv6.
  Status st = startListening(true, static_cast<std::uint16_t>(port), addrText);
  if (!st.ok() && st.error().message().find("address family not supported") != std::string::npos)
    st = startListening(false, static_cast<std::uint16_t>(port), addrText);
  return st;
}

Status TcpServer::startListening(bool v6, std::uint16_t port, const std::string& addrText) {
  const char* step = "socket";
  std::error_code ec;
  {
    std::lock_guard l(listenerMu_);
    asio::ip::tcp::endpoint ep(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port);
    listener.open(ep.protocol(), ec);
    if (!ec) {
      step = "setsockopt";
      if (v6) listener.set_option(asio::ip::v6_only(false), ec);
      if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
      step = "bind";
      listener.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      listener.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      std::error_code ignored;
      listener.close(ignored);
    } else {
      listening_ = true;
    }
  }
  if (ec) {
    Error cause(fmt::format("listen tcp {}: {}: {}", addrText, step, SocketErrorText(ec)));
    return Error(fmt::format("启动服务失败, addr = {}, {}", addrText, PlusV(cause)));
  }
  log::WithContext(logCtx).Infof("服务已启动, listening on {}", addrText);
  accept();
  {
    std::lock_guard l(listenerMu_);
    armTrim();
  }
  return OkStatus();
}

// Every few seconds: when connections have given back buffers since the
// last look (a burst has passed), the allocator returns the free pages.
void TcpServer::armTrim() {
  trimTimer_.expires_after(kTrimInterval);
  trimTimer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    if (TrimFreedMemory()) log::WithContext(self->logCtx).Debugf("已将释放的连接内存归还系统");
    std::lock_guard l(self->listenerMu_);
    if (self->listening_) self->armTrim();
  });
}

std::uint16_t TcpServer::ListeningPort() const {
  std::lock_guard l(listenerMu_);
  if (!listening_) return 0;
  std::error_code ec;
  auto ep = listener.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::size_t TcpServer::ClientCount() const {
  std::shared_lock l(clientLock);
  return clients.size();
}

void TcpServer::accept() {
  log::WithContext(logCtx).Infof("开始接受客户端连接");
  std::lock_guard l(listenerMu_);
  acceptNext();
}

void TcpServer::acceptNext() {
  if (!listening_) return;
  listener.async_accept(NextIoContext(), [self = shared_from_this()](const std::error_code& ec,
                                                                     asio::ip::tcp::socket conn) {
    self->onAccept(ec, std::move(conn));
  });
}

void TcpServer::onAccept(const std::error_code& ec, asio::ip::tcp::socket conn) {
  if (ec) {
    // Running out of descriptors or memory passes; accepting goes on after a
    // pause instead of ending for good. Anything else (the listener closed
    // by stop) ends accepting.
    if (!TransientAcceptError(ec)) return;
    std::lock_guard l(listenerMu_);
    if (!listening_) return;
    retryDelay_ = retryDelay_.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
    log::WithContext(logCtx).Errorf("接受客户端连接失败, {}, {}ms 后重试", SocketErrorText(ec),
                                    retryDelay_.count());
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([self = shared_from_this()](const std::error_code& tec) {
      if (tec) return;
      std::lock_guard l(self->listenerMu_);
      self->acceptNext();
    });
    return;
  }
  try {
    handleConn(std::move(conn));
  } catch (...) {
    Error err = ErrorFromCurrentException();
    auto l = log::WithContext(logCtx);
    l.Errorf("创建客户端 panic,错误: {}", PlusV(err));
    l.Errorf("创建客户端 panic,stack: {}", CurrentStack());
  }
  std::lock_guard l(listenerMu_);
  retryDelay_ = std::chrono::milliseconds(0);
  acceptNext();
}

Result<std::shared_ptr<TcpClient>> TcpServer::newClient(asio::ip::tcp::socket& conn,
                                                        std::string remote) {
  HJ_ASSIGN_OR_RETURN(std::string id, NewRandomUUID());
  std::weak_ptr<TcpServer> weak = weak_from_this();
  CloseHandler onClosed = [weak](const std::string& clientId) {
    if (auto s = weak.lock()) s->onClientClosed(clientId);
  };
  std::int64_t limit = 0;
  {
    std::shared_lock l(clientLock);
    limit = bufferSize;
  }
  return TcpClient::newClient(logCtx, clientCtx, std::move(id), std::move(conn), limit,
                              std::move(onClosed), std::move(remote));
}

void TcpServer::handleConn(asio::ip::tcp::socket conn) {
  std::string remote;
  {
    std::error_code ec;
    auto ep = conn.remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  auto l = log::WithContext(logCtx);
  l.Infof("新客户端接入, TcpClient = {}", remote);
  auto cli = newClient(conn, remote);
  if (!cli.ok()) {
    l.Errorf("初始化客户端失败, {}", PlusV(cli.error()));
    std::error_code ec;
    conn.close(ec);
    if (ec) l.Errorf("初始化客户端失败, 关闭连接失败, {}", SocketErrorText(ec));
    return;
  }
  std::shared_ptr<TcpClient> c = std::move(cli).value();
  std::unique_lock lock(clientLock);
  if (stopped_) {
    // stop() ran while this connection was being accepted: it must not
    // outlive the server.
    c->close();
    return;
  }
  clients.emplace(c->ClientId(), c);
  l.Infof("新客户端接入完成, TcpClient = {}", remote);
  metrics::M().stationConnectionsAccepted.Inc();
  metrics::M().stationConnectionsOpen.Add(1);
  lock.unlock();
  // On the connection's own I/O thread, not the listener's: the first frames
  // are processed where they are read, and a slow frame there must not hold
  // up accepting. (Outside the lock: a receive side that ends at once runs
  // its clean-up, which takes the lock.)
  asio::post(c->Executor(), [c] { c->receive(); });
}

void TcpServer::onClientClosed(const std::string& clientId) {
  {
    std::unique_lock l(clientLock);
    clients.erase(clientId);
  }
  clientsGone_.notify_all();
}

TcpServer::StopResult TcpServer::stop(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<TcpClient>> open;
  std::error_code ec;
  {
    std::unique_lock l(clientLock);
    stopped_ = true;
    for (auto& [id, c] : clients) open.push_back(c);
    std::lock_guard ll(listenerMu_);
    retryTimer_.cancel();
    trimTimer_.cancel();
    if (!listening_) {
      ec = asio::error::invalid_argument;
    } else {
      listening_ = false;
      // The kernel may keep a closed socket's file alive for a moment (an
      // I/O thread polling it); shutting the listener down first stops it
      // listening at once, so a restart can bind the port again.
      ::shutdown(listener.native_handle(), SHUT_RDWR);
      listener.close(ec);
    }
  }
  if (ec) log::WithContext(logCtx).Errorf("停止服务失败, {}", SocketErrorText(ec));
  for (auto& c : open) c->drainAndClose();
  StopResult r;
  {
    std::unique_lock l(clientLock);
    clientsGone_.wait_for(l, wait, [&] { return clients.empty(); });
    r.connectionsCut = clients.size();
    for (auto& [id, c] : clients) c->close();
    clients.clear();
  }
  for (auto& c : open) {
    r.framesProcessed += c->DrainedFrames();
    r.framesDropped += c->DroppedFrames();
  }
  return r;
}

}  // namespace hj::station
