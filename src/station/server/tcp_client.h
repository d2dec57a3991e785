// One station connection: reads the socket through a frame reader and turns
// each frame, in the order of the stream and on the thread that read it, into
// points of the devices configured for the station's MN, which it publishes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/context.h"
#include "common/error.h"
#include "runtime/contract/driver.h"
#include "station/protocol/hj212.h"
#include "station/server/connection_stations.h"
#include "station/server/device_mgr.h"
#include "station/server/io_runtime.h"
#include "station/server/station_writer.h"
#include "station/session/station_link.h"
#include "station/session/station_session.h"

namespace hj::station {

// Called with the connection id when a connection's receiving has ended.
using CloseHandler = std::function<void(const std::string& clientId)>;

class TcpClient : public StationLink, public std::enable_shared_from_this<TcpClient> {
 public:
  // Builds the connection record around an accepted socket. `logCtx` is the
  // server's context; the connection logs with the module "TCP客户端".
  // `remote` is the station's address as EndpointText gives it, when the
  // caller knows it already. Never fails.
  static Result<std::shared_ptr<TcpClient>> newClient(
      const Context& logCtx, std::shared_ptr<const ClientContext> ctx, std::string clientId,
      asio::ip::tcp::socket conn, std::int64_t bufferSize, CloseHandler closeHandler,
      std::optional<std::string> remote = std::nullopt);
  ~TcpClient();

  // Starts the receive task. When reading has stopped and the frames already
  // cut are processed, the connection leaves the registry (ClearClient) and
  // calls the close handler. A frame left unfinished longer than the frame
  // timeout, a connection without a complete frame for the idle timeout, and
  // a buffer the process-wide budget cannot take end the connection.
  void receive();
  // Stops reading for a server stop: what the station already sent (read or
  // waiting in the socket) is processed; then our side is shut down (the
  // station sees the end) and what the station wrote before it saw that is
  // read for up to 250 ms or until it closes; then the connection is closed
  // and leaves as after any end of its receive task.
  void drainAndClose();
  // Frames processed and unfinished frames dropped while draining.
  std::uint64_t DrainedFrames() const { return drainedFrames_.load(); }
  std::uint64_t DroppedFrames() const { return droppedFrames_.load(); }
  // One frame to points: one point per device of the packet's MN that has a
  // tag matching the packet's CN and a value key.
  Result<std::vector<Point>> parse(std::string_view data);
  // What parse learned about the frame besides its points.
  struct FrameFacts {
    bool valid = false;           // checked and parsed (whatever its devices)
    std::int64_t dataTimeMs = 0;  // its DataTime; 0: none
    // When it was counted as its station's packet; left to the caller to
    // count (with the frame's other figures). 0: not a packet.
    std::int64_t packetMs = 0;
  };
  // The points of one frame, built into storage that a thread reuses frame
  // after frame: the codec's result and the points with their fields keep
  // their capacity instead of being allocated (the fields alone take several
  // KiB per frame) and freed for every frame.
  struct FramePoints {
    // What the fields of a point slot were last filled from: field k holds a
    // copy of from->tags[tagIndex[k]]. A slot filled again from the same tag
    // list with the same matches (the same station's next frame, or any
    // station of the same table) only takes the new values.
    struct Filled {
      std::shared_ptr<const TagList> from;  // null: nothing known
      std::vector<std::uint32_t> tagIndex;
    };
    protocol::ParseResult result;
    std::vector<Point> points;   // the first `count` are the frame's
    std::vector<Filled> filled;  // one per slot of `points`
    std::size_t count = 0;
    std::span<const Point> view() const { return {points.data(), count}; }
    // The slot of the next point, its fields left for CollectFields to fill;
    // it counts once kept.
    Point& Slot();
    Filled& SlotFilled() { return filled[count]; }
    void Keep() { ++count; }
    void Reset() { count = 0; }
    void Trim();  // gives back what an unusually large frame left behind
  };
  Status parse(std::string_view data, FrameFacts* facts, FramePoints& out);
  // StationLink: queues a frame for the station (false: dropped, or the
  // connection has no writer).
  bool SendToStation(std::string bytes) override;
  // Closes the socket; a pending read then ends with a read error.
  void close();

  // The executor of the connection's I/O thread.
  asio::any_io_executor Executor() { return conn.get_executor(); }
  const std::string& ClientId() const { return clientId; }
  const std::string& RemoteAddr() const override { return remote_; }

 private:
  explicit TcpClient(asio::ip::tcp::socket s) : conn(std::move(s)) {}

