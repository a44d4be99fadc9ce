#include "runtime/fair_semaphore.hpp"

#include <exception>

namespace flagvault::runtime {

bool FairSemaphore::take(Waits& waits, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A free place means nobody waits: every give hands its place to a waiter first.
  if (free_ > 0) {
    --free_;
    return true;
  }
  Waiter self{waits.wakeup()};
  const auto queued = waiters_.insert(waiters_.end(), &self);
  lock.unlock();
  bool taken = false;
  // Settles the wait however it ends: a place handed over meanwhile is the taker's, or else
  // the taker leaves the queue. A wait left by an exception (a coroutine unwound because its
  // loop is going away) gives a place it was handed on to the next waiter.
  struct Settle {
    FairSemaphore& places;
    Waiter& self;
    std::list<Waiter*>::iterator queued;
    bool& taken;
    const int exceptions = std::uncaught_exceptions();
    ~Settle() {
      std::unique_lock relock(places.mutex_);
      // The wait's answer is not the truth: a give may have come as the deadline passed.
      if (!self.granted) {
        places.waiters_.erase(queued);
      } else if (std::uncaught_exceptions() == exceptions) {
        taken = true;
      } else {
        relock.unlock();
        places.give();
      }
    }
  };
  {
    Settle settle{*this, self, queued, taken};
    // A give between the unlock and the suspension has raised the wake-up already: not lost.
    waits.wait(*self.wakeup, deadline);
  }
  return taken;
}

void FairSemaphore::give() {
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

std::size_t FairSemaphore::taken() const {
  std::lock_guard lock(mutex_);
  return bound_ - free_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace flagvault::runtime
