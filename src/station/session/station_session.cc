/*
 * Runs the command conversation with one station: requests wait in a queue, one at a time is
 * turned into a frame and sent, and incoming frames are matched to it by CN and QN. Submit fills
 * the queue and StartNextLocked puts its head in flight; from there OnAnswer, OnDataFrame and
 * OnStepTimer move the command on, and FinishLocked ends it and starts the next. Methods that
 * start or end commands change state under mu_ and only note the resulting writes and completions
 * in an Actions value. They pass it to Run once the lock is released, so a completion may call
 * back into the session.
 */
#include "station/session/station_session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "common/wall_clock.h"
#include "runtime/log/logger.h"
#include "station/keys/key_store.h"
#include "station/session/awaiting_replies.h"

namespace hj::station {

namespace {

// The first member named `key` decides. Its whole value must be a decimal integer: "1" gives 1,
// while "", "1 " and "1a" give nullopt, as an absent key does, so callers choose one fallback for
// all of these.
std::optional<int> CodeOf(const CpMembers& cp, std::string_view key) {
  for (const auto& [k, v] : cp)
    if (k == key) {
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) return n;
      return std::nullopt;
    }
  return std::nullopt;
}

// Runs a timer's work; a failure is logged and ends only that work, never
// the thread that runs the timers.
template <class F>
void Guard(F&& f) {
  try {
    f();
  } catch (...) {
    log::Errorf("站点指令定时任务 panic,错误: {}", ErrorFromCurrentException().message());
  }
}

// The most data frames a result lists; the points of later ones are still
// counted.
constexpr std::size_t kMaxResultFrames = 4096;

// Writes MN, NUL, CN, NUL, data area. The NULs keep the fields apart: without them MN "1" with CN
// 12 and MN "11" with CN 2 would yield the same bytes. A frame ending in "CP=&&a=1&&1C80"
// contributes the area "a=1"; one without "CP=&&" contributes an empty area.
void DataContentInto(std::string& out, std::string_view mn, std::int64_t cn,
                     std::string_view frame) {
  std::string_view area;
  if (std::size_t at = frame.find("CP=&&"); at != std::string_view::npos) {
    area = frame.substr(at + 5);
    // The data area ends at the last "&&" (before the CRC and CR LF).
    if (std::size_t end = area.rfind("&&"); end != std::string_view::npos)
      area = area.substr(0, end);
  }
  out.clear();
  // Two NULs and at most 20 characters of a 64-bit number need 22 bytes, so 24 spare ones avoid a
  // second allocation.
  out.reserve(mn.size() + area.size() + 24);
  out += mn;
  out += '\0';
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, cn);
  (void)ec;  // 24 characters hold any int64
  out.append(digits, end);
  out += '\0';
  out += area;
}
}  // namespace

std::string DataContent(std::string_view mn, std::int64_t cn, std::string_view frame) {
  std::string out;
  DataContentInto(out, mn, cn, frame);
  return out;
}

FrameDedup::Print DataPrint(std::string_view mn, std::int64_t cn, std::string_view frame) {
  // A frame is at most a few KiB (its length field has four digits); a
  // larger buffer left by an odd one is given back.
  thread_local std::string buffer;
  DataContentInto(buffer, mn, cn, frame);
  const FrameDedup::Print print = FrameDedup::PrintOf(buffer);
  // clear() would keep the capacity for the life of the thread; swapping with an empty string
  // frees it. The print has already been taken from the buffer.
  if (buffer.capacity() > 16384) std::string().swap(buffer);
  return print;
}

// One submitted command. Its single owner changes along the way: queue_, then InFlight, then
// Actions::released. `deadline` stays null when the context has none, and `done` is moved out
// before the object is released.
struct StationSession::Pending {
  std::uint64_t id = 0;
  CommandRequest req;
  CommandDone done;
  CancelHook cancel;
  std::unique_ptr<asio::steady_timer> deadline;
};

struct StationSession::InFlight {
  AwaitingReplies::Open open;  // the I/O threads read stations at once meanwhile
  std::unique_ptr<Pending> p;
  std::string qn;
  std::string frame;
  int resends = 0;
  bool executing = false;  // 9011 with QnRtn 1 (or a data frame) came
  bool is2025 = false;
  CommandResult result;
};

