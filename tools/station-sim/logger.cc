/*
 * Simulates many data-logger stations over non-blocking TCP, all served by one thread and one
 * epoll loop. Each pass of the loop first lets every station do its timed work (connect, queue
 * uploads that have fallen due, release delayed answers, write), then reads what arrived, cuts it
 * into frames and handles each one. Handling a command only puts its answers in the station's
 * queue; a later pass moves them to the output buffer and sends them. Upload times, QNs and
 * history ranges follow a simulated clock that may run faster than real time and that a command
 * can set, while delays and timeouts use the steady clock. Run ends after the set duration or on
 * interruption and returns one line of JSON totals.
 */
#include "logger.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>

#include "common/json_writer.h"
#include "sim_packets.h"
#include "sim_socket.h"

namespace stationsim {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

SteadyClock::duration FromSeconds(double s) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

// Read once, at the start of the run; from there simulated time advances with the steady clock, so
// a system clock adjustment in mid-run doesn't move it.
std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Spreads each input bit over the whole word, so neighbouring data times or pollutant numbers give
// unrelated results. The multiplications rely on unsigned wrap-around.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A fixed hash rather than std::hash, so a station name gives the same value in every run and on
// every platform. The unsigned char keeps bytes above 127 from being sign-extended.
std::uint64_t HashText(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Seconds east of UTC at the moment t. It depends on t because daylight saving can change the
// offset during the year.
std::int64_t GmtOffset(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Rounds toward minus infinity where plain division rounds toward zero: -1 / 1000 gives -1 here,
// not 0. AlignUp and LocalTimeText need this for times before 1970.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The first data time at or after `t` (seconds): a multiple of the interval
// on the local wall clock, so daily data falls on local midnight.
std::int64_t AlignUp(std::int64_t t, std::int64_t interval) {
  // Example with an offset of 28800 s and a daily interval: t = 100 is local 28900, which rounds
  // up to 86400, and taking the offset off again gives 57600, the next local midnight. A time
  // already on a multiple is returned unchanged.
  const std::int64_t off = GmtOffset(t);
  const std::int64_t local = t + off;
  std::int64_t k = FloorDiv(local, interval) * interval;
  if (k < local) k += interval;
  return k - off;
}

// Wraps a segment as "##", four length digits, the segment, four hex CRC digits and CR LF: 12
// bytes more than the segment. The CRC covers the segment alone. The modulo holds the length to
// four digits, so head can't be cut short; a segment of 10005 bytes shows 0005.
std::string FrameOf(std::string_view seg) {
  char head[8], crc[8];
  std::snprintf(head, sizeof head, "##%04zu", seg.size() % 10000);
  std::snprintf(crc, sizeof crc, "%04X", CrcTable().Run(0xFFFF, seg));
  std::string f;
  f.reserve(seg.size() + 12);
  f += head;
  f += seg;
  f += crc;
  f += "\r\n";
  return f;
}

// One received frame, taken apart without trusting it.
struct Request {
  bool crcOk = false;
  std::string qn, pw, mn;
  int st = 0, cn = 0, flag = 0;
  std::vector<std::pair<std::string, std::string>> cp;
  // Returns the first value if a key occurs twice, and null if it is absent. The pointer is valid
  // as long as the Request is.
  const std::string* Cp(std::string_view key) const {
    for (const auto& [k, v] : cp)
      if (k == key) return &v;
    return nullptr;
  }
};

// Gives -1 for empty text, for anything but digits (a minus sign too) and for values over
// 100000000. The limit is tested after each digit, so the next multiplication by ten still fits in
// an int.
int ToInt(std::string_view s) {
  int v = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    any = true;
    if (v > 100000000) return -1;
  }
  return any ? v : -1;
}

// A line "##dddd<segment><CRC>" without its CR LF.
std::optional<Request> ReadRequest(std::string_view line) {
  // Ten bytes are the least a frame can have: "##", four digits and four CRC characters around an
  // empty segment.
  if (line.size() < 10 || line.substr(0, 2) != "##") return std::nullopt;
  std::string_view seg = line.substr(6, line.size() - 10);
  std::string_view crc = line.substr(line.size() - 4);
  char want[8];
  std::snprintf(want, sizeof want, "%04X", CrcTable().Run(0xFFFF, seg));
  Request r;
  // The computed CRC is in upper case, so received lower-case digits match too. A mismatch doesn't
  // stop the parsing: OnFrame needs the QN to send a rejection.
  r.crcOk = std::equal(crc.begin(), crc.end(), want, [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == b;
  });
  // Without a CP part cpAt is npos, and substr then makes the whole segment the header.
  std::size_t cpAt = seg.find("CP=&&");
  std::string_view header = seg.substr(0, cpAt);
  for (std::size_t at = 0; at < header.size();) {
    std::size_t end = header.find(';', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view kv = header.substr(at, end - at);
    std::size_t eq = kv.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "QN") r.qn = v;
      if (k == "PW") r.pw = v;
      if (k == "MN") r.mn = v;
      if (k == "ST") r.st = ToInt(v);
      if (k == "CN") r.cn = ToInt(v);
      if (k == "Flag") r.flag = ToInt(v);
    }
    at = end + 1;
  }
  if (cpAt != std::string_view::npos) {
    std::string_view cp = seg.substr(cpAt + 5);
    // The last "&&" closes the CP part; if there is none, the rest of the segment is used. For
    // "CP=&&&&" this leaves an empty text and therefore no pairs.
    if (std::size_t close = cp.rfind("&&"); close != std::string_view::npos)
      cp = cp.substr(0, close);
    for (std::size_t at = 0; at < cp.size();) {
      // Semicolons and commas separate alike, so grouped values end up in one flat list in the
      // order received.
      std::size_t end = cp.find_first_of(";,", at);
      if (end == std::string_view::npos) end = cp.size();
      std::string_view kv = cp.substr(at, end - at);
      std::size_t eq = kv.find('=');
      if (eq != std::string_view::npos)
        r.cp.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
      at = end + 1;
    }
  }
  return r;
}

// An answer held back until its time. With closeAfter the station hangs up once this frame has
// been written.
struct Later {
  TimePoint due;
  std::string frame;
  bool closeAfter = false;
};

// One simulated station. Password, intervals, clock offset, seen QNs and missed data times outlive
// a reconnect, while the buffers and the queue of answers belong to one connection and are cleared
// by Drop. An fd of -1 means there is no socket; while connecting is true there is one, but it may
// not be written yet.
struct Station {
  std::string mn;
  std::string pw;
  int rtdInterval = 30;
  int minInterval = 600;  // seconds; 1063/1064 speak minutes
  int overTime = 5, reCount = 3;
  int fd = -1;
  bool connecting = false;
  bool wantOut = false;  // EPOLLOUT registered
  bool closing = false;  // close once `out` is written
  TimePoint connectStarted{};
  TimePoint reconnectAt{};
  std::string out;
  std::string in;
  std::deque<Later> later;  // answers waiting for their time, in order
  TimePoint lastDue{};
  double offsetMs = 0;       // this station's clock minus the common simulated clock
  std::int64_t nextDue = 0;  // next upload's data time (s)
  std::int64_t lastQnMs = 0;
  std::deque<std::pair<std::string, int>> seen;  // transmissions per recent QN
  std::vector<std::int64_t> missed;              // data times missed, for --reupload
};

// Three counters tell apart how a connection ended: connectFailures if it was never established,
// hangups if the station closed it on purpose after a command, disconnects if it was lost
// otherwise.
struct Totals {
  long long uploads = 0, reuploads = 0, missed = 0;
  long long commands = 0, answered = 0, rejected = 0, ignored = 0;
  long long historyFrames = 0, clockSets = 0;
  long long timeRequests = 0, notifications = 0, dataAnswers = 0, badFrames = 0;
  long long disconnects = 0, connectFailures = 0, hangups = 0;
};

// Limits on memory: the frames queued for one history command, and the data times one station
// remembers for re-upload. Further misses are still counted in Totals.
constexpr std::size_t kMaxHistoryFrames = 100000;
constexpr std::size_t kMaxMissedKept = 100000;

// Holds the state of one run. Stations are addressed by their index in stations_, which is also
// the epoll user data, so the vector must keep its order and size once the loop has started.
class Runner {
 public:
  Runner(const LoggerOptions& o, const sockaddr_storage& addr, socklen_t len,
         const std::atomic<bool>& interrupted, const std::atomic<int>& askTime)
      : o_(o), addr_(addr), len_(len), interrupted_(interrupted), askTime_(askTime) {}

