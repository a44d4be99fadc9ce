#include "vault/turns.hpp"

namespace flagvault::vault {

// Each waiter has a wake-up of its own, so a turn wakes only those it is given to.
struct Turns::Waiter {
  bool granted = false;
  std::condition_variable wake;
};

void Turns::wait(std::unique_lock<std::mutex>& lock, std::deque<Waiter*>& queue) {
  Waiter waiter;
  queue.push_back(&waiter);
  waiter.wake.wait(lock, [&] { return waiter.granted; });
}

// Under the lock: once it sees `granted`, the waiter may return and end.
void Turns::grant(Waiter* waiter) {
  waiter->granted = true;
  waiter->wake.notify_one();
}

void Turns::grantWaitingReads() {
  readers_ += static_cast<int>(reads_.size());
  for (Waiter* waiter : reads_) grant(waiter);
  reads_.clear();
}

void Turns::grantNextWrite() {
  writing_ = true;
  Waiter* next = writes_.front();
  writes_.pop_front();
  grant(next);
}

void Turns::beginRead() {
  std::unique_lock lock(mutex_);
  if (!writing_ && writes_.empty()) {
    ++readers_;
    return;
  }
  wait(lock, reads_);
}

void Turns::endRead() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && !writes_.empty()) grantNextWrite();
}

void Turns::beginWrite() {
  std::unique_lock lock(mutex_);
  if (!writing_ && readers_ == 0 && writes_.empty()) {
    writing_ = true;
    return;
  }
  wait(lock, writes_);
}

void Turns::endWrite() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  // The reads that waited for this write go first; the next write waits for them.
  if (!reads_.empty()) {
    grantWaitingReads();
  } else if (!writes_.empty()) {
    grantNextWrite();
  }
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mutex_);
  return reads_.size() + writes_.size();
}

}  // namespace flagvault::vault