struct StationSession::Actions {
  std::vector<std::pair<std::shared_ptr<StationLink>, std::string>> sends;
  std::vector<std::pair<CommandDone, Result<CommandResult>>> completions;
  // Released outside the lock: withdrawing a cancel hook waits for a running one.
  std::vector<std::unique_ptr<Pending>> released;
};

StationSession::StationSession(std::string mn, const CommandSettings* settings, FrameDedup* dedup,
                               asio::any_io_executor timers)
    : mn_(std::move(mn)), settings_(settings), dedup_(dedup), timers_(std::move(timers)) {}

StationSession::~StationSession() = default;

// `connected` and `remote` are worked out on the returned copy from the weak link, so they drop
// back to unconnected as soon as the connection object is gone, while ST, PW and Flag keep their
// last values.
StationSession::Seen StationSession::LastSeen() const {
  std::lock_guard l(mu_);
  Seen s = seen_;
  auto link = link_.lock();
  s.connected = link != nullptr;
  if (link) s.remote = link->RemoteAddr();
  return s;
}

std::map<std::int64_t, std::int64_t> StationSession::LastDataTimes() const {
  std::lock_guard l(mu_);
  return lastDataTime_;
}

void StationSession::OnValidFrame(const std::shared_ptr<StationLink>& link,
                                  const protocol::FrameHeader& h, std::string_view st,
                                  std::int64_t nowMs) {
  std::lock_guard l(mu_);
  // An empty ST keeps the previous one. The comparisons here and for PW avoid building a new
  // string for each frame when nothing changed.
  if (!st.empty() && st != seen_.st) seen_.st = std::string(st);
  if (h.PW != seen_.pw) seen_.pw = std::string(h.PW);
  seen_.flag = h.Flag;
  seen_.version = protocol::Is2025(h.Flag) ? 2025 : 2017;
  seen_.lastFrameMs = nowMs;
  // The connection that delivered the latest valid frame wins, so a second connection with the
  // same MN takes the station over at its first frame.
  if (linkRaw_ != link.get()) {
    link_ = link;
    linkRaw_ = link.get();
  }
}

void StationSession::Detach(const StationLink* link) {
  Actions a;
  {
    std::lock_guard l(mu_);
    // When connection A was replaced by B, the late end of A must not fail commands that now
    // travel over B.
    if (linkRaw_ != link) return;
    link_.reset();
    linkRaw_ = nullptr;
    FailAllLocked(a, Error(fmt::format("站点连接断开: MN={}, 指令未完成", mn_)));
  }
  Run(a);
}

FrameDedup::Seen StationSession::Claim(const FrameDedup::Print& content) {
  if (!dedup_) return FrameDedup::Seen::New;
  return dedup_->Claim(mn_, content, dedupSlot_);
}

void StationSession::Settle(const FrameDedup::Print& content, bool stored) {
  if (dedup_) dedup_->Settle(mn_, content, stored, dedupSlot_);
}

// Uses the same test as OnDataFrame, without changing anything; the two conditions have to stay
// alike. The command keeps its CN as text, hence the conversion.
bool StationSession::WantsFrame(std::int64_t cn, std::string_view qn, std::int64_t flag) const {
  std::lock_guard l(mu_);
  if (!inflight_ || std::to_string(cn) != inflight_->p->req.cn) return false;
  return protocol::Is2025(flag) || qn == inflight_->qn;
}

