#include "station/server/tcp_client.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <asio/post.hpp>
#include <asio/read.hpp>

#include "common/thread_scratch.h"
#include "common/wall_clock.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbox/outbox.h"
#include "station/keys/key_store.h"
#include "station/model/strings.h"
#include "station/server/errors.h"
#include "station/server/format.h"
#include "station/server/frame_journal.h"
#include "station/server/frame_note.h"
#include "station/server/limits.h"
#include "station/server/message_id.h"
#include "station/server/rejects.h"
#include "station/server/socket_drained.h"
#include "station/session/session_registry.h"

namespace hj::station {

namespace {

constexpr std::string_view kModuleClient = "TCP客户端";
constexpr std::string_view kModuleUpload = "设备上传报文";
// The reader's first buffer: every connection's own; growth beyond it is
// reserved from the process-wide budget.
constexpr std::int64_t kFirstBuffer = 1024;
// How long a stopping connection still reads after telling the station.
constexpr std::chrono::milliseconds kDrainGrace{250};

std::atomic<void (*)(std::string_view)> frameHook{nullptr};

// Whether "up" + CN names a data upload.
bool IsUploadCn(std::string_view upCn) {
  if (!upCn.starts_with("up")) return false;
  upCn.remove_prefix(2);
  std::int64_t cn = 0;
  auto [end, ec] = std::from_chars(upCn.data(), upCn.data() + upCn.size(), cn);
  return ec == std::errc() && end == upCn.data() + upCn.size() && protocol::IsDataUpload(cn);
}

// A connection carrying more stations than this (a concentrator) keeps
// the newest; the others find out that it ended when a command times out.
constexpr std::size_t kMaxSessionsPerConnection = 256;

// The frame checked and its fields read; an encrypted data area is decrypted
// first when the CRC of the received bytes fails and the MN has a key.
Result<protocol::Hjt212Package> DecodeFrame(std::string_view frame, std::string_view mn) {
  auto pkg = protocol::Decode(frame);
  if (pkg.ok()) return pkg;
  const KeyStore& keys = StationKeys();
  protocol::Sm4Keys found;
  if (!keys.HasKeys() || !keys.Find(mn, found)) return pkg;
  for (std::size_t i = 0; i < found.count; ++i) {
    std::string plain;
    if (!protocol::DecryptDataArea(frame, found.key[i], plain).ok()) continue;
    auto decrypted = protocol::Decode(plain);
    if (decrypted.ok()) return decrypted;
  }
  return pkg;
}

Any ToAny(const protocol::ParseValue& v) {
  if (const double* d = std::get_if<double>(&v)) return Any(*d);
  return Any(std::get<std::string>(v));
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void SetFrameHookForTesting(void (*hook)(std::string_view frame)) {
  frameHook.store(hook);
}

Result<std::shared_ptr<TcpClient>> TcpClient::newClient(
    const Context& logCtx, std::shared_ptr<const ClientContext> ctx, std::string clientId,
    asio::ip::tcp::socket conn, std::int64_t bufferSize, CloseHandler closeHandler,
    std::optional<std::string> remote) {
  std::shared_ptr<TcpClient> c(new TcpClient(std::move(conn)));
  c->serverLogCtx_ = logCtx;
  c->logCtx = log::NewModuleContext(logCtx, std::string(kModuleClient));
  c->ctx = std::move(ctx);
  c->clientId = std::move(clientId);
  c->maxBufferSize = bufferSize;
  c->closeHandler = std::move(closeHandler);
  if (c->ctx) c->limits_ = c->ctx->limits;
  std::error_code ec;
  if (remote) c->remote_ = std::move(*remote);
  if (c->conn.is_open()) {
    if (!remote) {
      auto ep = c->conn.remote_endpoint(ec);
      if (!ec) c->remote_ = EndpointText(ep);
    }
    auto local = c->conn.local_endpoint(ec);
    if (!ec) c->local_ = EndpointText(local);
  }
  if (c->ctx && c->ctx->options.WritesToStations())
    c->writer_.emplace(c->conn, c->connMu_, c->ctx->options.writer,
                       [raw = c.get()] { raw->OnWriteStalled(); });
  return c;
}

TcpClient::~TcpClient() {
  if (reserved_ > 0) ReleaseBufferBytes(reserved_);
  if (reader_) NoteFreedBytes(reader_->Capacity());
}

void TcpClient::receive() {
  Guarded([this] {
    reader_.emplace(static_cast<std::size_t>(maxBufferSize > 0 ? maxBufferSize : 0),
                    &StationKeys());
    {
      std::lock_guard l(connMu_);
      std::error_code ignored;
      conn.non_blocking(true, ignored);
    }
    log::WithContext(logCtx).Infof("开始接收客户端数据: {}", remote_);
    const std::int64_t now = CoarseNowMs();
    lastFrameMs_.store(now, std::memory_order_relaxed);
    const std::int64_t ft = limits_.frameTimeout.count(), it = limits_.idleTimeout.count();
    if (ft > 0 || it > 0) {
      // Before the first read, so the timer's handler cannot run yet.
      timer_.emplace(conn.get_executor());
      ArmTimer(now + (ft > 0 && (it <= 0 || ft < it) ? ft : it), now);
    }
    // The first read is a direct one, on this thread: whether the socket is
    // empty is known before the first wait for readiness (see StartRead).
    mayHaveMore_ = true;
    PumpFrames();
  });
}

void TcpClient::Pump() {
  Guarded([this] {
    if (!receiveEnded_) PumpFrames();
  });
}

template <class F>
void TcpClient::Guarded(F&& f) {
  try {
    f();
  } catch (...) {
    Error err = ErrorFromCurrentException();
    std::string stack = CurrentStack();
    try {
      if (!receiveEnded_) {
        receiveEnded_ = true;
        // A read may still be pending and would keep the connection alive:
        // the socket is released before the connection leaves the table.
        close();
        Cleanup();
      }
    } catch (...) {
    }
    auto l = log::WithContext(serverLogCtx_);
    l.Errorf("客户端接收 panic,错误: {}", PlusV(err));
    l.Errorf("客户端接收 panic,stack: {}", stack);
  }
}

// The receive side: cuts the frames out of what was read and processes each
// one at once, on this thread, in the order of the stream. Only one thread
// runs it at a time (the completion of the single pending read), so a
// station's frames reach publication in order, and a connection whose frames
// are being processed is not read from: TCP holds the station back instead of
// memory growing.
void TcpClient::PumpFrames() {
  const log::Logger logger = log::Default();
  // Reads of up to 64 KiB taken in one turn before yielding the thread.
  constexpr int kReadsPerTurn = 16;
  int reads = 0;
  for (;;) {
    protocol::FrameReader::Step step = reader_->Next();
    switch (step.state) {
      case protocol::FrameReader::State::Frame: {
        if (step.frame.empty()) continue;
        metrics::M().framesReceived.Inc();
        if (logger.IsLevelEnabled(log::DebugLevel))
          logger.WithContext(logCtx).Debugf("从客户端读取到数据, remoteAddr = {}, {}", remote_,
                                            FormatBytes(MaskPassword(step.frame)));
        ++frames_;
        if (auto hook = frameHook.load()) hook(step.frame);
        ProcessFrame(step.frame);
        if (draining_.load(std::memory_order_relaxed)) ++drainedFrames_;
        continue;
      }
      case protocol::FrameReader::State::NeedMore: {
        // The buffer may have just grown for a long or unfinished frame.
        if (reader_->Capacity() > kFirstBuffer || reserved_ > 0) {
          if (!ReserveBuffer()) continue;  // the reader now ends with the error
        }
        if (!pending_.empty()) {
          std::size_t k = std::min(pending_.size(), reader_->SpaceSize());
          std::memcpy(reader_->SpaceData(), pending_.data(), k);
          reader_->Commit(k);
          pending_.remove_prefix(k);
          continue;
        }
        const bool draining = draining_.load();
        // While stopping, whatever the station already wrote is read
        // without waiting for more.
        if (mayHaveMore_ && !draining && ++reads > kReadsPerTurn) {
          // A station that keeps its socket full would keep this thread to
          // itself: the other connections, timers and answers of the thread
          // get their turn first.
          asio::post(conn.get_executor(), [self = shared_from_this()] { self->Pump(); });
          return;
        }
        if ((mayHaveMore_ || draining) && ReadNow()) continue;
        if (draining) {
          if (!DrainWait()) EndDrain();
          return;
        }
        BeforeWait();
        if (!StartRead()) continue;  // stopping began meanwhile: drain now
        return;
      }
      case protocol::FrameReader::State::Finished:
        EndReceive(step.err);
        return;
    }
  }
}

bool TcpClient::StartRead() {
  std::lock_guard l(connMu_);
  if (draining_.load()) return false;
  waiting_.store(true, std::memory_order_relaxed);
  requested_ = reader_->SpaceSize();
  // A read starts only once this thread has found the socket empty: a direct
  // read came back short or with nothing, or the previous asynchronous read,
  // which waited for readiness and so completed inside that event's
  // handling, came back short (the first read after accept is a direct one).
  // So this read waits for readiness instead of first trying a read that
  // would fail. A read allowed to complete at once would be reported through
  // the queue, after which its short result could no longer vouch for the
  // socket: the thread may meanwhile have collected the socket's next event.
  if (!closed_ && conn.is_open()) NoteSocketDrained(conn);
  conn.async_read_some(asio::buffer(reader_->SpaceData(), requested_),
                       [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                         self->OnRead(ec, n);
                       });
  return true;
}

// A read that filled all the reader offered (at most a few KiB) is followed by
// reads into a large per-thread buffer until the socket is drained, so a busy
// station costs few system calls; the bytes reach the reader unchanged.
bool TcpClient::ReadNow() {
  constexpr std::size_t kScratch = 64 * 1024;
  thread_local std::unique_ptr<char[]> scratch(new char[kScratch]);
  std::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard l(connMu_);
    if (closed_)
      ec = asio::error::operation_aborted;
    else
      n = conn.read_some(asio::buffer(scratch.get(), kScratch), ec);
  }
  if (n > 0) {
    pending_ = std::string_view(scratch.get(), n);
    mayHaveMore_ = n == kScratch;
    return true;
  }
  mayHaveMore_ = false;
  if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) return false;
  SetReadEnded(ec);
  return true;
}

void TcpClient::SetReadEnded(const std::error_code& ec) {
  bool closed = false;
  std::optional<std::string> reason;
  {
    std::lock_guard l(connMu_);
    closed = closed_;
    reason = endReason_;
  }
  // Our own close ends the read as an error, also when the shutdown that
  // precedes it surfaced as an end of stream; a timeout names itself.
  if (reason)
    reader_->SetError(Error(std::move(*reason)));
  else if (closed)
    reader_->SetError(
        Error(fmt::format("read tcp {}->{}: use of closed network connection", local_, remote_)));
  else if (ec == asio::error::eof)
    reader_->SetEof();
  else
    reader_->SetError(
        Error(fmt::format("read tcp {}->{}: {}", local_, remote_, SocketErrorText(ec))));
}

void TcpClient::OnRead(const std::error_code& ec, std::size_t n) {
  Guarded([&] {
    waiting_.store(false, std::memory_order_relaxed);
    if (receiveEnded_) return;
    if (n > 0) reader_->Commit(n);
    mayHaveMore_ = !ec && n > 0 && n == requested_;
    // A read cancelled for stopping is no error: the drain reads on.
    const bool cancelledForStop = ec == asio::error::operation_aborted && draining_.load();
    if (ec && !cancelledForStop) SetReadEnded(ec);
    PumpFrames();
  });
}

void TcpClient::EndReceive(const std::optional<Error>& err) {
  auto l = log::WithContext(logCtx);
  if (err) {
    if (err->message() == protocol::kFrameTooLong) metrics::M().framesRejectedTooLong.Inc();
    l.Errorf("从客户端读取数据异常, remoteAddr = {}, {}", remote_, PlusV(*err));
  }
  l.Infof("停止接收数据: {}", remote_);
  receiveEnded_ = true;
  if (draining_.load()) {
    // The station closed while the server stopped: all it wrote is processed.
    close();
  }
  Cleanup();
}

void TcpClient::EndDrain() {
  receiveEnded_ = true;
  // Bytes of a frame the station had not finished are dropped with the
  // connection.
  if (reader_->Unfinished() > 0) ++droppedFrames_;
  close();
  log::WithContext(logCtx).Infof("停止接收数据: {}", remote_);
  Cleanup();
}

bool TcpClient::ReserveBuffer() {
  const std::int64_t cap = static_cast<std::int64_t>(reader_->Capacity());
  const std::int64_t want = cap > kFirstBuffer ? cap : 0;
  if (want == reserved_) return true;
  if (want < reserved_) {
    ReleaseBufferBytes(reserved_ - want);
    reserved_ = want;
    return true;
  }
  if (ReserveBufferBytes(want - reserved_)) {
    reserved_ = want;
    return true;
  }
  reader_->SetError(Error(
      fmt::format("未完成报文的缓存超出预算: 连接需要 {} 字节, 所有连接已用 {} 字节, 预算 {} 字节",
                  want, BufferBytesInUse(), BufferBudget())));
  return false;
}

void TcpClient::BeforeWait() {
  if (reader_->Capacity() > kFirstBuffer && reader_->Buffered() == 0) {
    NoteFreedBytes(reader_->Capacity());
    reader_->Shrink();
    ReserveBuffer();  // releases
  }
  const bool framed = frames_ != framesAtWait_;
  framesAtWait_ = frames_;
  // The frame clock runs from a "##": bytes that begin no frame (a DTU's
  // keep-alive text) hold nothing.
  const std::size_t held = reader_->Unfinished();
  if (!framed && held == 0) {
    if (unfinishedSinceMs_.load(std::memory_order_relaxed) != 0)
      unfinishedSinceMs_.store(0, std::memory_order_relaxed);
    return;
  }
  const std::int64_t now = CoarseNowMs();
  if (framed) lastFrameMs_.store(now, std::memory_order_relaxed);
  if (held == 0) {
    unfinishedSinceMs_.store(0, std::memory_order_relaxed);
  } else {
    // The bytes behind the last frame came with this read.
    if (framed || unfinishedSinceMs_.load(std::memory_order_relaxed) == 0)
      unfinishedSinceMs_.store(now, std::memory_order_relaxed);
    unfinishedBytes_.store(held, std::memory_order_relaxed);
  }
}

void TcpClient::ArmTimer(std::int64_t dueMs, std::int64_t nowMs) {
  timer_->expires_after(std::chrono::milliseconds(std::max<std::int64_t>(dueMs - nowMs, 1)));
  timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

// Runs on the socket's executor about once per timeout. While the receive
// side is busy (a frame being processed holds the station back) nothing is
// measured: the wait is ours, not the station's.
void TcpClient::OnTimer() {
  try {
    {
      std::lock_guard l(connMu_);
      if (closed_ || draining_.load()) return;
    }
    const std::int64_t ft = limits_.frameTimeout.count(), it = limits_.idleTimeout.count();
    const std::int64_t now = CoarseNowMs();
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    if (!waiting_.load(std::memory_order_relaxed)) {
      due = now + (ft > 0 && (it <= 0 || ft < it) ? ft : it);
    } else {
      if (ft > 0) {
        const std::int64_t since = unfinishedSinceMs_.load(std::memory_order_relaxed);
        if (since != 0 && now - since >= ft) {
          CloseFor(fmt::format("报文超时: {} 字节的未完成报文已等待 {}ms (frameTimeout {}ms)",
                               unfinishedBytes_.load(std::memory_order_relaxed), now - since, ft));
          return;
        }
        due = since != 0 ? since + ft : now + ft;
      }
      if (it > 0) {
        const std::int64_t last = lastFrameMs_.load(std::memory_order_relaxed);
        if (now - last >= it) {
          CloseFor(
              fmt::format("连接空闲超时: {}ms 内没有完整报文 (idleTimeout {}ms)", now - last, it));
          return;
        }
        due = std::min(due, last + it);
      }
    }
    ArmTimer(due, now);
  } catch (...) {
    Error err = ErrorFromCurrentException();
    log::WithContext(serverLogCtx_).Errorf("客户端超时检查 panic,错误: {}", PlusV(err));
  }
}

void TcpClient::CloseFor(std::string reason) {
  {
    std::lock_guard l(connMu_);
    if (closed_) return;
    endReason_ = std::move(reason);
  }
  close();
}

// Once the socket holds nothing more, the station is told that we are done
// (FIN) and bytes it wrote before that reached it are still read for a short
// while: on any network they arrive within a round trip. The station's own
// end of the stream ends the drain at once.
bool TcpClient::DrainWait() {
  std::lock_guard l(connMu_);
  if (closed_ || drainExpired_) return false;
  if (!finSent_) {
    finSent_ = true;
    std::error_code ignored;
    conn.shutdown(asio::socket_base::shutdown_send, ignored);
    drainTimer_.emplace(conn.get_executor());
    drainTimer_->expires_after(kDrainGrace);
    drainTimer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->ExpireDrain();
    });
  }
  conn.async_wait(asio::socket_base::wait_read,
                  [self = shared_from_this()](const std::error_code&) { self->Pump(); });
  return true;
}

