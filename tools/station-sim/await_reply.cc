/*
 * Drives many simulated stations from one thread, each with one TCP connection and at most one
 * unanswered frame, and measures how quickly and reliably the other side answers. The loop in
 * Runner::Run alternates two passes: Tick walks the stations for what depends on time (connecting,
 * timeouts, resends, new frames), and Event handles what epoll reports (finished connects,
 * answers, closed connections). Both can end in Drop, which keeps the waiting frame so that it
 * goes out again after reconnecting. A valid answer clears the pending flag and frees the station
 * for its next frame; when the loop ends, the totals become one JSON object.
 */
#include "await_reply.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "sim_socket.h"

namespace stationsim {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

double Seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

SteadyClock::duration FromSeconds(double s) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

// Wall-clock time goes into the frames; timeouts and latencies use the steady clock, so a clock
// adjustment does not disturb them.
std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Latency samples kept for the percentiles; beyond this many the rest only
// count towards the maximum.
constexpr std::size_t kMaxSamples = 4'000'000;

// The connection has three states: fd < 0 (waiting for reconnectAt), connecting, and connected.
// The pending frame is independent of them and survives a reconnect.
struct Station {
  std::string mn;
  std::unique_ptr<PacketTemplate> packet;
  Clock clock;
  std::int64_t lastMs = 0;  // DataTime of the last frame: each new frame gets a later one
  int fd = -1;
  bool connecting = false;
  TimePoint connectStarted{};
  TimePoint reconnectAt{};
  std::string out;  // bytes not yet written
  std::string in;   // bytes read, not yet a whole line
  // The frame waiting for its answer.
  bool pending = false;
  std::string frame;
  std::string qn;
  int sends = 0;
  TimePoint firstSent{}, lastSent{};
  TimePoint nextFrameAt{};
  // Since when this station has had no working driver (a lost connection or
  // an answer that did not come in time); cleared by the next answer.
  std::optional<TimePoint> downSince;
};

// Two sums hold: sends = framesSent + resends, and framesSent = answered + unanswered + frames
// still pending.
struct Totals {
  long long framesSent = 0;  // distinct frames
  long long sends = 0;       // transmissions, resends included
  long long resends = 0;
  long long answered = 0;
  long long unanswered = 0;
  long long badAnswers = 0;   // lines that are no valid answer to the waiting frame
  long long disconnects = 0;  // connections lost (closed by the other side or failed)
  long long connectFailures = 0;
  std::vector<std::uint32_t> latencyUs;  // first transmission to answer
  double latencyMaxMs = 0;
  // Added up when an answer ends an outage, so one still running at the end of the run is not in
  // these figures.
  double downTotal = 0;  // station-seconds without a driver
  double downMax = 0;
  long long outages = 0;
};

class Runner {
 public:
  Runner(const AwaitOptions& o, const sockaddr_storage& addr, socklen_t len,
         const std::atomic<bool>& interrupted)
      : o_(o), addr_(addr), len_(len), interrupted_(interrupted) {}

  std::string Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    const std::string tail = ValuesTail(o_.packet);
    tailCrc_ = std::make_unique<CrcTail>(tail);
    // Sized once and never grown: epoll events carry a station's index, and the methods hold
    // references into the vector.
    stations_.resize(static_cast<std::size_t>(o_.connections));
    const TimePoint start = SteadyClock::now();
    // Time between two frames of one station, so that all together reach the rate: 100 connections
    // at 50 frames per second give 2 s each, and station 25 starts at 0.5 s. Without a rate the
    // interval is zero and a station sends again as soon as its last frame is settled.
    const SteadyClock::duration interval =
        o_.rate > 0 ? FromSeconds(o_.connections / o_.rate) : SteadyClock::duration::zero();
    for (int i = 0; i < o_.connections; ++i) {
      Station& s = stations_[static_cast<std::size_t>(i)];
      s.mn = *FormatMn(o_.mnPattern, o_.mnStart + i);
      s.packet = std::make_unique<PacketTemplate>(s.mn, o_.packet, tail, *tailCrc_);
      // Spread the first frames over one interval.
      s.nextFrameAt = start + interval * i / std::max(1, o_.connections);
      s.reconnectAt = start;
    }
    // -1 means no limit, 0 means used up; Tick counts down positive values only.
    budget_ = o_.count > 0 ? o_.count : -1;
    const TimePoint end = start + FromSeconds(o_.duration);
    const bool timed = o_.duration > 0;
    // Long enough for a frame made at the last moment to use up its resends, plus one reconnect
    // and a second to spare: a 5 s timeout, 2 resends and a 1 s delay give 5 * 3 + 1 + 1 = 17 s.
    const SteadyClock::duration drain =
        FromSeconds(o_.replyTimeout * (o_.resends + 1) + o_.reconnectDelay + 1);
    std::optional<TimePoint> stopAt;  // once no new frames are made: the last wait

