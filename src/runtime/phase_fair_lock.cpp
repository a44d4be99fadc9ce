#include "runtime/phase_fair_lock.hpp"

#include <algorithm>

namespace flagvault::runtime {

// Lives on its waiter's stack while it is queued. `granted` is written under the mutex by
// whoever gives the turn, who takes the waiter out of its queue and raises its wake-up.
struct PhaseFairLock::Waiter {
  std::shared_ptr<Wakeup> wakeup;
  bool granted = false;
};

void PhaseFairLock::grantWaitingReads() {
  readers_ += static_cast<int>(reads_.size());
  for (Waiter* waiter : reads_) {
    waiter->granted = true;
    waiter->wakeup->raise();
  }
  reads_.clear();
}

void PhaseFairLock::grantNextWrite() {
  writing_ = true;
  Waiter* next = writes_.front();
  writes_.pop_front();
  next->granted = true;
  next->wakeup->raise();
}

bool PhaseFairLock::await(std::unique_lock<std::mutex>& lock, Queue& queue, Waits& waits,
                  Deadline deadline) {
  Waiter waiter{waits.wakeup()};
  queue.push_back(&waiter);
  // Whatever way the wait ends, an exception included (a coroutine unwound while it waits),
  // the waiter is either holding its turn or out of the queue before it goes.
  struct Settle {
    PhaseFairLock& turns;
    Queue& queue;
    Waiter& waiter;
    std::unique_lock<std::mutex>& lock;
    bool done = false;
    ~Settle() {
      if (done) return;
      if (!lock.owns_lock()) lock.lock();
      if (!waiter.granted) {
        turns.leave(queue, &waiter);
      } else if (&queue == &turns.writes_) {
        lock.unlock();
        turns.endWrite();
      } else {
        lock.unlock();
        turns.endRead();
      }
    }
  } settle{*this, queue, waiter, lock};
  lock.unlock();
  waits.wait(*waiter.wakeup, deadline);
  lock.lock();
  // A grant may have come after the deadline ended the wait: then the turn is ours.
  if (!waiter.granted) leave(queue, &waiter);
  settle.done = true;
  return waiter.granted;
}

// Under the mutex: a waiter that gave up leaves its queue. Reads held back only by waiting
// writes go once the last of those writes has left.
void PhaseFairLock::leave(Queue& queue, Waiter* waiter) {
  queue.erase(std::find(queue.begin(), queue.end(), waiter));
  if (&queue != &writes_ || writing_) return;
  if (writes_.empty()) {
    grantWaitingReads();
  } else if (readers_ == 0) {
    grantNextWrite();
  }
}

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
  if (--readers_ == 0 && !writes_.empty()) grantNextWrite();
}

bool PhaseFairLock::beginWrite(Waits& waits, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!writing_ && readers_ == 0 && writes_.empty()) {
    writing_ = true;
    return true;
  }
  return await(lock, writes_, waits, deadline);
}

void PhaseFairLock::endWrite() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  // The reads that waited for this write go first; the next write waits for them.
  if (!reads_.empty()) {
    grantWaitingReads();
  } else if (!writes_.empty()) {
    grantNextWrite();
  }
}

std::size_t PhaseFairLock::waiting() const {
  std::lock_guard lock(mutex_);
  return reads_.size() + writes_.size();
}

}  // namespace flagvault::runtime