bool StationSession::OnAnswer(const protocol::FrameHeader& h, const CpMembers& cp) {
  Actions a;
  bool ours = false;
  {
    std::lock_guard l(mu_);
    if (!inflight_ || h.QN != inflight_->qn) return false;
    ours = true;
    InFlight& f = *inflight_;
    if (h.CN == 9011) {
      // Once executing, another 9011 with this QN, such as the answer to a resend, changes nothing
      // but is still reported as ours.
      if (!f.executing) {
        // A missing or unreadable QnRtn counts as 100, which is not 1 and therefore refuses the
        // command.
        const int code = CodeOf(cp, "QnRtn").value_or(100);
        f.result.qnRtn = code;
        if (code == 1) {
          f.executing = true;
          ArmStepLocked(settings_->execTimeout);
        } else {
          FinishLocked(a, Error(fmt::format("站点拒绝执行指令: MN={}, CN={}, QnRtn={} ({})", mn_,
                                            f.p->req.cn, code, QnRtnMeaning(code))));
        }
      }
    } else if (h.CN == 9012) {
      // A 9012 is accepted even if no 9011 came before. A missing or unreadable ExeRtn counts as 2
      // and fails the command; 1 and 100 complete it with the data gathered so far.
      const int code = CodeOf(cp, "ExeRtn").value_or(2);
      f.result.exeRtn = code;
      if (code == 1 || code == 100) {
        CommandResult r = std::move(f.result);
        FinishLocked(a, std::move(r));
      } else {
        FinishLocked(a, Error(fmt::format("站点执行指令失败: MN={}, CN={}, ExeRtn={} ({})", mn_,
                                          f.p->req.cn, code, ExeRtnMeaning(code))));
      }
    } else if (h.CN == 9013 && IsStopCommand(f.p->req.cn)) {
      // A stop command ends successfully on the 9013 alone, without an execution result.
      CommandResult r = std::move(f.result);
      FinishLocked(a, std::move(r));
    }
  }
  Run(a);
  return ours;
}

bool StationSession::OnDataFrame(const protocol::FrameHeader& h, std::int64_t dataTimeMs,
                                 const CpMembers* cp, std::uint64_t points) {
  std::lock_guard l(mu_);
  if (dataTimeMs != 0 && protocol::IsDataUpload(h.CN)) {
    auto [it, fresh] = lastDataTime_.try_emplace(h.CN, dataTimeMs);
    // A history frame older than what came before does not move the mark back.
    if (!fresh && dataTimeMs > it->second) it->second = dataTimeMs;
  }
  if (inflight_ && std::to_string(h.CN) == inflight_->p->req.cn &&
      (protocol::Is2025(h.Flag) || h.QN == inflight_->qn)) {
    InFlight& f = *inflight_;
    // With a null `cp` only the points are added.
    if (cp && f.result.data.size() < kMaxResultFrames) f.result.data.push_back(*cp);
    f.result.points += points;
    // A data frame shows that the station took the command even when its
    // 9011 was lost.
    f.executing = true;
    // Each matching frame restarts the full execTimeout, so a long history reply stays open as
    // long as the gaps are shorter than that; only the context's deadline or cancellation limits
    // the total.
    ArmStepLocked(settings_->execTimeout);
    return true;
  }
  return false;
}

void StationSession::Submit(const Context& ctx, CommandRequest req, CommandDone done) {
  auto p = std::make_unique<Pending>();
  p->req = std::move(req);
  p->done = std::move(done);
  Actions a;
  {
    std::lock_guard l(mu_);
    p->id = ++nextId_;
    if (link_.expired()) {
      a.completions.emplace_back(std::move(p->done), StationOfflineError(mn_));
      // Counts waiting commands only. With a limit of 2, one command in flight and two queued, the
      // fourth is refused; a limit of 0 refuses even when nothing is in flight.
      a.released.push_back(std::move(p));
    } else if (queue_.size() >= settings_->queueLimit) {
      a.completions.emplace_back(
          std::move(p->done),
          Error(fmt::format("站点忙: MN={} 等待执行的指令已有 {} 条", mn_, queue_.size())));
      a.released.push_back(std::move(p));
    } else {
      // The callbacks carry the id and not a pointer, because the command may have ended before
      // they run; Abandon then finds no match. The weak pointer keeps them from prolonging the
      // session's life.
      const std::uint64_t id = p->id;
      std::weak_ptr<StationSession> weak = weak_from_this();
      if (auto dl = ctx.Deadline()) {
        p->deadline = std::make_unique<asio::steady_timer>(timers_);
        p->deadline->expires_at(*dl);
        p->deadline->async_wait([weak, id](const std::error_code& ec) {
          // Set when Run cancels the timer after the command has ended.
          if (ec) return;
          if (auto self = weak.lock())
            Guard([&] {
              self->Abandon(id, Error(fmt::format("指令超过平台的期限, MN={}", self->mn_)));
            });
        });
      }
      // Cancellation may come from any thread and runs the hook there: it
      // only posts, the abandoning takes the lock on the timer executor.
      p->cancel = ctx.OnCancel([weak, id, ex = timers_] {
        asio::post(ex, [weak, id] {
          if (auto self = weak.lock())
            Guard([&] { self->Abandon(id, Error(fmt::format("指令已取消, MN={}", self->mn_))); });
        });
      });
      queue_.push_back(std::move(p));
      // With a command in flight the new one simply waits: FinishLocked starts it later.
      if (!inflight_) StartNextLocked(a);
    }
  }
  Run(a);
}

