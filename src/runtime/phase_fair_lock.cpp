#include "runtime/phase_fair_lock.hpp"

#include <algorithm>

namespace flagvault::runtime {

void PhaseFairLock::grantWaitingReads() {
  // Reads share their turn, so their order does not matter; only a reset client's is dropped.
  for (Grant* waiter : reads_) {
    if (waiter->client() == ClientState::kGone) {
      waiter->drop();
    } else {
      ++readers_;
      waiter->give();
    }
  }
  reads_.clear();
}

void PhaseFairLock::grantNextWrite() {
  Grant* next = nextWaiter(writes_);
  if (next == nullptr) {
    // Every waiting write's client was gone: the reads they held back go.
    if (readers_ == 0) grantWaitingReads();
    return;
  }
  writing_ = true;
  next->give();
}

bool PhaseFairLock::await(std::unique_lock<std::mutex>& lock, Queue& queue, Waits& waits,
                          Deadline deadline) {
  Grant waiter(waits);
  queue.push_back(&waiter);
  // Only an unwound wait, one past its deadline or one whose client left ends without the
  // turn: it leaves the queue, or hands on the turn it was given meanwhile.
  return awaitGrant(lock, waits, waiter, deadline, [&] {
    if (!waiter.granted) {
      leave(queue, &waiter);
    } else if (&queue == &writes_) {
      endWriteLocked();
    } else {
      endReadLocked();
    }
  });
}

// Under the mutex: a waiter that gave up leaves its queue. Reads held back only by waiting
// writes go once the last of those writes has left.
void PhaseFairLock::leave(Queue& queue, Grant* waiter) {
  queue.erase(std::find(queue.begin(), queue.end(), waiter));
  if (&queue != &writes_ || writing_) return;
  if (writes_.empty()) {
    grantWaitingReads();
  } else if (readers_ == 0) {
    grantNextWrite();
  }
}

void PhaseFairLock::beginRead(Waits& waits) { static_cast<void>(beginRead(waits, kNoDeadline)); }

bool PhaseFairLock::beginRead(Waits& waits, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!writing_ && writes_.empty()) {
    ++readers_;
    return true;
  }
  return await(lock, reads_, waits, deadline);
}

void PhaseFairLock::endRead() {
  std::lock_guard lock(mutex_);
  endReadLocked();
}

void PhaseFairLock::endReadLocked() {
  if (--readers_ == 0 && !writes_.empty()) grantNextWrite();
}

void PhaseFairLock::beginWrite(Waits& waits) {
  std::unique_lock lock(mutex_);
  if (!writing_ && readers_ == 0 && writes_.empty()) {
    writing_ = true;
    return;
  }
  await(lock, writes_, waits, kNoDeadline);
}

void PhaseFairLock::endWrite() {
  std::lock_guard lock(mutex_);
  endWriteLocked();
}

void PhaseFairLock::endWriteLocked() {
  writing_ = false;
  // The reads that waited for this write go first; the next write waits for them (unless
  // every one of them was dropped).
  if (!reads_.empty()) grantWaitingReads();
  if (readers_ == 0 && !writes_.empty()) grantNextWrite();
}

std::size_t PhaseFairLock::waiting() const {
  std::lock_guard lock(mutex_);
  return reads_.size() + writes_.size();
}

}  // namespace flagvault::runtime