void TcpClient::ExpireDrain() {
  std::lock_guard l(connMu_);
  drainExpired_ = true;
  std::error_code ignored;
  conn.cancel(ignored);
}

void TcpClient::drainAndClose() {
  {
    std::lock_guard l(connMu_);
    if (draining_.exchange(true) || closed_) return;
    // A pending read ends at once with operation_aborted; its completion
    // then reads what the station already sent and ends the connection.
    std::error_code ignored;
    conn.cancel(ignored);
  }
}

void TcpClient::Cleanup() {
  // Pending answers would keep the connection alive: it ends with its receiving.
  if (writer_) close();
  try {
    // Commands in flight to stations of this connection fail now.
    for (auto& weak : sessions_)
      if (auto s = weak.lock()) s->Detach(this);
    sessions_.clear();
    auto self = shared_from_this();
    if (ctx && ctx->deviceMgr) {
      auto st = ctx->deviceMgr->ClearClient(self);
      (void)st;  // fails only for a missing connection
    }
    if (closeHandler) closeHandler(clientId);
    NoteConnectionClosed(stations_);
  } catch (...) {
    Error err = ErrorFromCurrentException();
    log::WithContext(serverLogCtx_).Errorf("客户端接收 panic,错误: {}", PlusV(err));
    log::WithContext(serverLogCtx_).Errorf("客户端接收 panic,stack: {}", CurrentStack());
  }
  metrics::M().stationConnectionsOpen.Add(-1);
}

