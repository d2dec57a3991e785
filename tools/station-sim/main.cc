// station-sim: opens N station connections and sends valid HJ 212 packets at
// a total rate (or as fast as the server takes them) for a duration or a
// packet count, then prints a one-line JSON summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "await_reply.h"
#include "common/json_writer.h"
#include "logger.h"
#include "sim_packets.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lock-free flags shared by the signal handlers and the running loops. The handlers do nothing but
// store or add, and the loops poll the values, so a stop takes effect at the next check and not
// inside a write.
std::atomic<bool> interrupted{false};
std::atomic<int> askTime{0};  // bumped by SIGUSR1: --logger stations send CN 1013

// Wall-clock milliseconds since the epoch, used for the time stamps in the packets. Pacing and
// deadlines use the steady clock instead, so that setting the system time during a run changes
// neither the rate nor the duration.
std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The initial values are also the defaults that --help prints, through capture_default_str. The
// options that --logger shares with the other modes are parsed into this struct and copied into
// LoggerOptions later.
struct Options {
  std::string host = "127.0.0.1";
  int port = 10212;
  int connections = 1;
  int pollutants = 15;
  std::string mnPattern = "STATION%05d";
  long long mnStart = 1;
  int cn = 2011;
  bool noFlags = false;
  double rate = 0;
  double duration = 10;
  long long count = 0;
  int batch = 1;
  int threads = 2;
  bool idle = false;
  double connectTimeout = 5;
  bool awaitReply = false;
  double replyTimeout = 5;
  int resends = 3;
  double reconnectDelay = 1;
  std::string sourceBase;
  int sourceCount = 1;
};

// One station connection, used by a single thread once the run has started, hence no locks. fd =
// -1 marks a connection that never opened or has failed, and the loops skip it.
struct Conn {
  int fd = -1;
  // Stays null when the connect failed; senders are given only connections with an open fd, so
  // they never dereference a null one.
  std::unique_ptr<stationsim::PacketTemplate> packet;
  std::string out;         // bytes not yet written
  std::size_t off = 0;     // written part of `out`
  // Added to Totals::packets once the whole buffer has been written, so a packet cut off by a
  // failure counts in bytes but not in packets.
  long long queued = 0;    // packets in `out`
  bool blocked = false;    // waiting for EPOLLOUT
  // Needed when the send loop changes the epoll registration: EPOLL_CTL_MOD replaces the user data
  // too, so the index has to be supplied again.
  std::uint64_t slot = 0;  // index in its sender's list
};

// Counters shared by all sender threads. Relaxed additions are enough because no other data
// depends on them and main reads the sums after joining the threads.
struct Totals {
  std::atomic<long long> packets{0};
  std::atomic<long long> bytes{0};
  std::atomic<long long> errors{0};
  std::atomic<long long> budget{0};  // packets left under --count; < 0 unlimited
};

// Takes up to `want` packets from the shared count budget.
long long TakeBudget(Totals& t, long long want) {
  // A negative budget is never modified, so without --count the threads don't compete for this
  // variable.
  if (t.budget.load(std::memory_order_relaxed) < 0) return want;
  long long cur = t.budget.load();
  // A failed exchange reloads cur, so the amount is worked out again from what other threads left.
  // With 5 packets left and want = 8, the call returns 5 and the next one returns 0. The budget
  // stops at exactly 0 and can't slip into the negative range that means unlimited.
  while (cur > 0) {
    long long take = std::min(cur, want);
    if (t.budget.compare_exchange_weak(cur, cur - take)) return take;
  }
  return 0;
}

