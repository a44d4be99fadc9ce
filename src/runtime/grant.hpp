#pragma once
// The one shape of every queue of waiters here (the fair semaphore, the phase-fair lock, the
// worker pool, the key derivation queue). A waiter lives on its owner's stack while it is
// queued. The granting side, under the queue's mutex, marks it granted and raises its wake-up,
// which resumes the owner on its own loop (a posted handler) or wakes its thread. The owner
// then settles under the same mutex, whatever ended its wait: granted, it holds what it was
// given; otherwise the queue's `settle` takes it out (or gives back what it was handed as its
// coroutine was being unwound).
//
// Thread safety: a Grant is given by any thread holding the queue's mutex, once.

#include <memory>
#include <mutex>
#include <utility>

#include "common/waits.hpp"

namespace flagvault::runtime {

struct Grant {
  // May throw std::bad_alloc (the wake-up).
  explicit Grant(Waits& waits) : wakeup(waits.wakeup()) {}
  // With a wake-up made beforehand by the waiter's Waits, never raised.
  explicit Grant(std::shared_ptr<Wakeup> made) : wakeup(std::move(made)) {}

  // Under the queue's mutex. The owner cannot see `granted` and go before the raise is done,
  // as it looks only under that mutex.
  void give() {
    granted = true;
    wakeup->raise();
  }

  std::shared_ptr<Wakeup> wakeup;
  bool granted = false;  // under the queue's mutex
};

// Waits through `waits` until `grant` is given or `deadline` passes. Called and returns with
// `lock` (the queue's mutex) held; true when the grant came. When it did not, `settle()` runs
// under the lock first. Should the wait be left by an exception (a coroutine unwound while it
// waits), `settle()` runs under the lock, granted or not (it tells by `grant.granted`), before
// the exception goes on.
template <class Settle>
bool awaitGrant(std::unique_lock<std::mutex>& lock, Waits& waits, Grant& grant,
                Deadline deadline, Settle settle) {
  lock.unlock();
  try {
    waits.wait(*grant.wakeup, deadline);
  } catch (...) {
    lock.lock();
    settle();
    throw;
  }
  lock.lock();
  // The wait's own answer is not the truth: a grant may have come as the deadline passed.
  if (!grant.granted) settle();
  return grant.granted;
}

}  // namespace flagvault::runtime