    std::vector<epoll_event> events(256);
    for (;;) {
      TimePoint now = SteadyClock::now();
      bool generating = !interrupted_.load() && (!timed || now < end) && budget_ != 0;
      if (!generating && !stopAt) stopAt = now + drain;
      // An interrupt ends the loop without the drain; otherwise it ends as soon as no frame is
      // waiting, or at stopAt at the latest.
      if (stopAt && (now >= *stopAt || interrupted_.load() || !AnyPending())) break;
      for (std::size_t i = 0; i < stations_.size(); ++i) Tick(i, now, generating, interval);
      // The 5 ms limit keeps the timers in Tick running while the sockets are quiet. On failure n
      // is -1 and the event loop below is skipped.
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 5);
      now = SteadyClock::now();
      for (int k = 0; k < n; ++k) Event(events[k].data.u64, events[k].events, now);
    }
    const double seconds = Seconds(SteadyClock::now() - start);
    long long waiting = 0;
    for (auto& s : stations_) {
      if (s.pending) ++waiting;
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(ep_);
    return Summary(seconds, waiting);
  }

 private:
  bool AnyPending() const {
    return std::any_of(stations_.begin(), stations_.end(),
                       [](const Station& s) { return s.pending; });
  }

  // Does at most one thing per call, in order of connection state. Reply timeouts are not checked
  // while the station is disconnected or connecting.
  void Tick(std::size_t i, TimePoint now, bool generating, SteadyClock::duration interval) {
    Station& s = stations_[i];
    if (s.fd < 0) {
      if (now >= s.reconnectAt) StartConnect(i, now);
      return;
    }
    if (s.connecting) {
      if (now - s.connectStarted > FromSeconds(o_.connectTimeout)) {
        ++t_.connectFailures;
        Drop(i, now);
      }
      return;
    }
    if (s.pending) {
      if (now - s.lastSent < FromSeconds(o_.replyTimeout)) return;
      // The outage is dated back to the transmission that got no answer, not to the moment the
      // timeout was noticed.
      if (!s.downSince) s.downSince = s.lastSent;
      // sends already includes the first transmission: with 2 resends, the timeouts at 1 and 2
      // send again and the one at 3 gives up, after three transmissions.
      if (s.sends <= o_.resends) {
        ++t_.resends;
        Send(i, now);
      } else {
        ++t_.unanswered;
        s.pending = false;
      }
      return;
    }
    if (!generating || now < s.nextFrameAt || budget_ == 0) return;
    if (budget_ > 0) --budget_;
    s.nextFrameAt += interval;
    // Limits catching up to one interval. With 2 s, a frame due at 10 but made at 13 leaves the
    // next due at 12, so it follows at once; made at 15, the schedule restarts from 15.
    if (s.nextFrameAt < now - interval) s.nextFrameAt = now;
    // Two frames in the same millisecond, or a wall clock set back, still get increasing times:
    // last 1000 and clock 1000 give 1001.
    std::int64_t ms = std::max(WallMs(), s.lastMs + 1);
    s.lastMs = ms;
    s.clock.Set(ms);
    s.frame.clear();
    s.packet->AppendTo(s.frame, s.clock);
    auto q = s.frame.find("QN=");
    // Kept to match the answer. A resend repeats the same bytes, so a late answer to an earlier
    // transmission still counts.
    s.qn = s.frame.substr(q + 3, 17);
    s.pending = true;
    s.sends = 0;
    s.firstSent = now;
    ++t_.framesSent;
    Send(i, now);
  }