// Returns a connected, non-blocking socket that the caller owns, or -1 after closing whatever was
// opened.
int Connect(const sockaddr_storage& addr, socklen_t len, double timeoutSec) {
  // Non-blocking mode serves twice: it lets poll below limit the wait for the connect, and it
  // makes send in Flush return EAGAIN instead of stalling a thread that serves many connections.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without TCP_NODELAY, small packets could be held back until earlier ones are acknowledged,
  // which would distort the latency a receiver measures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal result of a non-blocking connect that is still under way; another
  // error means that it has already failed.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  // The timeout goes to poll in whole milliseconds, so 0.5 s becomes 500. A result other than 1,
  // whether a timeout (0) or an error such as an interrupting signal (-1), gives up on this
  // connection.
  if (::poll(&p, 1, static_cast<int>(timeoutSec * 1000)) != 1) {
    ::close(fd);
    return -1;
  }
  // A socket also becomes writable when its connect fails, so the outcome has to be read from
  // SO_ERROR; 0 means connected.
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes what `c` holds; false when the connection failed.
bool Flush(Conn& c, Totals& t) {
  // Sends from off onwards until the buffer is empty or the socket takes no more. If 600 of 1000
  // bytes fit, off becomes 600, the next send reports EAGAIN, and a later call resumes at byte
  // 600.
  while (c.off < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL);
    if (n > 0) {
      c.off += static_cast<std::size_t>(n);
      t.bytes.fetch_add(n, std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket buffer is not a failure. The rest stays in out, and the caller must watch
      // for EPOLLOUT or call again later.
      c.blocked = true;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  // Reached only with everything written. Afterwards out is empty and blocked is false, so an open
  // connection that isn't blocked has nothing pending when the sender renders its next batch.
  t.packets.fetch_add(c.queued, std::memory_order_relaxed);
  c.out.clear();
  c.off = 0;
  c.queued = 0;
  c.blocked = false;
  return true;
}

// Expects an open fd and must run once per connection. The fd leaves the epoll set while it is
// still valid, then -1 makes later passes and the final close in main skip it. Callers keep their
// own count of live connections.
void Fail(Conn& c, Totals& t, int ep) {
  t.errors.fetch_add(1, std::memory_order_relaxed);
  ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.fd = -1;
}

// One sender thread: its share of the connections and of the rate.
void Sender(std::vector<Conn*> conns, const Options& o, Totals& t, Clock::time_point end,
            bool timed) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Events carry the index into conns, which stays valid because the list keeps its size and order
  // when connections fail.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i]->slot = i;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i]->fd, &ev);
  }
  // This thread's part of the total rate, in proportion to its connections: at 1000 packets/s, a
  // thread with 2 of 3 connections gets about 667. o.connections must therefore be the number that
  // connected, which main puts into the copy it passes. 0 means unpaced.
  const double share = o.rate > 0 ? o.rate * conns.size() / o.connections : 0;
  const auto start = Clock::now();
  long long sent = 0;  // packets rendered by this thread
  stationsim::Clock clock;
  // Kept between passes, so a pass that uses up its allowance early is followed by one that starts
  // at the next connection. Restarting at 0 would favour the first stations at low rates.
  std::size_t next = 0;
  std::vector<epoll_event> events(256);
  std::size_t alive = conns.size();
  while (!interrupted.load() && alive > 0) {
    auto now = Clock::now();
    if (timed && now >= end) break;
    // Practically unlimited for the unpaced case; the batch size and the single pass over the
    // connections then bound the work of one round.
    long long allowed = 1LL << 40;
    if (share > 0) {
      double elapsed = std::chrono::duration<double>(now - start).count();
      // Packets due since the start minus those already rendered, so rounding errors don't add up.
      // At a share of 1000/s, 2 s in and with 1500 sent, 500 are due; the cap below lets 101 go in
      // this pass. The + 1 keeps very low rates from being capped to 0.
      allowed = static_cast<long long>(share * elapsed) - sent;
      // Never catch up more than 100 ms of backlog at once.
      allowed = std::min<long long>(allowed, static_cast<long long>(share * 0.1) + 1);
    }
    bool progressed = false;
    if (allowed > 0) {
      // Set once per pass, so the packets rendered in one pass carry the same QN and DataTime.
      clock.Set(WallMs());
      for (std::size_t k = 0; k < conns.size() && allowed > 0; ++k) {
        Conn& c = *conns[next];
        next = next + 1 == conns.size() ? 0 : next + 1;
        // Skipping blocked connections bounds the memory used: a station whose server reads slowly
        // holds at most one batch instead of growing its buffer.
        if (c.fd < 0 || c.blocked) continue;
        // The smallest of the batch size, the pacing allowance and the remaining count wins:
        // --batch 10 with 3 allowed takes 3.
        long long n = TakeBudget(t, std::min<long long>(o.batch, allowed));
        if (n == 0) {
          // Setting alive to 0 ends the outer loop as well. The connections stay open, and the
          // drain after the loop still writes what they hold.
          alive = 0;  // count reached
          break;
        }
        for (long long i = 0; i < n; ++i) c.packet->AppendTo(c.out, clock);
        c.queued += n;
        // Counted when rendered, not when written, so a blocked connection's packets already use
        // up this thread's rate.
        sent += n;
        allowed -= n;
        if (!Flush(c, t)) {
          Fail(c, t, ep);
          --alive;
          continue;
        }
        // EPOLLOUT is requested only while data is waiting. Epoll is level-triggered here, so an
        // idle writable socket would otherwise report an event on every wait and make the loop
        // spin.
        if (c.blocked) {
          epoll_event ev{};
          ev.events = EPOLLOUT | EPOLLRDHUP;
          ev.data.u64 = c.slot;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        progressed = true;
      }
    }
    // Writable or closed connections; wait a little when nothing could be sent.
    int timeout = progressed ? 0 : 1;
    // Runs even with a timeout of 0, since this is where closed connections are noticed and
    // blocked ones resume. The 1 ms wait otherwise keeps a paced thread from spinning and bounds
    // how late it sees its next allowance or the end time.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      Conn& c = *conns[events[i].data.u64];
      if (c.fd < 0) continue;
      // Checked before EPOLLOUT, so a connection whose server has closed its side counts as an
      // error even if it could still be written to.
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        Fail(c, t, ep);
        --alive;
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        c.blocked = false;
        if (!Flush(c, t)) {
          Fail(c, t, ep);
          --alive;
          continue;
        }
        // The backlog is gone, so the registration returns to watching for a close. If Flush
        // blocked again, EPOLLOUT stays registered and the next event continues.
        if (!c.blocked) {
          epoll_event ev{};
          ev.events = EPOLLRDHUP;
          ev.data.u64 = events[i].data.u64;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
    }
  }
  // Whatever is still queued goes out before the end (up to two seconds), so
  // that --count sends exactly that many packets.
  const auto drainEnd = Clock::now() + std::chrono::seconds(2);
  // Retries the connections with unsent bytes directly, sleeping 1 ms between rounds instead of
  // using epoll. After an interrupt one attempt is still made, then the loop ends whatever
  // remains.
  for (;;) {
    bool waiting = false;
    for (Conn* c : conns) {
      if (c->fd < 0 || c->out.empty()) continue;
      if (!Flush(*c, t)) {
        Fail(*c, t, ep);
        continue;
      }
      waiting = waiting || c->blocked;
    }
    if (!waiting || interrupted.load() || Clock::now() >= drainEnd) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(ep);
}

// Holds the connections until the end, counting those the server closes.
void Idle(std::vector<Conn>& conns, Totals& t, Clock::time_point end, bool timed) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<epoll_event> events(256);
  while (!interrupted.load() && (!timed || Clock::now() < end)) {
    // The 100 ms timeout bounds how late the end time is noticed, as no event may ever arrive on
    // idle connections.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u64];
      // No check of the event type is needed: only EPOLLRDHUP is requested, and epoll adds
      // EPOLLERR and EPOLLHUP by itself, so whatever arrives means the connection is lost.
      if (c.fd >= 0) Fail(c, t, ep);
    }
  }
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "station-sim: simulated monitoring stations sending HJ 212-2017 packets over TCP.\n"
      "Opens the connections first, then sends each station's packets (CN 2011 real-time data\n"
      "by default; K pollutants with -Rtd values and -Flag=N; DataTime with milliseconds,\n"
      "e.g. 20261215103000.123, so receivers can measure latency) round-robin over all\n"
      "connections, at a total rate or as fast as the server reads. Prints one JSON line:\n"
      "{\"connections\",\"packetsSent\",\"bytes\",\"seconds\",\"errors\",\"packetsPerSecond\"}.\n"
      "Errors count failed connects and connections that failed or were closed by the server."};
  app.add_option("--host", o.host, "Server host or address")->capture_default_str();
  app.add_option("-p,--port", o.port, "Server TCP port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("-c,--connections", o.connections, "Number of station connections")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("-k,--pollutants", o.pollutants, "Pollutants per packet")
      ->capture_default_str()
      ->check(CLI::Range(1, 300));
  app.add_option("--mn-pattern", o.mnPattern,
                 "MN of station i: a pattern with one %d conversion (flags 0, width)")
      ->capture_default_str();
  app.add_option("--mn-start", o.mnStart, "Number of the first station")->capture_default_str();
  app.add_option("--cn", o.cn, "Command number of the packets (2011, 2051, 2061, 2031)")
      ->capture_default_str();
  app.add_flag("--no-flags", o.noFlags, "Send only -Rtd values, no -Flag=N");
  app.add_option("-r,--rate", o.rate,
                 "Total packets per second over all connections; 0: as fast as possible")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("-d,--duration", o.duration,
                 "Seconds to send (or to hold with --idle); 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("-n,--count", o.count, "Total packets to send; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--batch", o.batch, "Packets per write on one connection")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("-t,--threads", o.threads, "Sender threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_flag("--idle", o.idle, "Open the connections and send nothing until the duration ends");
  app.add_option("--connect-timeout", o.connectTimeout, "Seconds to wait for each connection")
      ->capture_default_str();
  app.add_flag("--await-reply", o.awaitReply,
               "Behave like stations that want data answers: set Flag bit 0 (Flag=5), wait for "
               "the CN 9014 answer of each frame, resend the same frame after --reply-timeout up "
               "to --resends times, reconnect after a lost connection and send the waiting frame "
               "again. One frame per station in flight; --rate and --count count new frames. "
               "The summary reports answered/unanswered frames, answer latency from the first "
               "transmission, and how long stations were without a driver");
  app.add_option("--reply-timeout", o.replyTimeout, "Seconds to wait for an answer")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--resends", o.resends, "Resends of an unanswered frame")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_option("--reconnect-delay", o.reconnectDelay,
                 "Seconds before a station connects again (--await-reply, --logger)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--source-base", o.sourceBase,
                 "IPv4 source address of the first station (--await-reply); station i uses "
                 "this address + i % --source-count, e.g. 127.1.0.1 to spread loopback stations "
                 "over a source-hashing load balancer");
  app.add_option("--source-count", o.sourceCount, "Number of source addresses")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 24));
  // The options that belong to --logger alone are parsed straight into this struct. The shared
  // ones are copied over its defaults later, so a run without --duration lasts the 10 s of
  // Options, not the 0 set in LoggerOptions.
  stationsim::LoggerOptions lo;
  bool logger = false;
  std::string onCommand = "answer";
  app.add_flag("--logger", logger,
               "Behave like data loggers: upload --cn at data times aligned to --interval on "
               "each station's clock (values from a deterministic generator of MN, CN and "
               "DataTime), reconnect after a lost connection, and answer the server's commands: "
               "9011/9012, the clock for 1011 and a new clock on 1012, history for "
               "2031/2051/2061 BeginTime/EndTime windows (the same values the station uploaded "
               "or would have uploaded), intervals 1061-1064, NewPW 1072; stop 2012/2022 with "
               "9013. A wrong PW is answered QnRtn=3. Runs for --duration (0: until SIGINT or "
               "SIGTERM); SIGUSR1 makes every connected station send CN 1013");
  app.add_option("--interval", lo.interval,
                 "--logger: station-clock seconds between uploads (0: 30 s for 2011, 10 min for "
                 "2051, 1 h for 2061, 1 day for 2031)")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400));
  app.add_flag("--no-uploads", lo.noUploads, "--logger: upload nothing, only answer");
  app.add_option("--pw", lo.pw, "--logger: the stations' password (PW)")->capture_default_str();
  app.add_option("--st", lo.st, "--logger: the stations' system type (ST)")
      ->capture_default_str()
      ->check(CLI::Range(0, 99));
  app.add_flag("--hj2025", lo.hj2025,
               "--logger: speak HJ 212-2025: Flag 8 (9 when asking), a new QN for each data "
               "frame of a command, the clock of 1011 with milliseconds (yyyyMMddHHmmssSSS)");
  app.add_flag("--reupload", lo.reupload,
               "--logger --hj2025: after reconnecting, upload the data times missed meanwhile "
               "with RF=1");
  app.add_option("--clock-offset", lo.clockOffset,
                 "--logger: seconds the stations' clocks are ahead of the real one at start "
                 "(negative: behind)")
      ->capture_default_str();
  app.add_option("--clock-speed", lo.clockSpeed,
                 "--logger: station-clock seconds per real second (60: a minute per second)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 100000.0));
  app.add_option("--on-command", onCommand,
                 "--logger: answer | reject (9011 with --reject-code) | silent (never answer) | "
                 "disconnect (9011, then close the connection)")
      ->capture_default_str()
      ->check(CLI::IsMember({"answer", "reject", "silent", "disconnect"}));
  app.add_option("--reject-code", lo.rejectCode, "--logger: QnRtn of a rejection")
      ->capture_default_str()
      ->check(CLI::Range(2, 100));
  app.add_option("--exe-rtn", lo.exeRtn, "--logger: ExeRtn of the 9012 of executed commands")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  app.add_option("--answer-delay", lo.answerDelay,
                 "--logger: seconds before the 9011 answer (a slow station)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--exec-delay", lo.execDelay,
                 "--logger: seconds between 9011 and the data frames and 9012")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--drop-first", lo.dropFirst,
                 "--logger: transmissions of each command (same QN) ignored before it is "
                 "answered")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_option("--history-days", lo.historyDays,
                 "--logger: days of history a station keeps (older data times are not served)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3650.0));
  app.add_flag("--ask-time", lo.askTime, "--logger: send CN 1013 after every connect");
  app.add_flag("--events", lo.events,
               "--logger: print a JSON line per event (connected, disconnected, command, "
               "history, clockSet, timeRequest, notification) before the summary");
  CLI11_PARSE(app, argc, argv);

  // Tries the pattern with the first number. Success depends on the pattern and not on the number,
  // which is why the connect loop below can dereference FormatMn's result without a check.
  if (!stationsim::FormatMn(o.mnPattern, o.mnStart)) {
    std::cerr << "station-sim: --mn-pattern needs exactly one %d conversion\n";
    return 2;
  }
  if (logger && (o.awaitReply || o.idle || o.count > 0)) {
    std::cerr << "station-sim: --logger excludes --await-reply, --idle and --count\n";
    return 2;
  }
  if (lo.reupload && !lo.hj2025) {
    std::cerr << "station-sim: --reupload needs --hj2025\n";
    return 2;
  }
  if (o.duration == 0 && o.count == 0 && !o.idle && !logger) {
    std::cerr << "station-sim: give --duration or --count\n";
    return 2;
  }
  // Installed before the connections are opened, so an interrupt also stops a long connect phase.
  std::signal(SIGINT, [](int) { interrupted.store(true); });
  std::signal(SIGTERM, [](int) { interrupted.store(true); });
  // MSG_NOSIGNAL already covers the sockets; this also keeps a closed output pipe from killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGUSR1, [](int) { askTime.fetch_add(1); });

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    std::cerr << "station-sim: cannot resolve " << o.host << ": " << gai_strerror(rc) << "\n";
    return 2;
  }
  sockaddr_storage addr{};
  // Copies the first resolved address so that the list can be freed. No family is set in the
  // hints, so it may be IPv4 or IPv6, and Connect takes the family from here.
  std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
  socklen_t addrLen = static_cast<socklen_t>(res->ai_addrlen);
  ::freeaddrinfo(res);

  if (logger) {
    lo.connections = o.connections;
    lo.mnPattern = o.mnPattern;
    lo.mnStart = o.mnStart;
    lo.cn = o.cn;
    lo.pollutants = o.pollutants;
    lo.flags = !o.noFlags;
    lo.duration = o.duration;
    lo.reconnectDelay = o.reconnectDelay;
    lo.connectTimeout = o.connectTimeout;
    // The parser has already limited the text to four words, so the last branch can only be
    // "answer".
    lo.onCommand = onCommand == "reject"       ? stationsim::OnCommand::Reject
                   : onCommand == "silent"     ? stationsim::OnCommand::Silent
                   : onCommand == "disconnect" ? stationsim::OnCommand::Disconnect
                                               : stationsim::OnCommand::Answer;
    std::cout << stationsim::RunLogger(lo, addr, addrLen, interrupted, askTime) << std::endl;
    return 0;
  }
  stationsim::PacketOptions po;
  po.cn = o.cn;
  po.pollutants = o.pollutants;
  po.flags = !o.noFlags;
  if (o.awaitReply) {
    if (o.idle) {
      std::cerr << "station-sim: --await-reply and --idle exclude each other\n";
      return 2;
    }
    po.flag = 5;
    stationsim::AwaitOptions ao;
    ao.connections = o.connections;
    ao.mnPattern = o.mnPattern;
    ao.mnStart = o.mnStart;
    ao.packet = po;
    ao.rate = o.rate;
    ao.duration = o.duration;
    ao.count = o.count;
    ao.replyTimeout = o.replyTimeout;
    ao.resends = o.resends;
    ao.reconnectDelay = o.reconnectDelay;
    ao.connectTimeout = o.connectTimeout;
    if (!o.sourceBase.empty()) {
      in_addr a{};
      if (::inet_pton(AF_INET, o.sourceBase.c_str(), &a) != 1) {
        std::cerr << "station-sim: --source-base needs an IPv4 address\n";
        return 2;
      }
      ao.sourceBase = ntohl(a.s_addr);
      ao.sourceCount = o.sourceCount;
    }
    std::cout << stationsim::RunAwaitReply(ao, addr, addrLen, interrupted) << std::endl;
    return 0;
  }
  // The values don't depend on the station, so one tail and one CRC map serve all packets. Each
  // PacketTemplate keeps a pointer to tailCrc, which must therefore outlive the connections.
  const std::string tail = stationsim::ValuesTail(po);
  const stationsim::CrcTail tailCrc(tail);

  Totals t;
  // Without --count this must be -1, since a budget of 0 means used up and would end the senders
  // at once.
  t.budget = o.count > 0 ? o.count : -1;
  // Sized once and not resized afterwards, because the sender threads hold pointers to its
  // elements.
  std::vector<Conn> conns(static_cast<std::size_t>(o.connections));
  int connected = 0;
  for (int i = 0; i < o.connections && !interrupted.load(); ++i) {
    Conn& c = conns[static_cast<std::size_t>(i)];
    c.fd = Connect(addr, addrLen, o.connectTimeout);
    // A failed connect is counted and the run goes on with the other stations.
    if (c.fd < 0) {
      t.errors.fetch_add(1);
      continue;
    }
    ++connected;
    // The number follows the index, not the count of successes: if the second of three connects
    // fails, the default pattern gives STATION00001 and STATION00003.
    std::string mn = *stationsim::FormatMn(o.mnPattern, o.mnStart + i);
    c.packet = std::make_unique<stationsim::PacketTemplate>(mn, po, tail, tailCrc);
  }

  // Taken after the connect phase, so slow connects neither shorten the sending time nor lower the
  // reported rate.
  const auto start = Clock::now();
  const bool timed = o.duration > 0;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  if (o.idle) {
    Idle(conns, t, end, timed);
  } else {
    // No more threads than connections: 8 threads with 3 connections become 3. The lower bound of
    // 1 avoids a division by zero below when nothing connected; the single part is then empty and
    // no thread starts.
    int threads = std::max(1, std::min(o.threads, connected));
    std::vector<std::vector<Conn*>> parts(static_cast<std::size_t>(threads));
    // Deals the open connections out in turn, so the parts differ by at most one: 5 connections on
    // 2 threads give 3 and 2.
    int k = 0;
    for (auto& c : conns)
      if (c.fd >= 0) parts[static_cast<std::size_t>(k++ % threads)].push_back(&c);
    std::vector<std::thread> senders;
    Options shared = o;
    // The threads' shares must add up to the whole --rate. With 3 of 4 stations connected,
    // dividing by 4 would send only 750 of 1000 packets/s.
    shared.connections = connected;
    for (auto& part : parts)
      if (!part.empty())
        senders.emplace_back(Sender, part, std::cref(shared), std::ref(t), end, timed);
    for (auto& s : senders) s.join();
  }
  // Includes the drain at the end of the senders, so the average rate covers the time in which the
  // last queued packets went out.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);

  std::string line;
  hj::json::Writer w(line);
  w.BeginObject();
  // The number of successful connects at the start; connections lost later show up in errors and
  // are not subtracted here.
  w.Key("connections").Int(connected);
  w.Key("packetsSent").Int(t.packets.load());
  w.Key("bytes").Int(t.bytes.load());
  w.Key("seconds").Float64(std::round(seconds * 1000) / 1000);
  w.Key("errors").Int(t.errors.load());
  w.Key("packetsPerSecond").Float64(seconds > 0 ? std::round(t.packets.load() / seconds) : 0);
  w.EndObject();
  std::cout << line << std::endl;
  return 0;
}