void TcpClient::close() {
  std::error_code ec;
  {
    std::lock_guard l(connMu_);
    if (closed_) return;
    closed_ = true;
    // Shut down first so that the station sees the end at once even while
    // the socket's file is still referenced elsewhere for a moment.
    std::error_code ignored;
    if (conn.is_open()) conn.shutdown(asio::socket_base::shutdown_both, ignored);
    conn.close(ec);
  }
  if (writer_) writer_->Close();
  if (ec) log::WithContext(logCtx).Errorf("关闭连接错误, {}", SocketErrorText(ec));
}

bool TcpClient::SendToStation(std::string bytes) {
  if (!writer_) return false;
  return writer_->Send(std::move(bytes), shared_from_this());
}

void TcpClient::Answer(std::string_view frame) {
  if (!writer_ || !ctx->options.reply) return;
  std::optional<std::string> answer = protocol::AnswerFor(protocol::PeekHeader(frame));
  if (answer) SendAnswer(std::move(*answer), frame);
}

void TcpClient::SendAnswer(std::string answer, std::string_view frame) {
  if (writer_->Send(std::move(answer), shared_from_this())) {
    NoteAnswer(frame);
  } else {
    metrics::M().answersDropped.Inc();
    const log::Logger logger = log::Default();
    if (logger.IsLevelEnabled(log::DebugLevel))
      logger.WithContext(logCtx).Debugf("应答未发送: 客户端未读取, remoteAddr = {}", remote_);
  }
}

