#include "runtime/phase_fair_lock.hpp"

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

WaitEnd PhaseFairLock::await(Queue& queue, Waits& waits, Deadline deadline) {
  Parked self;
  const bool reads = &queue == &reads_;
  return waits.await(
      [&](WaitHandler& handler) {
        std::lock_guard lock(mutex_);
        self.hold(std::move(handler));
        // The turn may have come since the caller looked.
        if (reads ? mayRead() : mayWrite()) {
          if (reads) {
            ++readers_;
          } else {
            writing_ = true;
          }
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

void PhaseFairLock::beginRead(Waits& waits) { static_cast<void>(beginRead(waits, kNoDeadline)); }

bool PhaseFairLock::beginRead(Waits& waits, Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (mayRead()) {
      ++readers_;
      return true;
    }
  }
  switch (await(reads_, waits, deadline)) {
    case WaitEnd::kDone:
      return true;
    case WaitEnd::kTimedOut:
      return false;
    case WaitEnd::kClientLeft:
      break;
  }
  waits.giveUp();
}

void PhaseFairLock::endRead() {
  std::lock_guard lock(mutex_);
  endReadLocked();
}

void PhaseFairLock::endReadLocked() {
  if (--readers_ == 0 && !writes_.empty()) grantNextWrite();
}

void PhaseFairLock::beginWrite(Waits& waits) {
  {
    std::lock_guard lock(mutex_);
    if (mayWrite()) {
      writing_ = true;
      return;
    }
  }
  if (await(writes_, waits, kNoDeadline) != WaitEnd::kDone) waits.giveUp();
}

void PhaseFairLock::endWrite() {
  std::lock_guard lock(mutex_);
  endWriteLocked();
}

void PhaseFairLock::endWriteLocked() {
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
