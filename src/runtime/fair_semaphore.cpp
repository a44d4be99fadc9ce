#include "runtime/fair_semaphore.hpp"

namespace flagvault::runtime {

bool FairSemaphore::take(Waits& waits, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A free place means nobody waits: every give hands its place to a waiter first.
  if (free_ > 0) {
    --free_;
    return true;
  }
  Grant self(waits);
  const auto queued = waiters_.insert(waiters_.end(), &self);
  // A give between the unlock and the suspension has raised the wake-up already: not lost.
  // A place handed over as the coroutine was being unwound goes on to the next waiter.
  return awaitGrant(lock, waits, self, deadline, [&] {
    if (!self.granted) {
      waiters_.erase(queued);
    } else {
      giveLocked();
    }
  });
}

void FairSemaphore::give() {
  std::lock_guard lock(mutex_);
  giveLocked();
}

void FairSemaphore::giveLocked() {
  if (Grant* next = nextWaiter(waiters_)) {
    next->give();
  } else {
    ++free_;  // nobody waits, or every waiter's client was gone
  }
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
