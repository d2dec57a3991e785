// A thread's reusable working storage, lent for one use at a time.
#pragma once

#include <optional>

namespace hj {

// Lends the calling thread's T for one use: its buffers keep their capacity
// from use to use instead of being allocated and freed each time. A use that
// begins while the thread's T is lent (a nested call on the same thread)
// gets a fresh T of its own. T::Reset() runs when the thread's T is lent and
// T::Trim() when it comes back, to give up what an unusually large use left
// behind.
template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    thread_local Slot slot;
    if (slot.lent) {
      own_.emplace();
      return;
    }
    slot.lent = true;
    slot_ = &slot;
    slot.value.Reset();
  }
  ~ThreadScratch() {
    if (!slot_) return;
    slot_->value.Trim();
    slot_->lent = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& get() { return slot_ ? slot_->value : *own_; }

 private:
  struct Slot {
    T value;
    bool lent = false;
  };
  Slot* slot_ = nullptr;
  std::optional<T> own_;
};

}  // namespace hj