// A station asks for the time (CN 1013): with clock sync on, it gets its
// notification answer (when its Flag asks) and then our clock (CN 1012),
// queued behind the answer on the same connection.
void TcpClient::OnTimeRequest(std::string_view frame, const protocol::FrameHeader& h,
                              const std::string& mn) {
  ClockSync* sync = ctx ? ctx->options.clockSync.get() : nullptr;
  if (!sync || !sync->Enabled() || !writer_) return;
  if (protocol::AnswerWanted(h.Flag)) SendAnswer(protocol::NotificationAnswer(h), frame);
  sync->OnTimeRequest(mn);
}

// The receive side then ends with this reason as its error, logged with the
// station's address.
void TcpClient::OnWriteStalled() {
  CloseFor(fmt::format("客户端长时间不读取应答: 应答队列已满 {}ms, 断开连接",
                       ctx->options.writer.stallTimeout.count()));
}

std::shared_ptr<StationSession> TcpClient::SessionFor(const protocol::FrameHeader& h,
                                                      std::string_view mn, std::int64_t nowMs) {
  SessionRegistry* sessions = ctx ? ctx->options.sessions.get() : nullptr;
  if (!sessions) return nullptr;
  std::shared_ptr<StationSession> session = sessions->Session(stations_.session, mn);
  if (!session) return nullptr;
  session->OnValidFrame(shared_from_this(), h, h.STText, nowMs);
  // The session of the previous frame is among those kept already (only
  // another session can push one out). Compared by owner: the weak pointer
  // keeps its control block, so a new session cannot take its place.
  if (!lastSession_.owner_before(session) && !session.owner_before(lastSession_)) return session;
  lastSession_ = session;
  bool known = false;
  for (const auto& w : sessions_)
    if (w.lock() == session) {
      known = true;
      break;
    }
  if (!known) {
    if (sessions_.size() >= kMaxSessionsPerConnection) sessions_.erase(sessions_.begin());
    sessions_.push_back(session);
  }
  return session;
}

