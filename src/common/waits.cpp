/*
 * Implements waiting by blocking the calling thread: on a condition variable for wake-ups, in
 * poll() for descriptors and in a sleep for pauses. The waits object has no state of its own, so
 * threads can share it, and each wake-up carries its own lock and flag.
 */
#include "common/waits.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace flagvault {
namespace {

class BlockingWakeup final : public Wakeup {
 public:
  void raise() override {
    {
      std::lock_guard lock(mutex_);
      if (raised_) return;
      raised_ = true;
    }
    raisedCv_.notify_all();
  }
  bool raised() const override {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  bool waitUntil(Deadline deadline) {
    std::unique_lock lock(mutex_);
    // kNoDeadline is the clock's largest value, which could overflow in a timed wait's
    // conversions, so it takes the untimed wait.
    if (deadline == kNoDeadline) {
      raisedCv_.wait(lock, [&] { return raised_; });
    } else {
      raisedCv_.wait_until(lock, deadline, [&] { return raised_; });
    }
    return raised_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable raisedCv_;
  bool raised_ = false;
};

class BlockingWaits final : public Waits {
 public:
  std::shared_ptr<Wakeup> wakeup() override { return std::make_shared<BlockingWakeup>(); }

  bool wait(Wakeup& wakeup, Deadline deadline) override {
    // The cast is unchecked: the wake-up must come from this class's wakeup().
    return static_cast<BlockingWakeup&>(wakeup).waitUntil(deadline);
  }

  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    pollfd p{fd, static_cast<short>(event == FdEvent::kReadable ? POLLIN : POLLOUT), 0};
    for (;;) {
      int timeout = -1;
      if (deadline != kNoDeadline) {
        // Rounding up turns 0.4 ms into 1, where rounding down would report a timeout early. The
        // remainder is recomputed each round, so interruptions do not lengthen the wait.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // The cap keeps the value within int, and a longer wait simply goes round the loop again.
        timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      const int n = ::poll(&p, 1, timeout);
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // let the caller's own call report what is wrong
      if (Clock::now() >= deadline) return false;
    }
  }

  void pause(Deadline until) override { std::this_thread::sleep_until(until); }
};

}  // namespace

Waits& blockingWaits() {
  static auto* waits = new BlockingWaits();  // lives as long as the process
  return *waits;
}

}  // namespace flagvault