  std::string Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    start_ = SteadyClock::now();
    startSimMs_ = static_cast<double>(WallMs()) + o_.clockOffset * 1000;
    interval_ = o_.interval > 0 ? static_cast<std::int64_t>(o_.interval) : DefaultInterval(o_.cn);
    stations_.resize(static_cast<std::size_t>(o_.connections));
    for (int i = 0; i < o_.connections; ++i) {
      Station& s = stations_[static_cast<std::size_t>(i)];
      s.mn = *FormatMn(o_.mnPattern, o_.mnStart + i);
      s.pw = o_.pw;
      // If the uploads are themselves real-time or minute data, the station reports that same
      // interval when asked for it by 1061 or 1063.
      if (o_.cn == 2011) s.rtdInterval = static_cast<int>(interval_);
      if (o_.cn == 2051) s.minInterval = static_cast<int>(interval_);
      s.reconnectAt = start_;
      // The added second makes the first data time lie after the start even if the start falls
      // exactly on a multiple: at 120 with interval 60 the first upload is for 180.
      s.nextDue = AlignUp(SimSeconds(s, start_) + 1, interval_);
    }
    // askTime_ works as a counter whose change is the signal. Changes before this point are
    // ignored, and several within one pass lead to a single request per station.
    int asked = askTime_.load();
    const TimePoint end = start_ + FromSeconds(o_.duration);
    std::vector<epoll_event> events(256);
    while (!interrupted_.load() && (o_.duration <= 0 || SteadyClock::now() < end)) {
      TimePoint now = SteadyClock::now();
      const int ask = askTime_.load();
      for (std::size_t i = 0; i < stations_.size(); ++i) {
        // Queued before Tick, so that Tick writes it out in the same pass.
        if (ask != asked && Connected(stations_[i])) SendTimeRequest(i);
        Tick(i, now);
      }
      // Updated only after the loop, so every station compares against the same old value.
      asked = ask;
      FlushEvents();
      // The 5 ms timeout bounds how late Tick notices a due upload, answer or reconnect. If a
      // signal interrupts the wait, n is -1 and the event loop below does nothing.
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 5);
      now = SteadyClock::now();
      for (int k = 0; k < n; ++k) Event(events[k].data.u64, events[k].events, now);
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    // The descriptors are closed but s.fd is left as it was, because Summary counts connected
    // stations by it.
    for (auto& s : stations_)
      if (s.fd >= 0) ::close(s.fd);
    ::close(ep_);
    FlushEvents();
    return Summary(seconds);
  }