bool TcpClient::HandleCommandFrame(std::string_view frame, const protocol::FrameHeader& h,
                                   std::string_view mn) {
  if (!ctx || !ctx->options.SendsRequests()) return false;
  SessionRegistry* sessions = ctx->options.sessions.get();
  const bool answer = h.CN == 9011 || h.CN == 9012 || h.CN == 9013;
  // Data frames go through publication; only those of a command's CN that
  // carry no points (its answer: the clock of 1011, an interval, …) end here.
  // A data upload is known from its CN before any session is looked up.
  if (!answer && protocol::IsDataUpload(h.CN)) return false;
  std::shared_ptr<StationSession> session = sessions->Find(mn);
  if (!answer && (!session || !session->WantsFrame(h.CN, h.QN, h.Flag))) return false;
  auto pkg = DecodeFrame(frame, mn);
  if (!pkg.ok()) return false;  // processed as any frame: its error is logged there
  const std::int64_t nowMs = UnixMillis();
  metrics::StationTable().Packet(stations_.figures, mn, remote_, nowMs);
  static const protocol::PairMap kNone;
  auto it = pkg->Package.find(1);
  const protocol::PairMap& pairs = it == pkg->Package.end() ? kNone : it->second;
  CpMembers cp(pairs.begin(), pairs.end());
  if (!answer) {
    SessionFor(h, mn, nowMs);
    session->OnDataFrame(h, 0, &cp, 0);
    return true;
  }
  if (!session || !session->OnAnswer(h, cp)) {
    const log::Logger logger = log::Default();
    if (logger.IsLevelEnabled(log::DebugLevel))
      logger.WithContext(logCtx).Debugf("未匹配到指令的应答, remoteAddr = {}, data = {}", remote_,
                                        MaskPassword(frame));
  }
  return true;
}

