// The outbox: serialised point messages between WritePoints and the broker.
//
// WritePoints appends a message and is done; one publisher thread ("publish")
// hands the messages to the transport in order, many per wake-up, and a
// message leaves the outbox only when the transport reports it delivered
// (written to the connection, or acknowledged by the broker when confirmed
// publication is on). A message the transport could not deliver is handed
// over again, and so is everything behind it, so a device's points keep their
// order; while the broker is away the messages wait, bounded by count and
// bytes, and the outage is logged once when it starts and once when it ends.
// With a spool the messages are also mirrored to disk and replayed at the
// next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/mq/mq.h"
#include "runtime/outbox/spool.h"

namespace hj::outbox {

struct Options {
  std::int64_t maxMessages = 100000;
  std::int64_t maxBytes = 64 << 20;
  std::chrono::nanoseconds syncInterval = std::chrono::seconds(1);
  // Most messages handed to the transport and not yet reported.
  std::size_t window = 4096;
  // Delays between attempts while the transport fails: the first, doubling
  // up to the last.
  std::chrono::milliseconds retryMin{100};
  std::chrono::milliseconds retryMax{5000};
  // A full outbox whose transport is taking messages (the broker is up but
  // slower than the stations) makes an append wait for room, so that TCP
  // holds the stations back instead of points being refused; once nothing
  // has been taken for this long (an outage, a frozen broker), the newest is
  // refused.
  std::chrono::milliseconds fullWait{1000};
  // A transport that holds messages and reports none for this long (a
  // frozen broker: the connection is up, nothing is acknowledged) counts as
  // an outage (mq.timeout).
  std::chrono::nanoseconds stallTimeout = std::chrono::seconds(60);
};

// What the outbox refused rides on the error of Append (a full outbox, a
// spool that cannot take the message, a closed outbox).
struct Refused final : ErrorPayload {};
bool IsRefusal(const Error& e);

// Refusals come in floods (every point of every station while the broker is
// away): the first of a burst is logged in full by its caller, the rest are
// counted and summed up in one line per interval.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(10))
      : interval_(interval) {}
  // True: the caller logs this refusal in full. False: it is counted for the
  // next summary line.
  bool Admit(Clock::time_point now = Clock::now());
  // Writes the summary line once an interval has passed since the last line
  // and refusals were counted meanwhile.
  void Flush(Clock::time_point now = Clock::now());

 private:
  void FlushLocked(Clock::time_point now);
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::uint64_t counted_ = 0;
  Clock::time_point lastLine_ = Clock::time_point::min();
  std::atomic<bool> pending_{false};  // counted_ > 0, read without the lock
};

// The process's refusal log of points (flushed by the outbox's publisher).
RefusalLog& PointRefusals();

// The refusal text of a full outbox.
inline constexpr std::string_view kFull = "发送缓存已满";