 private:
  static bool Connected(const Station& s) { return s.fd >= 0 && !s.connecting && !s.closing; }

  double SimMs(const Station& s, TimePoint now) const {
    const double real = std::chrono::duration<double, std::milli>(now - start_).count();
    // With a clockSpeed of 60, one real second moves the station's clock on by 60000 ms.
    return startSimMs_ + o_.clockSpeed * real + s.offsetMs;
  }
  std::int64_t SimSeconds(const Station& s, TimePoint now) const {
    return static_cast<std::int64_t>(std::floor(SimMs(s, now) / 1000));
  }
  // A QN from the station's clock, later than every QN it made before.
  std::string NewQn(Station& s, TimePoint now) {
    std::int64_t ms = static_cast<std::int64_t>(std::floor(SimMs(s, now)));
    // Two QNs within one millisecond get consecutive values: with 5000 used last and the clock
    // still at 5000, this gives 5001. After a clock set back, QNs go on from the last one in 1 ms
    // steps until the clock catches up.
    ms = std::max(ms, s.lastQnMs + 1);
    s.lastQnMs = ms;
    return LocalTimeText(ms, true);
  }
  // Bit 0 is clear in both values, so frames with this flag ask for no answer.
  int VersionFlag() const { return o_.hj2025 ? 8 : 4; }

  std::string DataFrame(const Station& s, const std::string& qn, int cn, std::int64_t t,
                        bool reupload) {
    std::string seg = "QN=" + qn + ";ST=" + std::to_string(o_.st) + ";CN=" + std::to_string(cn) +
                      ";PW=" + s.pw + ";MN=" + s.mn + ";Flag=" + std::to_string(VersionFlag()) +
                      (reupload ? ";RF=1" : "") + ";CP=&&" +
                      DataCp(s.mn, cn, t, o_.pollutants, o_.flags) + "&&";
    return FrameOf(seg);
  }

  // Echoes the command's QN, by which the other side matches the answer, and its PW, but gives the
  // station's own MN even if the command named another.
  std::string AnswerFrame(const Station& s, const Request& r, int cn, std::string_view cp) {
    std::string seg = "QN=" + r.qn + ";ST=91;CN=" + std::to_string(cn) + ";PW=" + r.pw +
                      ";MN=" + s.mn + ";Flag=" + std::to_string(VersionFlag()) + ";CP=&&" +
                      std::string(cp) + "&&";
    return FrameOf(seg);
  }

