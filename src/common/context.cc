/*
 * Keeps a context as a small value holding shared pointers to its log fields, its named values and
 * an optional cancel state. Setters copy the value and put in one new block, so contexts handed
 * out earlier do not change. Cancel states form a tree with weak links from parent to child, and
 * Cancel runs down it: flag, waiters, hooks, then children. A state's `mu` guards both lists and
 * the setting of the flag, so whoever registers is either in the lists Cancel takes or sees the
 * flag.
 */
#include "common/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace hj {

// One registered function. Its own lock makes withdrawing wait for a run in
// progress; it is never held together with a CancelState's lock.
struct CancelHook::State {
  // Held for the whole run of `f`, so a function must not stop its own hook: Stop would wait for a
  // lock its own thread holds.
  std::mutex mu;
  std::function<void()> f;  // empty once run or withdrawn
  // Weak, because the owner's list already holds this state strongly and a strong link back would
  // form a cycle.
  std::weak_ptr<Context::CancelState> owner;

  void Run() {
    std::lock_guard lk(mu);
    if (!f) return;
    auto g = std::move(f);
    f = nullptr;
    g();
  }
};

struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // Set before the context is handed out and left alone after that, which is why readers take no
  // lock.
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children;
  std::vector<std::shared_ptr<CancelHook::State>> hooks;

  void Cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::vector<std::shared_ptr<CancelHook::State>> run;
    {
      std::lock_guard lk(mu);
      if (cancelled.exchange(true)) return;
      kids.swap(children);
      run.swap(hooks);
    }
    // The flag changed under `mu`, so a WaitFor between its check and its sleep cannot miss this
    // wakeup.
    cv.notify_all();
    // Run outside `mu`, so a hook can register or withdraw others on this context. One withdrawn
    // after the swap is still in `run`, but Stop has emptied its function and Run returns at once.
    for (auto& h : run) h->Run();
    for (auto& w : kids)
      if (auto c = w.lock()) c->Cancel();
  }
};

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

void CancelHook::Stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);  // waits for a run in progress
    // Cancel may already have taken this state out of the owner's list; emptying `f` is what stops
    // that later Run from calling it.
    state_->f = nullptr;
  }
  if (auto owner = state_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    auto& v = owner->hooks;
    v.erase(std::remove(v.begin(), v.end(), state_), v.end());
  }
  state_.reset();
}

CancelHook Context::OnCancel(std::function<void()> f) const {
  CancelHook h;
  if (!cancel_ || !f) return h;
  h.state_ = std::make_shared<CancelHook::State>();
  h.state_->f = std::move(f);
  h.state_->owner = cancel_;
  {
    std::lock_guard lk(cancel_->mu);
    if (!cancel_->cancelled.load()) {
      cancel_->hooks.push_back(h.state_);
      return h;
    }
  }
  // Outside the lock, so `f` may itself use this context.
  h.state_->Run();
  return h;
}

namespace {
const std::shared_ptr<const LogFields>& EmptyFields() {
  static const auto f = std::make_shared<const LogFields>();
  return f;
}
const std::shared_ptr<const std::map<std::string, std::string>>& EmptyValues() {
  static const auto v = std::make_shared<const std::map<std::string, std::string>>();
  return v;
}
}  // namespace