std::string StationSession::NextQnLocked() {
  // Unique and increasing per station: a later command in the same
  // millisecond (or after the clock stepped back) takes the next one.
  const std::int64_t now = UnixMillis();
  // Two commands at millisecond 5000 get 5000 and 5001; if the clock then reads 4990, the next
  // gets 5002.
  lastQnMs_ = now > lastQnMs_ ? now : lastQnMs_ + 1;
  return FormatQn(lastQnMs_);
}

// Loops because a lost link fails the head of the queue without putting anything in flight; the
// following commands are then failed the same way.
void StationSession::StartNextLocked(Actions& a) {
  while (!inflight_ && !queue_.empty()) {
    std::unique_ptr<Pending> p = std::move(queue_.front());
    queue_.pop_front();
    std::shared_ptr<StationLink> link = link_.lock();
    if (!link) {
      a.completions.emplace_back(std::move(p->done), StationOfflineError(mn_));
      a.released.push_back(std::move(p));
      continue;
    }
    auto f = std::make_unique<InFlight>();
    f->qn = NextQnLocked();
    f->is2025 = seen_.version == 2025;
    f->result.mn = mn_;
    f->result.cn = p->req.cn;
    f->result.qn = f->qn;
    f->p = std::move(p);
    // Needs f->p in place, since the frame is built from the request held there.
    f->frame = RequestFrameLocked(*f);
    inflight_ = std::move(f);
    // The frame is copied, as a resend may need it again. inflight_ is set before Run writes the
    // frame, so even an immediate answer finds its command.
    a.sends.emplace_back(std::move(link), inflight_->frame);
    ArmStepLocked(settings_->answerTimeout);
  }
}

// Edits the request's own CP list: a SystemTime member is replaced rather than added twice, which
// matters when a resend builds the frame again.
std::string StationSession::RequestFrameLocked(InFlight& f) {
  CommandRequest& req = f.p->req;
  if (req.stampSystemTime) {
    std::string now = FormatSystemTime(UnixMillis(), f.is2025);
    auto it = std::find_if(req.cp.begin(), req.cp.end(),
                           [](const auto& m) { return m.first == "SystemTime"; });
    if (it == req.cp.end())
      req.cp.emplace_back("SystemTime", std::move(now));
    else
      it->second = std::move(now);
  }
  // The version bits of the station's own frames, with "answer wanted".
  const std::int64_t flag = (seen_.flag & 0xFC) | 1;
  // With a station Flag of 8 the request carries (8 & 0xFC) | 1 = 9: the two lowest bits the
  // station sent are dropped and bit 0 is set.
  std::string frame =
      protocol::FrameOf(CommandSegment(f.qn, seen_.st, req.cn, seen_.pw, mn_, flag, req.cp));
  if (settings_->encrypt && !req.cp.empty()) {
    // The key in use (the first of a station's keys).
    protocol::Sm4Keys keys;
    if (StationKeys().Find(mn_, keys) && keys.count > 0) {
      std::string enc;
      if (protocol::EncryptDataArea(frame, keys.key[0], enc).ok()) frame = std::move(enc);
    }
  }
  return frame;
}

void StationSession::ArmStepLocked(std::chrono::milliseconds after) {
  if (!stepTimer_) stepTimer_.emplace(timers_);
  // Setting a new expiry cancels the earlier wait, but a handler already due may still run without
  // an error. It carries the old token, say 4 against the current 5, and OnStepTimer drops it.
  const std::uint64_t token = ++stepToken_;
  stepTimer_->expires_after(after);
  // The timer holds the session: a command in flight is always finished,
  // even when the registry forgot the session meanwhile.
  stepTimer_->async_wait([self = shared_from_this(), token](const std::error_code& ec) {
    if (ec) return;
    Guard([&] { self->OnStepTimer(token); });
  });
}