  void Tick(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    if (s.fd < 0) {
      if (now >= s.reconnectAt) StartConnect(i, now);
    } else if (s.connecting && now - s.connectStarted > FromSeconds(o_.connectTimeout)) {
      ++t_.connectFailures;
      Drop(i, now);
    }
    // Uploads of the data times the station's clock has passed.
    if (!o_.noUploads) {
      const std::int64_t simNow = SimSeconds(s, now);
      // At most 1000 data times per pass, so a fast clock or short interval can't hold up the
      // other stations; the remainder follows in the next passes.
      for (int k = 0; s.nextDue <= simNow && k < 1000; ++k) {
        // A station that is still connecting or about to hang up counts as not connected, so its
        // data time is missed.
        if (Connected(s)) {
          s.out += DataFrame(s, NewQn(s, now), o_.cn, s.nextDue, false);
          ++t_.uploads;
        } else {
          ++t_.missed;
          if (o_.reupload && s.missed.size() < kMaxMissedKept) s.missed.push_back(s.nextDue);
        }
        s.nextDue += interval_;
      }
    }
    // Looking at the front is enough, because Schedule keeps the due times in ascending order.
    while (!s.later.empty() && s.later.front().due <= now && s.fd >= 0 && !s.connecting) {
      s.out += s.later.front().frame;
      if (s.later.front().closeAfter) s.closing = true;
      s.later.pop_front();
    }
    if (s.fd >= 0 && !s.connecting && !s.out.empty()) Flush(i, now);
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
    // EINPROGRESS is the normal result on a non-blocking socket. An immediate success takes the
    // same path: in both cases Event finishes the connection when the socket becomes writable.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++t_.connectFailures;
      s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
      return;
    }
    s.fd = fd;
    s.connecting = true;
    s.connectStarted = now;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Closes the socket and sets the time of the next attempt. It counts nothing itself: the caller
  // increments the counter that fits the reason before calling. The station must have an open fd.
  void Drop(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    // Must be read before connecting is reset below; a failed attempt reports no "disconnected"
    // event.
    const bool wasConnected = !s.connecting;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    s.connecting = false;
    s.closing = false;
    s.wantOut = false;
    // The buffer may begin in the middle of a partly written frame, which would be garbage at the
    // start of a new connection.
    s.out.clear();
    s.in.clear();
    s.later.clear();  // a command in progress dies with its connection
    s.reconnectAt = now + FromSeconds(o_.reconnectDelay);
    if (o_.events && wasConnected) {
      Ev().Key("event").String("disconnected").Key("mn").String(s.mn);
      EndEv();
    }
  }

  // Writes what the socket takes now. It may drop the station, so callers must not go on using the
  // connection afterwards.
  void Flush(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    if (!SendPending(s.fd, s.out)) {
      ++t_.disconnects;
      Drop(i, now);
      return;
    }
    // A planned hang-up waits until the buffer is empty, so the last answer is handed to the
    // system before the close.
    if (s.out.empty() && s.closing) {
      ++t_.hangups;
      Drop(i, now);
      return;
    }
    const bool want = !s.out.empty();
    // A socket with room is reported writable on every wait, so EPOLLOUT is registered only while
    // bytes are left over, and epoll_ctl is called only on a change.
    if (want != s.wantOut) {
      s.wantOut = want;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    }
  }