// A frame's answer is queued only once all its points are in the outbox
// (WritePoints returned): a station whose data could not be stored gets none
// and sends the frame again later.
void TcpClient::ProcessFrame(std::string_view frame) {
  // A claimed frame is settled on every way out, so that a failure never
  // leaves it marked as being stored.
  struct Claim {
    StationSession* session = nullptr;  // set once the frame is claimed as new
    FrameDedup::Print content;
    bool stored = false;
    ~Claim() {
      if (session) session->Settle(content, stored);
    }
  } claim;
  const protocol::FrameHeader h = protocol::PeekHeader(frame);
  FrameNote note(frame, h, remote_, stations_, ctx ? ctx->deviceMgr.get() : nullptr);
  try {
    const std::string_view mn = TrimSpace(h.MN);
    if (HandleCommandFrame(frame, h, mn)) {
      note.Command();
      return;
    }
    FrameFacts facts;
    ThreadScratch<FramePoints> scratch;
    Status parsed = parse(frame, &facts, scratch.get());
    if (facts.packetMs != 0) note.Packet(facts.packetMs);
    if (facts.dataTimeMs != 0) note.DataTime(facts.dataTimeMs);
    std::shared_ptr<StationSession> session;
    // The time the frame's processing read serves all that notes it.
    const std::int64_t nowMs = facts.packetMs != 0 ? facts.packetMs : UnixMillis();
    if (facts.valid) session = SessionFor(h, mn, nowMs);
    if (!parsed.ok()) {
      note.Rejected(parsed.error());
      log::WithContext(logCtx).Errorf("处理数据包失败, remoteAddr = {}, {}", remote_,
                                      PlusV(parsed.error()));
      return;
    }
    const std::span<const Point> points = scratch.get().view();
    if (points.empty()) {
      note.Command();
      const log::Logger logger = log::Default();
      if (logger.IsLevelEnabled(log::DebugLevel))
        logger.WithContext(logCtx).Debugf("解析后结果为空, remoteAddr = {}, data = {}", remote_,
                                          MaskPassword(frame));
      note.Commit();
      if (h.CN == 1013 && session) {
        OnTimeRequest(frame, h, session->Mn());
        return;
      }
      Answer(frame);  // commands: the heartbeat
      return;
    }
    App* app = ctx ? ctx->app : nullptr;
    if (!app) throw std::logic_error("no application to publish points");
    bool duplicate = false;
    if (session && session->Claims()) {
      // What the station measured decides, not the frame's bytes: a resend
      // with a new QN, another Flag or the re-upload mark is the same data.
      const FrameDedup::Print content = DataPrint(session->Mn(), h.CN, frame);
      switch (session->Claim(content)) {
        case FrameDedup::Seen::New:
          claim.session = session.get();
          claim.content = content;
          break;
        case FrameDedup::Seen::Stored:
          // The station missed our answer and sent the frame again.
          metrics::M().duplicatesSuppressed.Inc();
          note.Duplicate();
          duplicate = true;
          break;
        case FrameDedup::Seen::InFlight:
          // Being stored from another connection; the station resends if
          // that fails.
          metrics::M().duplicatesSuppressed.Inc();
          note.Duplicate();
          return;
      }
    }
    bool stored = true;
    std::uint64_t published = 0;
    if (!duplicate) {
      note.Published(points);
      for (const Point& p : points) {
        auto st = app->WritePoints(logCtx, p);
        // Refusals of the outbox come in floods: the first of a burst is
        // logged, the rest are summed up once per interval.
        if (!st.ok()) {
          stored = false;
          note.Refused(st.error());
          if (!outbox::IsRefusal(st.error()) || outbox::PointRefusals().Admit())
            log::WithContext(logCtx).Errorf("发送实时数据失败, remoteAddr = {}, point = {}, {}",
                                            remote_, FormatPoint(p), PlusV(st.error()));
        } else {
          ++published;
        }
      }
      claim.stored = stored;
    }
    if (!stored) return;
    note.Commit();
    Answer(frame);
    if (session) NoteDataFrame(*session, frame, h, facts.dataTimeMs, nowMs, published, duplicate);
  } catch (...) {
    Error err = ErrorFromCurrentException();
    auto l = log::WithContext(logCtx);
    l.Errorf("客户端解析数据 panic,错误: {}", PlusV(err));
    l.Errorf("客户端解析数据 panic,stack: {}", CurrentStack());
  }
}

