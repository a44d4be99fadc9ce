#include "vault/turns.hpp"

namespace flagvault::vault {

// Each waiter has a wake-up of its own, so a turn wakes only those it is given to.
struct Turns::Waiter {
  explicit Waiter(bool isWrite) : write(isWrite) {}
  const bool write;
  bool granted = false;
  std::condition_variable wake;
};

void Turns::enqueueAndWait(std::unique_lock<std::mutex>& lock, bool write) {
  Waiter waiter(write);
  queue_.push_back(&waiter);
  waiter.wake.wait(lock, [&] { return waiter.granted; });
}

void Turns::beginRead() {
  std::unique_lock lock(mutex_);
  if (!writing_ && queue_.empty()) {
    ++readers_;
    return;
  }
  enqueueAndWait(lock, false);
}

void Turns::endRead() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) grantNext();
}

void Turns::beginWrite() {
  std::unique_lock lock(mutex_);
  if (!writing_ && readers_ == 0 && queue_.empty()) {
    writing_ = true;
    return;
  }
  enqueueAndWait(lock, true);
}

void Turns::endWrite() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  grantNext();
}

void Turns::grantNext() {
  if (writing_ || queue_.empty()) return;
  // The waiter may return and end as soon as it sees `granted`, so it is woken under the lock.
  if (queue_.front()->write) {
    if (readers_ > 0) return;
    Waiter* next = queue_.front();
    queue_.pop_front();
    writing_ = true;
    next->granted = true;
    next->wake.notify_one();
    return;
  }
  while (!queue_.empty() && !queue_.front()->write) {
    Waiter* next = queue_.front();
    queue_.pop_front();
    ++readers_;
    next->granted = true;
    next->wake.notify_one();
  }
}

}  // namespace flagvault::vault