  void Event(std::size_t i, std::uint32_t ev, TimePoint now) {
    Station& s = stations_[i];
    if (s.fd < 0) return;
    if (s.connecting) {
      // Writability alone doesn't prove that a non-blocking connect succeeded; SO_ERROR holds its
      // actual result.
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
      s.wantOut = false;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP;
      e.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &e);
      if (o_.events) {
        Ev().Key("event").String("connected").Key("mn").String(s.mn);
        EndEv();
      }
      // Missed data is sent again with its original data time, a new QN and RF=1, ahead of any new
      // upload on this connection.
      if (o_.reupload && o_.hj2025) {
        for (std::int64_t t : s.missed) {
          s.out += DataFrame(s, NewQn(s, now), o_.cn, t, true);
          ++t_.reuploads;
        }
        s.missed.clear();
      }
      if (o_.askTime) SendTimeRequest(i);
      Flush(i, now);
      return;
    }
    if (ev & EPOLLIN) {
      char buf[8192];
      for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.in.append(buf, static_cast<std::size_t>(n));
          // Keeps the newest 1 MiB, so a peer that never sends a line end can't make the buffer
          // grow without limit.
          if (s.in.size() > (1 << 20)) s.in.erase(0, s.in.size() - (1 << 20));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The peer has closed or the read failed. Complete frames that came before that are still
        // handled and counted, though their queued answers go with the connection.
        Lines(i, now);
        if (stations_[i].fd >= 0) {
          ++t_.disconnects;
          Drop(i, now);
        }
        return;
      }
      Lines(i, now);
      if (s.fd < 0) return;
    }
    // Checked after reading, so that data which arrived together with the close isn't lost. A peer
    // that closes only its sending side is treated as gone as well.
    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      ++t_.disconnects;
      Drop(i, now);
      return;
    }
    if ((ev & EPOLLOUT) && !s.out.empty()) Flush(i, now);
  }

  // Cuts complete frames out of the input buffer, skipping bytes before each "##". The variable at
  // marks how far the buffer is used up; it is erased once at the end instead of after every
  // frame.
  void Lines(std::size_t i, TimePoint now) {
    Station& s = stations_[i];
    std::size_t at = 0;
    for (;;) {
      std::size_t h = s.in.find("##", at);
      if (h == std::string::npos) {
        // Nothing but noise; a trailing '#' may start the next frame.
        at = s.in.size() - (!s.in.empty() && s.in.back() == '#' ? 1 : 0);
        break;
      }
      std::size_t eol = s.in.find("\r\n", h);
      // The frame is still incomplete: keep it from its "##" on and wait for more bytes.
      if (eol == std::string::npos) {
        at = h;
        break;
      }
      std::string line = s.in.substr(h, eol - h);
      at = eol + 2;
      OnFrame(i, line, now);
      if (s.fd < 0) return;  // the frame closed the connection
    }
    s.in.erase(0, at);
  }

  // Only appends to the output buffer; the caller has to see to the flush. Event does it directly,
  // the main loop through Tick.
  void SendTimeRequest(std::size_t i) {
    Station& s = stations_[i];
    const TimePoint now = SteadyClock::now();
    const std::string qn = NewQn(s, now);
    // Setting bit 0 asks for an answer: the flag becomes 9 instead of 8, or 5 instead of 4.
    s.out += FrameOf("QN=" + qn + ";ST=" + std::to_string(o_.st) + ";CN=1013;PW=" + s.pw +
                     ";MN=" + s.mn + ";Flag=" + std::to_string(VersionFlag() | 1) + ";CP=&&&&");
    ++t_.timeRequests;
    if (o_.events) {
      Ev().Key("event").String("timeRequest").Key("mn").String(s.mn).Key("qn").String(qn);
      EndEv();
    }
  }

  // Transmissions of `qn` seen so far, this one included.
  int CountTransmission(Station& s, const std::string& qn) {
    // Relies on a resend carrying the same QN. Only the last 64 QNs are remembered; an older one
    // starts at 1 again.
    for (auto& [q, n] : s.seen)
      if (q == qn) return ++n;
    s.seen.emplace_back(qn, 1);
    if (s.seen.size() > 64) s.seen.pop_front();
    return 1;
  }

  void Schedule(Station& s, TimePoint due, std::string frame, bool closeAfter = false) {
    // An answer never overtakes one queued earlier. If a command's result is due at second 7 and
    // the next command's answer at second 3, that answer moves to 7 and goes out after the result.
    due = std::max(due, s.lastDue);
    s.lastDue = due;
    s.later.push_back(Later{due, std::move(frame), closeAfter});
  }

  void OnFrame(std::size_t i, const std::string& line, TimePoint now) {
    Station& s = stations_[i];
    std::optional<Request> r = ReadRequest(line);
    if (!r) {
      ++t_.badFrames;
      return;
    }
    // These are replies to the station's own frames. They are only counted; replying to them in
    // turn could go on forever.
    if (r->cn == 9014 || r->cn == 9013) {
      (r->cn == 9014 ? t_.dataAnswers : t_.notifications)++;
      if (o_.events && r->cn == 9013) {
        Ev().Key("event").String("notification").Key("mn").String(s.mn).Key("qn").String(r->qn);
        EndEv();
      }
      return;
    }
    ++t_.commands;
    const int transmission = CountTransmission(s, r->qn);
    std::string action = "answer";
    int qnRtn = 1;
    // The CRC comes first, because in a damaged frame a wrong MN or PW may only be a result of the
    // damage.
    if (!r->crcOk) {
      qnRtn = 9;
    } else if (r->mn != s.mn) {
      qnRtn = 4;
    } else if (r->pw != s.pw) {
      qnRtn = 3;
    }
    // The order decides which rule wins. Silence and dropping come before everything else, so with
    // dropFirst 2 the first two transmissions of a QN vanish and the third is handled. A
    // configured rejection replaces the station's own reason, and Disconnect applies only to
    // commands that would otherwise be carried out.
    if (o_.onCommand == OnCommand::Silent) {
      action = "silent";
    } else if (transmission <= o_.dropFirst) {
      action = "dropped";
    } else if (o_.onCommand == OnCommand::Reject) {
      action = "reject";
      qnRtn = o_.rejectCode;
    } else if (qnRtn != 1) {
      action = "reject";
    } else if (r->cn == 2012 || r->cn == 2022) {
      action = "answer";
    } else if (!Known(r->cn)) {
      action = "reject";
      qnRtn = 8;
    } else if (o_.onCommand == OnCommand::Disconnect) {
      action = "disconnect";
    }
    if (o_.events) {
      Ev().Key("event").String("command").Key("mn").String(s.mn).Key("cn").Int(r->cn);
      ev_.Key("qn").String(r->qn).Key("flag").Int(r->flag).Key("transmission").Int(transmission);
      ev_.Key("cp").BeginObject();
      for (const auto& [k, v] : r->cp) ev_.Key(k).String(v);
      ev_.EndObject().Key("action").String(action);
      if (action == "reject") ev_.Key("qnRtn").Int(qnRtn);
      EndEv();
    }
    if (action == "silent" || action == "dropped") {
      ++t_.ignored;
      return;
    }
    // With answerDelay 1 and execDelay 2, the 9011 is due one second after the command, and its
    // data frames and the 9012 three seconds after it.
    const TimePoint answerAt = now + FromSeconds(o_.answerDelay);
    const bool wantsAnswer = (r->flag & 1) != 0;
    if (action == "reject") {
      ++t_.rejected;
      Schedule(s, answerAt, AnswerFrame(s, *r, 9011, "QnRtn=" + std::to_string(qnRtn)));
      return;
    }
    ++t_.answered;
    // Notifications get a single 9013 whatever their flag says, and no execution result.
    if (r->cn == 2012 || r->cn == 2022) {
      Schedule(s, answerAt, AnswerFrame(s, *r, 9013, ""));
      return;
    }
    // A disconnect sends the 9011 even if the command asked for none, because the hang-up is
    // attached to that frame.
    if (wantsAnswer || action == "disconnect")
      Schedule(s, answerAt, AnswerFrame(s, *r, 9011, "QnRtn=1"), action == "disconnect");
    if (action == "disconnect") return;
    const TimePoint execAt = answerAt + FromSeconds(o_.execDelay);
    // Must run before the 9012 is scheduled: both share execAt, and frames with the same time go
    // out in the order queued, so the data precedes the result. Changes to the station take effect
    // at once, not at execAt.
    int exeRtn = Execute(s, *r, now, execAt);
    // The configured code replaces success only; errors such as 3 or 100 are reported as they are.
    if (exeRtn == 1) exeRtn = o_.exeRtn;
    Schedule(s, execAt, AnswerFrame(s, *r, 9012, "ExeRtn=" + std::to_string(exeRtn)));
  }

  // Decides what is rejected with code 8. A number listed here without a case in Execute is
  // reported as successful but has no effect and sends no data.
  static bool Known(int cn) {
    switch (cn) {
      case 1000:
      case 1011:
      case 1012:
      case 1061:
      case 1062:
      case 1063:
      case 1064:
      case 1072:
      case 2011:
      case 2021:
      case 2031:
      case 2041:
      case 2051:
      case 2061:
      case 3011:
      case 3012:
      case 3013:
      case 3020:
        return true;
      default:
        return false;
    }
  }

  // Carries out a command and schedules its data frames at `at`; returns its
  // ExeRtn.
  int Execute(Station& s, const Request& r, TimePoint now, TimePoint at) {
    auto reply = [&](const std::string& cp) {
      // In 2025 mode each data frame gets its own QN; otherwise it repeats the command's.
      const std::string qn = o_.hj2025 ? NewQn(s, now) : r.qn;
      std::string seg = "QN=" + qn + ";ST=" + std::to_string(o_.st) +
                        ";CN=" + std::to_string(r.cn) + ";PW=" + s.pw + ";MN=" + s.mn +
                        ";Flag=" + std::to_string(VersionFlag()) + ";CP=&&" + cp + "&&";
      Schedule(s, at, FrameOf(seg));
    };
    // Empty if the key is missing, malformed or out of range. Since ToInt reports bad text as -1,
    // lo must not be negative.
    auto intValue = [&](std::string_view key, int lo, int hi) -> std::optional<int> {
      const std::string* v = r.Cp(key);
      if (!v) return std::nullopt;
      int n = ToInt(*v);
      if (n < lo || n > hi) return std::nullopt;
      return n;
    };
    switch (r.cn) {
      case 1011: {
        const std::int64_t ms = static_cast<std::int64_t>(std::floor(SimMs(s, now)));
        std::string cp;
        if (const std::string* pol = r.Cp("PolId")) cp = "PolId=" + *pol + ";";
        reply(cp + "SystemTime=" + LocalTimeText(ms, o_.hj2025));
        return 1;
      }
      case 1012: {
        const std::string* v = r.Cp("SystemTime");
        const std::int64_t to = v ? ParseLocalTime(*v) : -1;
        if (to < 0) return 3;
        const double before = SimMs(s, now);
        // Shifts only this station's clock. If it shows 10000 and is set to 70000, the offset
        // grows by 60000, and SimMs gives 70000 for the same now.
        s.offsetMs += static_cast<double>(to) - before;
        // Uploads go on from the new clock: a clock set forward skips the data
        // times in between (they never existed), one set back repeats some.
        s.nextDue = AlignUp(SimSeconds(s, now) + 1, interval_);
        ++t_.clockSets;
        if (o_.events) {
          Ev().Key("event").String("clockSet").Key("mn").String(s.mn).Key("systemTime").String(*v);
          ev_.Key("stepMs").Int(static_cast<std::int64_t>(std::llround(to - before)));
          EndEv();
        }
        return 1;
      }
      case 1000:
        // A missing or unusable value leaves the setting as it was, and the command still
        // succeeds.
        if (auto v = intValue("OverTime", 1, 3600)) s.overTime = *v;
        if (auto v = intValue("ReCount", 0, 100)) s.reCount = *v;
        return 1;
      case 1061:
        reply("RtdInterval=" + std::to_string(s.rtdInterval));
        return 1;
      case 1063:
        // Seconds to whole minutes, but at least 1: an interval of 30 s would otherwise be
        // reported as 0.
        reply("MinInterval=" + std::to_string(std::max(1, s.minInterval / 60)));
        return 1;
      case 1062:
      case 1064: {
        const bool rtd = r.cn == 1062;
        auto v = intValue(rtd ? "RtdInterval" : "MinInterval", 1, rtd ? 86400 : 1440);
        if (!v) return 3;
        if (rtd)
          s.rtdInterval = *v;
        else
          s.minInterval = *v * 60;
        return 1;
      }
      case 1072: {
        const std::string* v = r.Cp("NewPW");
        // The password is written into frames without escaping, so a separator in it would break
        // up their fields.
        if (!v || v->empty() || v->find_first_of(";&,=") != std::string::npos) return 3;
        // Later uploads carry the new password and later commands must use it, but the 9012 for
        // this command still echoes the old one.
        s.pw = *v;
        return 1;
      }
      case 2031:
      case 2041:
      case 2051:
      case 2061: {
        const std::string* b = r.Cp("BeginTime");
        const std::string* e = r.Cp("EndTime");
        const std::int64_t begin = b ? ParseLocalTime(*b) : -1;
        const std::int64_t end = e ? ParseLocalTime(*e) : -1;
        if (begin < 0 || end < 0 || end < begin) return 3;
        // Comes after the range check, so an invalid range is still reported as 3.
        if (r.cn == 2041) return 100;  // no running-time records kept
        // The uploaded data type uses the upload interval, so its history falls on the same data
        // times. Other minute data follows the interval set by 1064.
        const std::int64_t step = r.cn == o_.cn  ? interval_
                                  : r.cn == 2051 ? s.minInterval
                                                 : DefaultInterval(r.cn);
        const std::int64_t simNow = SimSeconds(s, now);
        // The end is rounded down to seconds and the start below up, so no data time outside the
        // range gets in: a start of 1500 ms becomes 2 s, an end of 1500 ms becomes 1 s. Data from
        // the simulated future or older than historyDays is left out.
        const std::int64_t last = std::min(end / 1000, simNow);
        const std::int64_t first = std::max(
            (begin + 999) / 1000, simNow - static_cast<std::int64_t>(o_.historyDays * 86400));
        std::size_t frames = 0;
        // Both ends count: hourly data from 10:10 to 12:00 gives two frames, 11:00 and 12:00. They
        // share one due time and so leave in order of data time.
        for (std::int64_t t = AlignUp(first, step); t <= last && frames < kMaxHistoryFrames;
             t += step, ++frames) {
          const std::string qn = o_.hj2025 ? NewQn(s, now) : r.qn;
          Schedule(s, at, DataFrame(s, qn, r.cn, t, false));
        }
        t_.historyFrames += static_cast<long long>(frames);
        if (o_.events) {
          Ev().Key("event").String("history").Key("mn").String(s.mn).Key("cn").Int(r.cn);
          ev_.Key("frames").Int(static_cast<std::int64_t>(frames));
          EndEv();
        }
        return frames == 0 ? 100 : 1;
      }
      default:
        return 1;
    }
  }

  // Opens an event object in the shared writer. Each call needs its EndEv before the next one,
  // since events can't be nested; EndEv adds the newline that makes one line per event.
  hj::json::Writer& Ev() {
    ev_.BeginObject();
    return ev_;
  }
  void EndEv() {
    ev_.EndObject();
    events_ += '\n';
  }
  // Events are collected and written once per pass, and flushed so that a reader on a pipe sees
  // them promptly.
  void FlushEvents() {
    if (events_.empty()) return;
    std::fwrite(events_.data(), 1, events_.size(), stdout);
    std::fflush(stdout);
    events_.clear();
  }

  std::string Summary(double seconds) {
    long long connected = 0;
    for (const auto& s : stations_)
      if (s.fd >= 0 && !s.connecting) ++connected;
    std::string line;
    hj::json::Writer w(line);
    w.BeginObject();
    w.Key("stations").Int(o_.connections);
    w.Key("connected").Int(connected);
    w.Key("uploads").Int(t_.uploads);
    w.Key("missed").Int(t_.missed);
    w.Key("reuploads").Int(t_.reuploads);
    w.Key("commands").Int(t_.commands);
    w.Key("answered").Int(t_.answered);
    w.Key("rejected").Int(t_.rejected);
    w.Key("ignored").Int(t_.ignored);
    w.Key("historyFrames").Int(t_.historyFrames);
    w.Key("clockSets").Int(t_.clockSets);
    w.Key("timeRequests").Int(t_.timeRequests);
    w.Key("notifications").Int(t_.notifications);
    w.Key("dataAnswers").Int(t_.dataAnswers);
    w.Key("badFrames").Int(t_.badFrames);
    w.Key("disconnects").Int(t_.disconnects);
    w.Key("hangups").Int(t_.hangups);
    w.Key("connectFailures").Int(t_.connectFailures);
    w.Key("seconds").Float64(std::round(seconds * 1000) / 1000);
    w.EndObject();
    return line;
  }

  // The options, address and both atomics are references to the caller's objects, which must
  // outlive the run.
  const LoggerOptions& o_;
  const sockaddr_storage& addr_;
  socklen_t len_;
  const std::atomic<bool>& interrupted_;
  const std::atomic<int>& askTime_;
  int ep_ = -1;
  TimePoint start_{};
  double startSimMs_ = 0;
  std::int64_t interval_ = 60;
  std::vector<Station> stations_;
  Totals t_;
  // Must stay declared before ev_, which is initialised with it; members are constructed in the
  // order of declaration.
  std::string events_;
  hj::json::Writer ev_{events_};
};

}  // namespace