void TcpClient::NoteDataFrame(StationSession& session, std::string_view frame,
                              const protocol::FrameHeader& h, std::int64_t dataTimeMs,
                              std::int64_t receivedMs, std::uint64_t points, bool duplicate) {
  CpMembers cp;
  const CpMembers* members = nullptr;
  if (session.WantsFrame(h.CN, h.QN, h.Flag)) {
    auto pkg = DecodeFrame(frame, session.Mn());
    if (pkg.ok()) {
      auto it = pkg->Package.find(1);
      if (it != pkg->Package.end()) cp.assign(it->second.begin(), it->second.end());
    }
    members = &cp;
  }
  const bool forCommand = session.OnDataFrame(h, dataTimeMs, members, points);
  SessionRegistry* sessions = ctx->options.sessions.get();
  DataFrameInfo info;
  info.mn = session.Mn();
  info.cn = h.CN;
  info.qn = h.QN;
  info.flag = h.Flag;
  info.dataTimeMs = dataTimeMs;
  info.receivedMs = receivedMs;
  info.points = points;
  info.duplicate = duplicate;
  info.forCommand = forCommand;
  info.frame = frame;
  info.remote = remote_;
  sessions->NotifyDataFrame(info);
}

void TcpClient::CollectFields(const std::shared_ptr<const TagList>& list,
                              const protocol::ParseResult& r, std::vector<Field>& out,
                              FramePoints::Filled& filled) {
  const TagList& tags = *list;
  const std::vector<TagList::Match>& matches = tags.matches;
  // The fields keep their tags where they already hold the same one; a
  // failure part way leaves nothing known about them.
  const bool sameList = filled.from.get() == &tags;
  if (!sameList) {
    filled.from.reset();
    filled.tagIndex.clear();
  }
  const auto begin = r.Values.begin();
  const std::size_t n = r.Values.size();
  std::size_t used = 0;
  // Stations send their pollutants in a steady order and tags are usually
  // configured in the same order: searching on from the last match finds the
  // next key at once in that case.
  std::size_t hint = 0;
  for (std::size_t ti = 0; ti < matches.size(); ++ti) {
    const TagList::Match& m = matches[ti];
    if (!EqualShort(m.cn, r.CN)) continue;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = hint + k;
      if (i >= n) i -= n;
      const auto& kv = begin[static_cast<std::ptrdiff_t>(i)];
      if (EqualShort(kv.first, m.key)) {
        const auto index = static_cast<std::uint32_t>(ti);
        if (used < out.size()) {
          Field& f = out[used];
          if (used >= filled.tagIndex.size() || filled.tagIndex[used] != index)
            f.Tag = tags.tags[ti];
          if (const double* d = std::get_if<double>(&kv.second))
            f.Value.SetFloat64(*d);
          else
            f.Value = ToAny(kv.second);
        } else {
          out.emplace_back(static_cast<const hj::Tag&>(tags.tags[ti]), ToAny(kv.second));
        }
        if (used < filled.tagIndex.size())
          filled.tagIndex[used] = index;
        else
          filled.tagIndex.push_back(index);
        ++used;
        hint = i + 1 == n ? 0 : i + 1;
        break;
      }
    }
  }
  out.resize(used);
  filled.tagIndex.resize(used);
  if (!sameList) filled.from = list;
}

Point& TcpClient::FramePoints::Slot() {
  if (count == points.size()) points.emplace_back();
  if (filled.size() < points.size()) filled.resize(points.size());
  return points[count];
}

void TcpClient::FramePoints::Trim() {
  constexpr std::size_t kKeepPoints = 16, kKeepValues = 1024;
  if (points.size() > kKeepPoints) {
    points.resize(kKeepPoints);
    points.shrink_to_fit();
    filled.resize(std::min(filled.size(), kKeepPoints));
    filled.shrink_to_fit();
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].Fields.capacity() <= kKeepValues) continue;
    std::vector<Field>().swap(points[i].Fields);
    if (i < filled.size()) filled[i] = Filled();
  }
  if (result.Values.capacity() > kKeepValues) result.Values = protocol::ValueMap();
  count = 0;
}

Result<std::vector<Point>> TcpClient::parse(std::string_view data) {
  FramePoints out;
  HJ_RETURN_IF_ERROR(parse(data, nullptr, out));
  out.points.resize(out.count);
  return std::move(out.points);
}