  void StartConnect(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    int fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++t_.connectFailures;
      s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o_.sourceCount > 0 && addr_.ss_family == AF_INET) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      // Stations share the source addresses in turn: with 4 addresses, station 6 uses the base
      // plus 2. The sum is done in host byte order, and the port stays 0 so the system picks one.
      src.sin_addr.s_addr = htonl(o_.sourceBase + static_cast<std::uint32_t>(i) %
                                                      static_cast<std::uint32_t>(o_.sourceCount));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        ++t_.connectFailures;
        s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
        return;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++t_.connectFailures;
      if (!s.downSince && s.pending) s.downSince = now;
      s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
      return;
    }
    s.fd = fd;
    s.connecting = true;
    s.connectStarted = now;
    epoll_event ev{};
    // EPOLLOUT reports that the non-blocking connect has finished, whether it succeeded or failed.
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Closes the connection; the station connects again after the delay and
  // resends its waiting frame.
  void Drop(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    s.connecting = false;
    // Half-written or half-read bytes belong to the old connection; carried over, they would
    // corrupt the first frame or line on the new one.
    s.out.clear();
    s.in.clear();
    s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
    // An outage already running keeps its earlier start.
    if (!s.downSince) s.downSince = now;
  }

  // May drop the connection through Flush, so callers must not use s.fd afterwards.
  void Send(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    ++s.sends;
    ++t_.sends;
    s.lastSent = now;
    // Appended behind bytes still unwritten, so frames stay whole and in order.
    s.out += s.frame;
    Flush(i, now);
  }

  void Flush(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    if (!SendPending(s.fd, s.out)) {
      ++t_.disconnects;
      Drop(i, now);
      return;
    }
  }

  void Event(std::size_t i, std::uint32_t ev, TimePoint now) {
    Station& s = stations_[i];
    if (s.fd < 0) return;
    if (s.connecting) {
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0 || (ev & (EPOLLERR | EPOLLHUP))) {
        ++t_.connectFailures;
        Drop(i, now);
        return;
      }
      if (!(ev & EPOLLOUT)) return;
      s.connecting = false;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP;
      e.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &e);
      // The frame that waited for a connection goes out again at once.
      if (s.pending && s.sends > 0) {
        // This resend is not checked against the limit but does raise sends, so it uses up one of
        // the resends that timeouts would get.
        ++t_.resends;
        Send(i, now);
      }
      // Input reported with this event is not lost: epoll is level-triggered here and reports it
      // again on the next wait.
      return;
    }
    if (ev & EPOLLIN) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.in.append(buf, static_cast<std::size_t>(n));
          // Bounds the buffer when no line end arrives; the oldest bytes go first.
          if (s.in.size() > 65536) s.in.erase(0, s.in.size() - 65536);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Closed by the other side, or failed.
        Lines(i, now);
        // The lines had to be handled before Drop clears the input, so an answer sent just before
        // the close still counts.
        ++t_.disconnects;
        Drop(i, now);
        return;
      }
      Lines(i, now);
    }
    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      ++t_.disconnects;
      Drop(i, now);
      return;
    }
    if ((ev & EPOLLOUT) && !s.out.empty()) Flush(i, now);
  }

  // Handles the whole lines read so far.
  void Lines(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    std::size_t at = 0;
    for (;;) {
      std::size_t eol = s.in.find("\r\n", at);
      if (eol == std::string::npos) break;
      Answer(s, std::string_view(s.in).substr(at, eol - at), now);
      at = eol + 2;
    }
    // Erased once after the loop, because Answer gets views into this buffer. An unfinished line
    // stays for the next read.
    s.in.erase(0, at);
  }

  // A line "##dddd<segment><CRC>": the answer to the waiting frame when its
  // CRC holds, its CN is 9014 and its QN and MN are the frame's.
  void Answer(Station& s, std::string_view line, TimePoint now) {
    // Finds a key among the ';'-separated fields and stops at CP=, so a key of the same name
    // inside the data part is not taken for a header field.
    auto field = [](std::string_view seg, std::string_view key) -> std::string_view {
      for (std::size_t at = 0; at < seg.size();) {
        std::size_t end = seg.find(';', at);
        if (end == std::string_view::npos) end = seg.size();
        std::string_view kv = seg.substr(at, end - at);
        if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=')
          return kv.substr(key.size() + 1);
        if (kv.substr(0, 3) == "CP=") break;
        at = end + 1;
      }
      return {};
    };
    // 10 is the least a line can have: "##", four length digits and four CRC digits. A line of 30
    // characters has a 20-character segment starting at 6. The length digits themselves are not
    // compared.
    if (line.size() < 10 || line.substr(0, 2) != "##") {
      ++t_.badAnswers;
      return;
    }
    std::string_view seg = line.substr(6, line.size() - 10);
    std::string_view crc = line.substr(line.size() - 4);
    char want[5];
    std::snprintf(want, sizeof want, "%04X", CrcTable().Run(0xFFFF, seg));
    bool crcOk = crc.size() == 4 && std::equal(crc.begin(), crc.end(), want, [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == b;
                 });
    // When a resent frame is answered twice, the second answer finds no pending frame or a newer
    // QN and counts as bad.
    if (!crcOk || field(seg, "CN") != "9014" || !s.pending || field(seg, "QN") != s.qn ||
        field(seg, "MN") != s.mn) {
      ++t_.badAnswers;
      return;
    }
    s.pending = false;
    ++t_.answered;
    const double ms = Seconds(now - s.firstSent) * 1000;
    t_.latencyMaxMs = std::max(t_.latencyMaxMs, ms);
    // The cap of 4e9 microseconds keeps the value within 32 bits.
    if (t_.latencyUs.size() < kMaxSamples)
      t_.latencyUs.push_back(static_cast<std::uint32_t>(std::min(ms * 1000, 4e9)));
    if (s.downSince) {
      double down = Seconds(now - *s.downSince);
      t_.downTotal += down;
      t_.downMax = std::max(t_.downMax, down);
      ++t_.outages;
      s.downSince.reset();
    }
  }

  std::string Summary(double seconds, long long waiting) {
    auto pct = [&](double p) -> double {
      if (t_.latencyUs.empty()) return 0;
      // Index into the sorted order, rounded down: for 200 samples, p99 is floor(0.99 * 199) =
      // 197, counted from zero. nth_element reorders the samples, which does not matter to later
      // calls.
      std::size_t k = static_cast<std::size_t>(
          std::min<double>(t_.latencyUs.size() - 1, std::floor(p * (t_.latencyUs.size() - 1))));
      std::nth_element(t_.latencyUs.begin(), t_.latencyUs.begin() + k, t_.latencyUs.end());
      // Microseconds to milliseconds with two decimals: 12345 becomes 12.35.
      return std::round(t_.latencyUs[k] / 10.0) / 100.0;
    };
    auto r3 = [](double v) { return std::round(v * 1000) / 1000; };
    std::string line;
    hj::json::Writer w(line);
    w.BeginObject();
    w.Key("stations").Int(o_.connections);
    w.Key("framesSent").Int(t_.framesSent);
    w.Key("answered").Int(t_.answered);
    // Frames still waiting when the loop ended count as unanswered.
    w.Key("unanswered").Int(t_.unanswered + waiting);
    w.Key("sends").Int(t_.sends);
    w.Key("resends").Int(t_.resends);
    w.Key("badAnswers").Int(t_.badAnswers);
    w.Key("disconnects").Int(t_.disconnects);
    w.Key("connectFailures").Int(t_.connectFailures);
    w.Key("latencyMs").BeginObject();
    w.Key("p50").Float64(pct(0.5));
    w.Key("p99").Float64(pct(0.99));
    w.Key("max").Float64(std::round(t_.latencyMaxMs * 100) / 100);
    w.EndObject();
    w.Key("withoutDriver").BeginObject();
    w.Key("outages").Int(t_.outages);
    w.Key("maxSeconds").Float64(r3(t_.downMax));
    w.Key("stationSeconds").Float64(r3(t_.downTotal));
    w.EndObject();
    w.Key("seconds").Float64(r3(seconds));
    w.EndObject();
    return line;
  }

  // References to the caller's objects, which must outlive the Runner.
  const AwaitOptions& o_;
  const sockaddr_storage& addr_;
  socklen_t len_;
  const std::atomic<bool>& interrupted_;
  int ep_ = -1;
  // Declared before stations_, so it is destroyed after the packets built from it.
  std::unique_ptr<CrcTail> tailCrc_;
  std::vector<Station> stations_;
  long long budget_ = -1;
  Totals t_;
};

}  // namespace

// Blocks until the run is over. The flag is read on each round of the loop, so another thread can
// set it to stop the run early and still get the summary.
std::string RunAwaitReply(const AwaitOptions& o, const sockaddr_storage& addr, socklen_t addrLen,
                          const std::atomic<bool>& interrupted) {
  return Runner(o, addr, addrLen, interrupted).Run();
}

}  // namespace stationsim
