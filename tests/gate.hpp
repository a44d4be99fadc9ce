#pragma once
// A gate for tests: code waits at it through its Waits (a coroutine suspends, a thread blocks)
// until any thread opens it, as a request waits at one of the server's queues.

#include <mutex>

#include "common/waits.hpp"
#include "runtime/parked.hpp"

namespace flagvault::testkit {

class Gate {
 public:
  // Any thread. Every waiter goes on, and later waits end at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    while (!waiters_.empty()) {
      runtime::Parked& waiter = waiters_.front();
      waiters_.pop_front();
      waiter.finish();
    }
  }
  bool opened() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Waits until the gate opens (kDone) or `deadline` passes; with `watch`, the waiter's client
  // is watched meanwhile, as it is behind a queue.
  WaitEnd await(Waits& waits, Deadline deadline = kNoDeadline, bool watch = false) {
    runtime::Parked self;
    return waits.await(
        [&](WaitHandler& handler) {
          std::lock_guard lock(mutex_);
          self.hold(std::move(handler));
          if (open_) {
            self.finish();
            return false;
          }
          waiters_.push_back(self);
          self.cancelBy(mutex_, [this](runtime::Parked& waiter) {
            waiters_.erase(waiters_.iterator_to(waiter));
            return true;
          });
          return watch;
        },
        deadline);
  }
  // Whether it opened before `deadline`.
  bool wait(Waits& waits, Deadline deadline = kNoDeadline) {
    return await(waits, deadline) == WaitEnd::kDone;
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  runtime::ParkedList waiters_;
};

}  // namespace flagvault::testkit
