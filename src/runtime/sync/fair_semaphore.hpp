#pragma once
// A fair counting semaphore of places: at most `bound` holders at once. A taker that finds no
// free place waits (suspends, through its Waits) in arrival order; a place given back goes
// straight to the first waiter, so a newcomer never overtakes the queue. A wait ends at its
// deadline, or when the taker's client leaves (it is watched meanwhile); a waiter handed a
// place just as its wait was cancelled keeps that place, so none is ever lost.
//
// The ledger's connection pool uses it to bound its connections in use; it knows nothing of
// what a place stands for.
//
// Thread safety: any thread may take or give; a place taken on one thread may be given back
// on another. Each successful take must be matched by exactly one give. Nobody may wait when
// it is destroyed.

#include <cstddef>
#include <mutex>

#include "common/waits.hpp"
#include "runtime/sync/parked.hpp"

namespace flagvault::runtime {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t bound) : bound_(bound), free_(bound) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Takes a place: at once when one is free, otherwise after the waiters ahead of the caller,
  // waiting through `waits` until `deadline`. False: none came by then, and the caller holds
  // nothing. Gives the request up (Waits::giveUp) when its client leaves while it waits,
  // holding nothing then either. May throw std::bad_alloc, before it waits.
  [[nodiscard]] bool take(Waits& waits, Deadline deadline);
  // Gives a place back: to the first waiter if there is one, otherwise it becomes free.
  void give();

  // At this moment: places taken, and takers waiting for one.
  std::size_t taken() const;
  std::size_t waiting() const;
  std::size_t bound() const { return bound_; }

 private:
  // Under the mutex: a free place, or `waiter` queued for one; true when it waits.
  bool park(Parked& waiter, WaitHandler& handler);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t free_;
  ParkedList waiters_;  // arrival order; each lives on its taker's stack
};

}  // namespace flagvault::runtime
