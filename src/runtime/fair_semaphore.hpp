#pragma once
// A fair counting semaphore of places: at most `bound` holders at once. A taker that finds no
// free place waits (suspends, through its Waits) in arrival order; a place given back goes
// straight to the first waiter whose client still waits (grant.hpp), so a newcomer never
// overtakes the queue. A wait ends at its deadline; a waiter
// handed a place just as its deadline passed keeps that place, so none is ever lost.
//
// The ledger's connection pool uses it to bound its connections in use; it knows nothing of
// what a place stands for.
//
// Thread safety: any thread may take or give; a place taken on one thread may be given back
// on another. Each successful take must be matched by exactly one give.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "common/waits.hpp"
#include "runtime/grant.hpp"

namespace flagvault::runtime {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t bound) : bound_(bound), free_(bound) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Takes a place: at once when one is free, otherwise after the waiters ahead of the caller,
  // waiting through `waits` until `deadline`. False: none came by then, and the caller holds
  // nothing. May throw std::bad_alloc (its wake-up), or ClientGone (its client's connection was
  // reset as its turn came), holding nothing then either; a wait unwound by an exception
  // leaves the queue too.
  [[nodiscard]] bool take(Waits& waits, Deadline deadline);
  // Gives a place back: to the first waiter if there is one, otherwise it becomes free.
  void give();

  // At this moment: places taken, and takers waiting for one.
  std::size_t taken() const;
  std::size_t waiting() const;
  std::size_t bound() const { return bound_; }

 private:
  void giveLocked();  // under the mutex

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::list<Grant*> waiters_;  // arrival order; each lives on its taker's stack
};

}  // namespace flagvault::runtime