  void Pump();
  // Runs `f` for the receive side; a failure ends receiving (the clean-up
  // runs) and is logged with the call stack.
  template <class F>
  void Guarded(F&& f);
  void PumpFrames();
  // Issues the next asynchronous read; false (nothing issued) once draining.
  bool StartRead();
  void OnRead(const std::error_code& ec, std::size_t n);
  bool ReadNow();
  void SetReadEnded(const std::error_code& ec);
  void EndReceive(const std::optional<Error>& err);
  void EndDrain();
  // While stopping: waits for more of the station's bytes (false, nothing
  // issued, once the grace after our FIN has passed or the socket is closed).
  bool DrainWait();
  void ExpireDrain();
  void ProcessFrame(std::string_view frame);
  // Brings the budget reservation in line with the reader's buffer; false
  // when the budget cannot take it (the reader then ends with that error).
  bool ReserveBuffer();
  // Before waiting for the next read: gives back a grown buffer that holds
  // nothing and notes the times the timeouts are measured from.
  void BeforeWait();
  void ArmTimer(std::int64_t dueMs, std::int64_t nowMs);
  void OnTimer();
  // Ends the connection from outside the receive side: the pending read
  // fails with `reason` as the read error.
  void CloseFor(std::string reason);
  // Queues the answer `frame` asks for, if any, when answers are on.
  void Answer(std::string_view frame);
  // Queues `answer` (to `frame`) on the writer; counted as dropped when the
  // station's write queue is full.
  void SendAnswer(std::string answer, std::string_view frame);
  void OnTimeRequest(std::string_view frame, const protocol::FrameHeader& h, const std::string& mn);
  void OnWriteStalled();
  // Answers to our commands (CN 9011/9012/9013) and the frames of a command's
  // CN that carry no points: handed to the station's session. False: not
  // such a frame (or not a valid one), process it as any other.
  bool HandleCommandFrame(std::string_view frame, const protocol::FrameHeader& h,
                          std::string_view mn);
  // After a data frame's points are stored (or suppressed as a resend): its
  // DataTime and, when it answers the command in flight, its CP go to the
  // session; the registry's observers see it, received at `receivedMs`.
  void NoteDataFrame(StationSession& session, std::string_view frame,
                     const protocol::FrameHeader& h, std::int64_t dataTimeMs,
                     std::int64_t receivedMs, std::uint64_t points, bool duplicate);
  // The station's session for a valid frame; the connection becomes its link.
  std::shared_ptr<StationSession> SessionFor(const protocol::FrameHeader& h, std::string_view mn,
                                             std::int64_t nowMs);
  void Cleanup();
  // The fields of a point of `r` for a device with `tags`, written over
  // those `out` had; `filled` says what that was and is kept up to date.
  static void CollectFields(const std::shared_ptr<const TagList>& tags,
                            const protocol::ParseResult& r, std::vector<Field>& out,
                            FramePoints::Filled& filled);

  Context logCtx;                            // module "TCP客户端"
  std::shared_ptr<const ClientContext> ctx;  // shared by the server's connections
  std::string clientId;                      // random version-4 UUID
  std::int64_t maxBufferSize = 0;            // limit of the frame reader
  asio::ip::tcp::socket conn;                // runs on its own I/O thread's io_context
  // Frames to the station: answers (the server's `reply` option) and
  // commands (sessions with commands on).
  std::optional<StationWriter> writer_;
  // Sessions this connection carried (receive side only): they are detached
  // when it ends. At most kMaxSessionsPerConnection, the oldest forgotten.
  std::vector<std::weak_ptr<StationSession>> sessions_;
  // The session of the last valid frame (also in sessions_).
  std::weak_ptr<StationSession> lastSession_;
  ConnectionStations stations_;  // what this connection remembers of its MNs
  CloseHandler closeHandler;

  Context serverLogCtx_;  // module "TCP服务器": the receive task's fault lines
  std::string remote_;    // ip:port of the station
  std::string local_;     // ip:port of our side
  std::mutex connMu_;     // guards conn's state between reads and close
  bool closed_ = false;   // close() was called (under connMu_)
  // Touched only by whichever thread runs the receive side at the moment
  // (the completion of the one pending read).
  std::optional<protocol::FrameReader> reader_;
  // Received bytes not yet handed to the reader: in the I/O thread's scratch
  // buffer while a read handler runs, or in carry_ while reading is paused.
  std::string_view pending_;
  std::string carry_;
  std::size_t requested_ = 0;  // space offered to the pending asynchronous read
  // The last read filled all it was offered, or no read was made yet: read
  // on directly. False: the socket was found empty (see StartRead).
  bool mayHaveMore_ = false;
  bool receiveEnded_ = false;
  std::atomic<bool> draining_{false};  // set under connMu_ by drainAndClose
  bool finSent_ = false;               // under connMu_: our side shut down while draining
  bool drainExpired_ = false;          // under connMu_: the grace after it has passed
  std::optional<asio::steady_timer> drainTimer_;  // under connMu_
  std::atomic<std::uint64_t> drainedFrames_{0};
  std::atomic<std::uint64_t> droppedFrames_{0};

  // Timeouts: one timer per connection on its socket's executor, which
  // wakes about once per timeout and reads what the receive side notes
  // before each wait (coarse clock, milliseconds). The receive side never
  // touches the timer.
  ConnectionLimits limits_;
  std::optional<asio::steady_timer> timer_;
  std::atomic<bool> waiting_{false};                // a read is pending: the station is awaited
  std::atomic<std::int64_t> lastFrameMs_{0};        // last complete frame (or the start)
  std::atomic<std::int64_t> unfinishedSinceMs_{0};  // unfinished frame bytes held since; 0: none
  std::atomic<std::size_t> unfinishedBytes_{0};
  std::optional<std::string> endReason_;  // why CloseFor closed (under connMu_)
  std::uint64_t frames_ = 0;              // receive side: frames cut
  std::uint64_t framesAtWait_ = 0;        // receive side: frames_ at the last wait
  std::int64_t reserved_ = 0;             // receive side: budget bytes held by the reader
};

// Tests only: a function called with every frame the receive side cuts,
// before it is processed; it may throw to exercise the fault guard.
void SetFrameHookForTesting(void (*hook)(std::string_view frame));

// "ip:port" of an endpoint ("[ip]:port" for IPv6; IPv4-mapped addresses as
// IPv4), as logs and the console show a station's address.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace hj::station
