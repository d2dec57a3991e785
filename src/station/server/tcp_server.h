// The TCP server of the station driver: listens on the configured port,
// gives each station connection an id and a receive task, and keeps the
// table of open connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/context.h"
#include "common/error.h"
#include "runtime/contract/driver.h"
#include "station/server/device_mgr.h"
#include "station/server/tcp_client.h"

namespace hj::station {

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // A server logging through `logCtx` with the module "TCP服务器", sharing
  // `deviceMgr` with its connections, which publish through `app` and
  // answer and suppress retransmissions as `options` say. Never fails.
  static Result<std::shared_ptr<TcpServer>> newTcpServer(const Context& logCtx,
                                                         std::shared_ptr<DeviceMgr> deviceMgr,
                                                         App* app, StationOptions options = {});

  // Listens on all local addresses on `port` (0-65535; 0 picks a free port)
  // and starts accepting; `bufferSize` is each connection's frame limit, cut
  // to kMaxBufferSize (logged). The connections' timeouts are those of
  // GetConnectionLimits() when the server was created.
  Status start(std::int64_t port, std::int64_t bufferSize);
  // What a stop did with the stations' data.
  struct StopResult {
    std::uint64_t framesProcessed = 0;  // frames read and processed while stopping
    std::uint64_t framesDropped = 0;    // unfinished frames cut off with their connection
    std::size_t connectionsCut = 0;     // connections still busy when `wait` ran out
  };
  // Closes the listener, then lets every connection process what its
  // station already sent (read or waiting in the socket) and close, waiting
  // up to `wait` for them; connections still busy then are closed at once.
  // A station connecting afterwards is refused.
  StopResult stop(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // The port listened on; 0 when not listening.
  std::uint16_t ListeningPort() const;
  // The device registry of the server.
  std::shared_ptr<DeviceMgr> Devices() const { return clientCtx->deviceMgr; }
  // Connections in the table.
  std::size_t ClientCount() const;
  // The device registry the server's connections use.
  std::shared_ptr<const DeviceMgr> Registry() const { return clientCtx->deviceMgr; }

 private:
  TcpServer() = default;

  Status startListening(bool v6, std::uint16_t port, const std::string& addrText);
  void accept();
  void acceptNext();  // under listenerMu_
  void onAccept(const std::error_code& ec, asio::ip::tcp::socket conn);
  void handleConn(asio::ip::tcp::socket conn);
  Result<std::shared_ptr<TcpClient>> newClient(asio::ip::tcp::socket& conn, std::string remote);
  void onClientClosed(const std::string& clientId);
  void armTrim();  // under listenerMu_

  Context logCtx;                                  // module "TCP服务器"
  std::shared_ptr<const ClientContext> clientCtx;  // shared by all connections
  asio::ip::tcp::acceptor listener{IoContext()};   // guarded by listenerMu_
  mutable std::shared_mutex clientLock;            // guards clients, stopped_
  std::condition_variable_any clientsGone_;        // a connection left the table
  std::unordered_map<std::string, std::shared_ptr<TcpClient>> clients;
  std::int64_t bufferSize = 0;

  bool stopped_ = false;           // stop() ran: late accepts are closed at once
  mutable std::mutex listenerMu_;  // acceptor and timer operations; after clientLock
  bool listening_ = false;
  asio::steady_timer retryTimer_{IoContext()};
  std::chrono::milliseconds retryDelay_{0};
  static constexpr std::chrono::seconds kTrimInterval{10};
  asio::steady_timer trimTimer_{listener.get_executor()};  // under listenerMu_
};

}  // namespace hj::station
