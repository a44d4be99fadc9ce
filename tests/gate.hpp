#pragma once
// Test support for waiting. A gate: code waits at it through its Waits (a coroutine suspends, a thread blocks)
// until any thread opens it, as a request waits at one of the server's queues.

#include <functional>
#include <mutex>
#include <utility>

#include "common/waits.hpp"
#include "runtime/sync/parked.hpp"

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

// Waits with a moment a test may act at: once each wait's operation is queued, before its
// waiter suspends (where a grant from another request may land). Otherwise as `inner`.
class EdgeWaits final : public Waits {
 public:
  EdgeWaits(Waits& inner, std::function<void()> onceQueued)
      : inner_(inner), onceQueued_(std::move(onceQueued)) {}

  WaitEnd await(StartWait start, Deadline deadline) override {
    return inner_.await(
        [&](WaitHandler& handler) {
          const bool watch = start(handler);
          if (onceQueued_) onceQueued_();
          return watch;
        },
        deadline);
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return inner_.waitFd(fd, event, deadline);
  }
  void pause(Deadline until) override { inner_.pause(until); }
  ClientState client() const override { return inner_.client(); }
  Clock::time_point arrived() const override { return inner_.arrived(); }

 private:
  Waits& inner_;
  std::function<void()> onceQueued_;
};

}  // namespace flagvault::testkit