// Seconds between data times for a type of data. It applies when the options give no positive
// interval, and to history queries for hourly or daily data that isn't the uploaded type.
int DefaultInterval(int cn) {
  switch (cn) {
    case 2011:
      return 30;
    case 2051:
      return 600;
    case 2061:
      return 3600;
    case 2031:
      return 86400;
    default:
      return 60;
  }
}

// Builds the values purely from station, data type, time and pollutant number. A history query or
// re-upload therefore repeats exactly the values of the original upload, with nothing stored.
std::string DataCp(std::string_view mn, int cn, std::int64_t t, int pollutants, bool flags) {
  std::string cp = "DataTime=" + LocalTimeText(t * 1000, false);
  const std::uint64_t base = HashText(mn) ^ (static_cast<std::uint64_t>(cn) << 40);
  char buf[160];
  for (int i = 0; i < pollutants; ++i) {
    const std::uint64_t h =
        Mix(base ^ Mix(static_cast<std::uint64_t>(t)) ^ static_cast<std::uint64_t>(i));
    // Tenths: the average near 10 * (i + 1), minimum and maximum around it.
    const long long avg = 100LL * (i + 1) + static_cast<long long>(h % 1000);
    // Minimum and maximum take other bits of the hash than the average. The smallest average is
    // 100 tenths and at most 99 are taken off, so lo stays at 1 or more and the remainder below
    // never prints a minus sign.
    const long long lo = avg - static_cast<long long>((h >> 20) % 100);
    const long long hi = avg + static_cast<long long>((h >> 30) % 100);
    const std::string code = PollutantCode(i);
    if (cn == 2011) {
      std::snprintf(buf, sizeof buf, ";%s-Rtd=%lld.%lld", code.c_str(), avg / 10, avg % 10);
    } else {
      std::snprintf(buf, sizeof buf, ";%s-Min=%lld.%lld,%s-Avg=%lld.%lld,%s-Max=%lld.%lld",
                    code.c_str(), lo / 10, lo % 10, code.c_str(), avg / 10, avg % 10, code.c_str(),
                    hi / 10, hi % 10);
    }
    cp += buf;
    // Joined with a comma, so the flag belongs to the same group as the pollutant's values.
    if (flags) cp += "," + code + "-Flag=N";
  }
  return cp;
}

