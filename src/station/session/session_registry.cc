/*
 * Keeps one session per MN in two places: sessions_ for configured MNs, which stay, and lru_ with
 * its index for the others, which are dropped from the back beyond unknownLimit. Session finds or
 * creates one for a connection, while Submit, Run and LastDataTimes go through Find and never
 * create any. Frame observers have a lock of their own, apart from mu_, so notifying them does not
 * block lookups.
 */
#include "station/session/session_registry.h"

#include <condition_variable>
#include <future>

#include <fmt/format.h>

namespace hj::station {

SessionRegistry::SessionRegistry(Options options, asio::any_io_executor timers)
    : options_(std::move(options)), timers_(std::move(timers)) {}

SessionRegistry::~SessionRegistry() = default;

void SessionRegistry::SetConfigured(const std::vector<std::string>& mns) {
  std::lock_guard l(mu_);
  // Voids the handles filled before. Session fills a handle under mu_ too, so its generation
  // always matches the configuration it was looked up in.
  generation_.fetch_add(1, std::memory_order_release);
  std::unordered_set<std::string> next;
  for (const std::string& mn : mns)
    if (!mn.empty() && mn.size() <= options_.maxMnLength) next.insert(mn);
  // Sessions of MNs that left the configuration join the others (most
  // recently used first); those of MNs that joined it leave them.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (next.count(it->first)) {
      ++it;
      continue;
    }
    lru_.push_front(std::move(it->second));
    lruIndex_[lru_.front()->Mn()] = lru_.begin();
    it = sessions_.erase(it);
  }
  for (const std::string& mn : next) {
    auto it = lruIndex_.find(mn);
    if (it == lruIndex_.end()) continue;
    // Holding the session here keeps its MN alive, which the index key still views until it is
    // erased.
    std::shared_ptr<StationSession> s = std::move(*it->second);
    lru_.erase(it->second);
    lruIndex_.erase(it);
    sessions_.emplace(mn, std::move(s));
  }
  configured_ = std::move(next);
  // Several sessions may have joined at once, hence a loop. Only the registry's reference goes:
  // whoever still holds the session can go on using it.
  while (lru_.size() > options_.unknownLimit) {
    lruIndex_.erase(lru_.back()->Mn());
    lru_.pop_back();
  }
}

std::shared_ptr<StationSession> SessionRegistry::Session(std::string_view mn) {
  if (mn.empty() || mn.size() > options_.maxMnLength) return nullptr;
  std::lock_guard l(mu_);
  bool configured = false;
  return SessionLocked(mn, configured);
}

std::shared_ptr<StationSession> SessionRegistry::Session(Handle& h, std::string_view mn) {
  if (h.where_ && h.Holds(this, generation_.load(std::memory_order_acquire), mn)) return h.where_;
  if (mn.empty() || mn.size() > options_.maxMnLength) return nullptr;
  std::lock_guard l(mu_);
  bool configured = false;
  std::shared_ptr<StationSession> s = SessionLocked(mn, configured);
  // Only configured sessions are kept in the handle. The others can be dropped without a new
  // generation, and each use must go through the lookup to move them to the front.
  if (configured)
    h.Fill(this, generation_.load(std::memory_order_relaxed), mn, s);
  else
    h.Clear();
  return s;
}

std::shared_ptr<StationSession> SessionRegistry::SessionLocked(std::string_view mn,
                                                               bool& configured) {
  configured = false;
  if (auto it = sessions_.find(mn); it != sessions_.end()) {
    configured = true;
    return it->second;
  }
  if (auto it = lruIndex_.find(mn); it != lruIndex_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return lru_.front();
  }
  auto s = std::make_shared<StationSession>(std::string(mn), &options_.commands,
                                            options_.dedup.get(), timers_);
  // A configured MN gets its session at its first frame, not in SetConfigured.
  if (configured_.count(s->Mn())) {
    sessions_.emplace(s->Mn(), s);
    configured = true;
    return s;
  }
  if (options_.unknownLimit == 0) return s;  // used for this frame only
  if (lru_.size() >= options_.unknownLimit) {
    lruIndex_.erase(lru_.back()->Mn());
    lru_.pop_back();
  }
  lru_.push_front(s);
  lruIndex_.emplace(lru_.front()->Mn(), lru_.begin());
  return s;
}

// Leaves the order of lru_ alone, so looking a station up or sending it a command does not keep
// its session from being dropped.
std::shared_ptr<StationSession> SessionRegistry::Find(std::string_view mn) const {
  std::lock_guard l(mu_);
  if (auto it = sessions_.find(mn); it != sessions_.end()) return it->second;
  if (auto it = lruIndex_.find(mn); it != lruIndex_.end()) return *it->second;
  return nullptr;
}

std::size_t SessionRegistry::Size() const {
  std::lock_guard l(mu_);
  return sessions_.size() + lru_.size();
}

// Find has released mu_ by the time `done` or the session is called, so either may call the
// registry again.
void SessionRegistry::Submit(const Context& ctx, CommandRequest req, CommandDone done) {
  std::shared_ptr<StationSession> s = Find(req.mn);
  if (!s) {
    if (done) done(StationOfflineError(req.mn));
    return;
  }
  s->Submit(ctx, std::move(req), std::move(done));
}

Result<CommandResult> SessionRegistry::Run(const Context& ctx, CommandRequest req) {
  // Shared with the callback, because Run can return as soon as the value is set, while set_value
  // is still finishing on the other thread.
  auto promise = std::make_shared<std::promise<Result<CommandResult>>>();
  std::future<Result<CommandResult>> future = promise->get_future();
  Submit(ctx, std::move(req),
         [promise](Result<CommandResult> r) { promise->set_value(std::move(r)); });
  // The session ends the command at the context's deadline or cancellation,
  // so this wait always ends.
  return future.get();
}

std::map<std::int64_t, std::int64_t> SessionRegistry::LastDataTimes(std::string_view mn) const {
  auto s = Find(mn);
  if (!s) return {};
  return s->LastDataTimes();
}

SessionRegistry::ObserverId SessionRegistry::AddDataFrameObserver(DataFrameObserver f) {
  std::unique_lock l(observersMu_);
  // Ids start at 1, which leaves 0 free to mean no observer, as Refiller uses it.
  const ObserverId id = ++nextObserver_;
  observers_.emplace_back(id, std::move(f));
  return id;
}

// The exclusive lock waits for the notifications under way, so after the return whatever the
// observer uses can be destroyed. An unknown id changes nothing.
void SessionRegistry::RemoveDataFrameObserver(ObserverId id) {
  std::unique_lock l(observersMu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

// Observers run one after another on the caller's thread, so a slow one delays the connection, and
// several threads may be in the same observer at once.
void SessionRegistry::NotifyDataFrame(const DataFrameInfo& f) const {
  std::shared_lock l(observersMu_);
  for (const auto& [id, fn] : observers_) fn(f);
}

}  // namespace hj::station