Context::Context() : fields_(EmptyFields()), values_(EmptyValues()) {}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto st = std::make_shared<CancelState>();
  // A child cannot outlast its parent: with 5 s left above, a request for 9 s gives 5 s.
  if (cancel_ && cancel_->deadline) deadline = std::min(deadline, *cancel_->deadline);
  st->deadline = deadline;
  Context c = *this;
  c.cancel_ = st;
  if (cancel_) {
    std::unique_lock lk(cancel_->mu);
    if (cancel_->cancelled) {
      lk.unlock();
      st->Cancel();
    } else {
      auto& kids = cancel_->children;
      // Expired children are dropped here, or a long-lived parent would gather a dead entry for
      // each short-lived child.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(st);
    }
  }
  // The function owns the state, so it can be called after the returned context is gone.
  return {c, [st] { st->Cancel(); }};
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  if (cancel_ && cancel_->deadline) return WithDeadline(*cancel_->deadline);
  auto [c, f] = WithDeadline(Clock::time_point::max());
  // Removing the placeholder maximum makes Deadline report none. No caller has the context yet, so
  // this write needs no lock.
  c.cancel_->deadline.reset();
  return {c, f};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithoutCancel() const {
  Context c = *this;
  c.cancel_.reset();
  return c;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

bool Context::Done() const {
  if (!cancel_) return false;
  if (cancel_->cancelled.load(std::memory_order_acquire)) return true;
  return cancel_->deadline && Clock::now() >= *cancel_->deadline;
}

Status Context::Err() const {
  if (!cancel_) return OkStatus();
  // Tested before the deadline: a context cancelled after its time ran out changes from "deadline
  // exceeded" to "canceled".
  if (cancel_->cancelled.load(std::memory_order_acquire)) return Error("context canceled");
  if (cancel_->deadline && Clock::now() >= *cancel_->deadline)
    return Error("context deadline exceeded");
  return OkStatus();
}

bool Context::WaitFor(Clock::duration d) const {
  if (!cancel_) {
    // Nothing can end this context: just sleep for d.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, d, [] { return false; });
    return false;
  }
  auto until = Clock::now() + d;
  // Nothing notifies when a deadline passes, so the wait is cut to it: `d` = 10 s with 3 s left
  // wakes after 3 s, and Done then returns true.
  if (cancel_->deadline) until = std::min(until, *cancel_->deadline);
  std::unique_lock lk(cancel_->mu);
  cancel_->cv.wait_until(lk, until, [&] { return cancel_->cancelled.load(); });
  lk.unlock();
  return Done();
}

template <class F>
Context Context::Edit(F&& f) const {
  Context c = *this;
  auto nf = std::make_shared<LogFields>(*fields_);
  f(*nf);
  c.fields_ = std::move(nf);
  return c;
}

Context Context::WithModule(std::string v) const {
  return Edit([&](LogFields& f) { f.module = std::move(v); });
}
Context Context::WithTable(std::string v) const {
  return Edit([&](LogFields& f) { f.table = std::move(v); });
}
Context Context::WithGroup(std::string v) const {
  return Edit([&](LogFields& f) { f.group = std::move(v); });
}
Context Context::WithSuggest(std::string v) const {
  return Edit([&](LogFields& f) { f.suggest = std::move(v); });
}
Context Context::WithFocus(Focus v) const {
  return Edit([&](LogFields& f) { f.focus = v; });
}
Context Context::WithTableData(std::string v) const {
  return Edit([&](LogFields& f) { f.tableData = std::move(v); });
}
Context Context::WithDetail(std::string v) const {
  return Edit([&](LogFields& f) { f.detail = std::move(v); });
}
Context Context::WithService(std::string v) const {
  return Edit([&](LogFields& f) { f.service = std::move(v); });
}
Context Context::WithProject(std::string v) const {
  return Edit([&](LogFields& f) { f.project = std::move(v); });
}
Context Context::WithTraceID(std::string v) const {
  return Edit([&](LogFields& f) { f.traceId = std::move(v); });
}
Context Context::WithUserID(std::string v) const {
  return Edit([&](LogFields& f) { f.userId = std::move(v); });
}
Context Context::WithTag(std::string v) const {
  return Edit([&](LogFields& f) { f.tag = std::move(v); });
}
Context Context::WithFlow(std::string v) const {
  return Edit([&](LogFields& f) { f.flow = std::move(v); });
}
Context Context::WithStack(Error e) const {
  return Edit([&](LogFields& f) { f.stack = std::move(e); });
}
Context Context::WithFields(LogFields nf) const {
  Context c = *this;
  c.fields_ = std::make_shared<const LogFields>(std::move(nf));
  return c;
}

Context Context::WithValue(std::string key, std::string value) const {
  Context c = *this;
  auto m = std::make_shared<std::map<std::string, std::string>>(*values_);
  (*m)[std::move(key)] = std::move(value);
  c.values_ = std::move(m);
  return c;
}

std::optional<std::string> Context::Value(const std::string& key) const {
  auto it = values_->find(key);
  if (it == values_->end()) return std::nullopt;
  return it->second;
}

}  // namespace hj