std::string LocalTimeText(std::int64_t ms, bool millis) {
  // Rounding down keeps the milliseconds within 0 to 999: for ms = -1 the second is -1 and the
  // remainder 999.
  const std::int64_t sec = FloorDiv(ms, 1000);
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (millis) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(ms - sec * 1000));
    s += buf;
  }
  return s;
}

// Takes 14 digits, or 17 with milliseconds, as local time and returns milliseconds since 1970, or
// -1 if the text is no valid time. Callers treat every negative result as invalid, so times before
// 1970 are refused as well.
std::int64_t ParseLocalTime(std::string_view text) {
  if (text.size() != 14 && text.size() != 17) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (text[at + k] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  // Leaves it to mktime to find out whether daylight saving applies at that time.
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return -1;
  // Saved because mktime normalises tm in place. 31 February comes back as a day in March, and
  // month 00 as December of the year before; the comparison below rejects both.
  const int mday = tm.tm_mday, mon = tm.tm_mon;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != mday || tm.tm_mon != mon) return -1;
  return static_cast<std::int64_t>(t) * 1000 + (text.size() == 17 ? num(14, 3) : 0);
}

// Blocks until the duration is over or interrupted becomes true; with a duration of 0 or less only
// the latter ends it.
std::string RunLogger(const LoggerOptions& o, const sockaddr_storage& addr, socklen_t addrLen,
                      const std::atomic<bool>& interrupted, const std::atomic<int>& askTime) {
  return Runner(o, addr, addrLen, interrupted, askTime).Run();
}

}  // namespace stationsim