class Outbox final : public mq::DeliveryListener {
 public:
  // `spool` may be null (memory only); `replay` are the spool's undelivered
  // records, sent before anything appended later.
  Outbox(Options o, std::unique_ptr<Spool> spool, std::vector<Record> replay);
  ~Outbox() override;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Takes one message; fails (kFull, or the spool's write error) when it
  // cannot be kept, in which case nothing was taken. `messageId` (may be
  // empty) travels with the message to transports that carry one.
  Status Append(const mq::TopicParts& topic, std::string_view payload,
                std::string_view messageId = {});

  // Starts the publisher on `mq` (installs itself as its delivery listener).
  void Start(std::shared_ptr<mq::MQ> mq);

  struct StopResult {
    std::size_t delivered = 0;  // delivered while draining
    std::size_t left = 0;       // still waiting at the end (kept on disk with a spool)
  };
  // Keeps delivering until the outbox is empty or `drain` has passed, then
  // stops the publisher. Appends are refused from then on.
  StopResult Stop(std::chrono::nanoseconds drain);

  // ---- figures
  struct Stats {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::int64_t diskBytes = 0;
    double oldestAgeSeconds = 0;  // of the oldest waiting message; 0 when empty
    // Seconds since the transport last took a message while some waited;
    // 0 when nothing waits.
    double stalledSeconds = 0;
    bool outage = false;
  };
  Stats Snapshot() const;
  bool HasSpool() const { return spool_ != nullptr; }

  // ---- mq::DeliveryListener
  void Delivered(std::uint64_t token) override;
  void Failed(std::uint64_t token, const Error& why) override;

 private:
  enum class State : std::uint8_t { Pending, Handed, Done };
  struct Entry {
    std::uint64_t seq = 0;
    mq::TopicParts topic;
    // The payload followed by the message id: one allocation per message
    // instead of two.
    std::string body;
    std::size_t payloadSize = 0;
    std::string_view payload() const { return std::string_view(body).substr(0, payloadSize); }
    std::string_view messageId() const { return std::string_view(body).substr(payloadSize); }
    void SetBody(std::string_view p, std::string_view id) {
      body.reserve(p.size() + id.size());
      body.assign(p);
      body.append(id);
      payloadSize = p.size();
    }
    std::chrono::steady_clock::time_point since;
    std::uint16_t attempt = 0;
    State state = State::Pending;
    bool counted = false;  // counted as published (once, whatever the re-sends)
  };
  using Clock = std::chrono::steady_clock;

  static std::uint64_t Token(std::uint64_t seq, std::uint16_t attempt) {
    return (static_cast<std::uint64_t>(attempt) << 48) | (seq & kSeqMask);
  }
  static constexpr std::uint64_t kSeqMask = (std::uint64_t{1} << 48) - 1;

  void Run();
  void RunLoop();
  // Index of the entry with `seq`, or npos (under mu_).
  std::size_t Find(std::uint64_t seq) const;
  // Drops delivered entries from the head (under mu_, not while sending).
  void PopDone();
  // Hands entries from `from` on back to Pending (under mu_).
  void Rewind(std::size_t from, const Error& why);
  void NoteFailure(const Error& why);  // under mu_
  // Nothing taken for stallTimeout while messages wait in the transport: an
  // outage too, without the back-off of a failure (under mu_).
  void NoteStall(Clock::time_point now);
  void BeginOutage(Clock::time_point since, std::string_view why);  // under mu_
  std::size_t EntryBytes(const Entry& e) const;

  const Options opts_;
  std::unique_ptr<Spool> spool_;
  std::shared_ptr<mq::MQ> mq_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the publisher: work, room in the window, stop
  std::condition_variable drained_;  // Stop: the outbox became empty
  std::condition_variable room_;     // Append: room in a full outbox
  int roomWaiters_ = 0;
  std::deque<Entry> q_;
  // Entries delivered, kept with their buffers for the next appends: the
  // stations' threads allocate messages and the publisher would free them,
  // and glibc serves such a pattern from its slow path every time.
  static constexpr std::size_t kSpareEntries = 512;
  static constexpr std::size_t kSpareBodyBytes = 8192;  // larger bodies are freed
  std::vector<Entry> spare_;
  std::size_t bytes_ = 0;
  std::size_t cursor_ = 0;  // index of the next entry to hand over
  std::size_t handed_ = 0;  // entries Handed
  std::uint64_t nextSeq_ = 1;
  bool sending_ = false;  // the publisher is using entries outside the lock
  bool publisherWaiting_ = false;
  bool lingering_ = false;  // collecting the next batch: appends do not wake it
  bool stopping_ = false;
  bool closed_ = false;              // Append refuses
  std::uint64_t deliveredUpTo_ = 0;  // highest seq popped (for the spool)
  std::uint64_t spoolMark_ = 0;      // what the spool was last told
  bool appendedSinceSync_ = false;
  // The mark moved since the last Sync: it is made durable at the next one,
  // so that a crash after an idle drain replays nothing delivered.
  bool markSinceSync_ = false;
  Clock::time_point lastTaken_ = Clock::now();
  // Outage bookkeeping.
  bool outage_ = false;
  bool stalled_ = false;  // the current outage is a stall
  Clock::time_point outageSince_{};
  std::size_t outageWaiting_ = 0;
  std::chrono::milliseconds retry_{0};
  Clock::time_point retryAt_{};
  // The transport reported its connection down at the last look: when it
  // comes back, delivery resumes at once instead of after the back-off.
  bool notReady_ = false;
  std::thread thread_;
};

}  // namespace hj::outbox