Status TcpClient::parse(std::string_view data, FrameFacts* facts, FramePoints& out) {
  out.count = 0;
  const log::Logger logger = log::Default();
  const bool debug = logger.IsLevelEnabled(log::DebugLevel);
  if (debug)
    logger.WithContext(log::NewModuleContext(logCtx, std::string(kModuleUpload)))
        .Debugf("接收到数据包: {}", MaskPassword(data));
  const KeyStore& keys = StationKeys();
  Status parsed = protocol::ParseInto(data, keys.HasKeys() ? &keys : nullptr, out.result);
  if (!parsed.ok()) {
    CountRejectedFrame(parsed.error());
    return parsed.error();
  }
  // The codec gives exactly one result per frame.
  const std::span<const protocol::ParseResult> results(&out.result, 1);
  const bool ownDataTime = out.result.HasDataTime;
  if (facts) {
    facts->valid = true;
    if (ownDataTime) facts->dataTimeMs = out.result.Time;
  }
  const std::int64_t nowMs = UnixMillis();
  DeviceMgr* mgr = ctx ? ctx->deviceMgr.get() : nullptr;
  // The id hashes the frame's data area (SHA-256): skipped when nothing
  // downstream reads it.
  const bool wantIds = !ctx || !ctx->app || ctx->app->WantsMessageIds();
  std::vector<std::string_view> failedMns;
  // Commands other than data uploads (heartbeats, requests, CN 1001 with an
  // empty MN) carry no values by design: they are noted at debug level only.
  bool onlyCommands = true;
  for (const protocol::ParseResult& r : results) {
    const std::string_view mn = TrimSpace(r.ID);
    const bool command = !IsUploadCn(r.CN);
    if (mn.empty()) {
      if (command) {
        if (debug)
          logger.WithContext(logCtx).Debugf("解析结果: id 字段为空, result = {}",
                                            FormatResult(r, false));
        continue;
      }
      onlyCommands = false;
      logger.WithContext(logCtx).Warnf("解析结果: id 字段为空, result = {}",
                                       FormatResult(r, false));
      continue;
    }
    if (facts)
      facts->packetMs = nowMs;
    else
      metrics::StationTable().Packet(stations_.figures, mn, remote_, nowMs);
    if (command && r.Values.empty()) {
      if (debug) logger.WithContext(logCtx).Debugf("解析结果: values 为空, customId = {}", mn);
      continue;
    }
    onlyCommands = false;
    if (ownDataTime)
      metrics::M().dataTimeSkew.Observe(static_cast<double>(std::llabs(nowMs - r.Time)) / 1000.0);
    const DeviceList* devs = mgr ? stations_.Devices(*mgr, mn) : nullptr;
    if (!devs) {
      logger.WithContext(logCtx).Warnf("解析结果: 根据MN={} 未找到设备", mn);
      failedMns.push_back(mn);
      continue;
    }
    const std::size_t before = out.count;
    for (const RegisteredDevice* dev : *devs) {
      if (r.Values.empty()) {
        logger.WithContext(logCtx).Warnf("解析结果: values 为空, customId = {}", mn);
        continue;
      }
      if (debug)
        logger.WithContext(logCtx).Debugf("解析数据: customId = {}, tags = {}, result = {}", mn,
                                          FormatTags(dev->Tags->tags), FormatResult(r, true));
      Point& p = out.Slot();
      p.Fields.reserve(dev->Tags->tags.size());
      CollectFields(dev->Tags, r, p.Fields, out.SlotFilled());
      if (p.Fields.empty()) {
        logger.WithContext(logCtx).Warnf(
            "未从 values 字段中解析出有效数据, customId = {}, data = {} , {}", mn,
            FormatResult(r, true), "<nil>");
        continue;
      }
      p.Table = dev->ModelId;
      p.ID = dev->Id;
      p.CID = r.CID;
      p.UnixTime = dev->UseServerTimeFromTable == kServerTime ? UnixMillis() : r.Time;
      p.FieldTypes.emplace();  // an empty map: published as {}
      if (wantIds)
        PointMessageIdInto(p.MessageId, mn, r.CN, data, dev->Id);
      else
        p.MessageId.clear();
      out.Keep();
      if (stations_.StillReporterOf(*mgr, mn)) continue;
      const std::uint64_t epoch = mgr->ReportEpoch();
      std::string_view ids[1] = {mn};
      auto st = mgr->Report(shared_from_this(), ids);
      if (st.ok())
        stations_.Reported(*mgr, mn, epoch);
      else
        logger.WithContext(logCtx).Warnf("设备管理, 修改设备最新实时数据上报的客户端信息失败, {}",
                                         PlusV(st.error()));
    }
    if (out.count == before) failedMns.push_back(mn);
  }
  if (out.count > 0) {
    metrics::M().pointsBuilt.Inc(out.count);
    return OkStatus();
  }
  if (onlyCommands) return OkStatus();
  Error err(fmt::format("返回结果全部解析失败, data = {}, results = {}", data,
                        FormatResults(results, true)));
  for (std::string_view mn : failedMns)
    metrics::StationTable().Failure(mn, remote_, MaskPassword(err.message()));
  return err;
}

}  // namespace hj::station
