#include "runtime/sync/phase_fair_lock.hpp"

namespace flagvault::runtime {

void PhaseFairLock::grantWaitingReads() {
  // Reads share their turn, so their order does not matter.
  while (!reads_.empty()) {
    Parked& waiter = reads_.front();
    reads_.pop_front();
    ++readers_;
    waiter.finish();
  }
}

void PhaseFairLock::grantNextWrite() {
  Parked& next = writes_.front();
  writes_.pop_front();
  writing_ = true;
  next.finish();
}

bool PhaseFairLock::takeIfFree(const Queue& queue) {
  if (&queue == &reads_) {
    if (writing_ || !writes_.empty()) return false;
    ++readers_;
  } else {
    if (writing_ || readers_ != 0 || !writes_.empty()) return false;
    writing_ = true;
  }
  return true;
}

bool PhaseFairLock::begin(Queue& queue, Waits& waits, Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (takeIfFree(queue)) return true;
  }
  Parked self;
  return waits.awaitTurn(
      [&](WaitHandler& handler) {
        std::lock_guard lock(mutex_);
        self.hold(std::move(handler));
        if (takeIfFree(queue)) {  // the turn came since the caller looked
          self.finish();
          return false;
        }
        queue.push_back(self);
        self.cancelBy(mutex_, [this, &queue](Parked& waiter) {
          leave(queue, waiter);
          return true;
        });
        return true;
      },
      deadline);
}

// Under the mutex: a waiter that gave up leaves its queue. Reads held back only by waiting
// writes go once the last of those writes has left.
void PhaseFairLock::leave(Queue& queue, Parked& waiter) {
  queue.erase(queue.iterator_to(waiter));
  if (&queue != &writes_ || writing_) return;
  if (writes_.empty()) {
    grantWaitingReads();
  } else if (readers_ == 0) {
    grantNextWrite();
  }
}

void PhaseFairLock::beginRead(Waits& waits) {
  static_cast<void>(begin(reads_, waits, kNoDeadline));
}

bool PhaseFairLock::beginRead(Waits& waits, Deadline deadline) {
  return begin(reads_, waits, deadline);
}

void PhaseFairLock::endRead() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && !writes_.empty()) grantNextWrite();
}

void PhaseFairLock::beginWrite(Waits& waits) {
  static_cast<void>(begin(writes_, waits, kNoDeadline));
}

bool PhaseFairLock::beginWrite(Waits& waits, Deadline deadline) {
  return begin(writes_, waits, deadline);
}

void PhaseFairLock::endWrite() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  // The reads that waited for this write go first; the next write waits for them.
  if (!reads_.empty()) grantWaitingReads();
  if (readers_ == 0 && !writes_.empty()) grantNextWrite();
}

std::size_t PhaseFairLock::waiting() const {
  std::lock_guard lock(mutex_);
  return reads_.size() + writes_.size();
}

}  // namespace flagvault::runtime