void StationSession::OnStepTimer(std::uint64_t token) {
  Actions a;
  {
    std::lock_guard l(mu_);
    if (!inflight_ || token != stepToken_) return;  // stale: the step it timed has ended
    InFlight& f = *inflight_;
    if (f.executing) {
      FinishLocked(
          a, Error(fmt::format(
                 "站点执行指令超时: MN={}, CN={}, {}ms 内未收到数据或执行结果 (已收到数据 {} 帧)",
                 mn_, f.p->req.cn, settings_->execTimeout.count(), f.result.data.size())));
    } else if (f.resends < settings_->retries) {
      // With retries at 2 the first and second expiry resend and the third gives up, so the frame
      // goes out three times and the command lasts three answerTimeouts.
      ++f.resends;
      // The same QN again; a clock set carries the time of this transmission.
      if (f.p->req.stampSystemTime) f.frame = RequestFrameLocked(f);
      // Without a link nothing is written, yet the attempt counts and the wait goes on, so the
      // command still ends.
      if (auto link = link_.lock()) a.sends.emplace_back(std::move(link), f.frame);
      ArmStepLocked(settings_->answerTimeout);
    } else {
      FinishLocked(a, Error(fmt::format("站点无应答: MN={}, CN={}, QN={}, 已重发 {} 次", mn_,
                                        f.p->req.cn, f.qn, f.resends)));
    }
  }
  Run(a);
}

// An id that is neither in flight nor queued has already completed; nothing is gathered and its
// `done` is not called again.
void StationSession::Abandon(std::uint64_t id, Error err) {
  Actions a;
  {
    std::lock_guard l(mu_);
    if (inflight_ && inflight_->p->id == id) {
      FinishLocked(a, std::move(err));
    } else {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->id != id) continue;
        a.completions.emplace_back(std::move((*it)->done), std::move(err));
        a.released.push_back(std::move(*it));
        queue_.erase(it);
        // The erase invalidated the iterator, and ids are unique, so the search must stop here.
        break;
      }
    }
  }
  Run(a);
}

// Moves the command out of inflight_ first, since StartNextLocked does nothing while one is set.
// References into the old InFlight are invalid after this returns, so callers build their message
// beforehand.
void StationSession::FinishLocked(Actions& a, Result<CommandResult> r) {
  std::unique_ptr<InFlight> f = std::move(inflight_);
  ++stepToken_;  // the armed step is stale now
  if (stepTimer_) stepTimer_->cancel();
  a.completions.emplace_back(std::move(f->p->done), std::move(r));
  a.released.push_back(std::move(f->p));
  StartNextLocked(a);
}

// Does not start a successor as FinishLocked does: the queue is emptied with the same error, a
// copy for each command.
void StationSession::FailAllLocked(Actions& a, const Error& err) {
  if (inflight_) {
    std::unique_ptr<InFlight> f = std::move(inflight_);
    ++stepToken_;
    if (stepTimer_) stepTimer_->cancel();
    a.completions.emplace_back(std::move(f->p->done), err);
    a.released.push_back(std::move(f->p));
  }
  while (!queue_.empty()) {
    a.completions.emplace_back(std::move(queue_.front()->done), err);
    a.released.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

// Must be called without mu_. A refused write is not looked at, because the step timer resends or
// ends the command anyway. Hooks and deadline timers are stopped before the completions run.
void StationSession::Run(Actions& a) {
  for (auto& [link, bytes] : a.sends) link->SendToStation(std::move(bytes));
  for (auto& p : a.released) {
    p->cancel.Stop();
    if (p->deadline) p->deadline->cancel();
  }
  a.released.clear();
  // An empty `done` is allowed: the result is then dropped.
  for (auto& [done, r] : a.completions)
    if (done) done(std::move(r));
}

Error StationOfflineError(std::string_view mn) {
  return Error(fmt::format("站点未连接: MN={}", mn));
}

}  // namespace hj::station
