#include "vault/places.hpp"

namespace flagvault::vault {

bool Places::take(Waits& waits, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A free place means nobody waits: every give hands its place to a waiter first.
  if (free_ > 0) {
    --free_;
    return true;
  }
  Waiter self{waits.wakeup()};
  const auto queued = waiters_.insert(waiters_.end(), &self);
  lock.unlock();
  // A give between the unlock and the suspension has raised the wake-up already: not lost.
  waits.wait(*self.wakeup, deadline);
  lock.lock();
  // The wait's answer is not the truth: a give may have come as the deadline passed.
  if (self.granted) return true;
  waiters_.erase(queued);
  return false;
}

void Places::give() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->granted = true;
  // Raised under the mutex: the waiter cannot see `granted`, return and take its Waiter off
  // its stack before this call is done with it.
  first->wakeup->raise();
}

}  // namespace flagvault::vault
