#include "runtime/sync/fair_semaphore.hpp"

namespace flagvault::runtime {

bool FairSemaphore::take(Waits& waits, Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    // A free place means nobody waits: every give hands its place to a waiter first.
    if (free_ > 0) {
      --free_;
      return true;
    }
  }
  Parked self;
  return waits.awaitTurn([&](WaitHandler& handler) { return park(self, handler); }, deadline);
}

bool FairSemaphore::park(Parked& waiter, WaitHandler& handler) {
  std::lock_guard lock(mutex_);
  waiter.hold(std::move(handler));
  if (free_ > 0) {  // given back since the caller looked
    --free_;
    waiter.finish();
    return false;
  }
  waiters_.push_back(waiter);
  waiter.cancelBy(mutex_, [this](Parked& parked) {
    waiters_.erase(waiters_.iterator_to(parked));
    return true;
  });
  return true;
}

void FairSemaphore::give() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  Parked& next = waiters_.front();
  waiters_.pop_front();
  next.finish();
}

std::size_t FairSemaphore::taken() const {
  std::lock_guard lock(mutex_);
  return bound_ - free_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace flagvault::runtime
