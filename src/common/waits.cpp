#include "common/waits.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <thread>

namespace flagvault {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Where a blocked thread's completion is delivered: whatever thread completes the wait leaves
// the call here, and the blocked thread runs it. The completing thread touches the mailbox
// only under its mutex, so the blocked thread may go on (and the mailbox end) the moment it has
// taken the call; and the call, which clears the handler's cancellation slot, runs on the
// thread that cancels, as a slot requires.
class Mailbox {
 public:
  // An executor that leaves every call in the mailbox.
  class Executor {
   public:
    explicit Executor(Mailbox* box) : box_(box) {}
    template <class F>
    void execute(F&& f) const {
      box_->leave(std::make_unique<CallOf<std::decay_t<F>>>(std::forward<F>(f)));
    }
    bool operator==(const Executor& other) const noexcept { return box_ == other.box_; }
    bool operator!=(const Executor& other) const noexcept { return box_ != other.box_; }

   private:
    Mailbox* box_;
  };

  Executor executor() { return Executor(this); }

  // Runs the call left, waiting for it until `deadline`; false when none came by then.
  bool runUntil(Deadline deadline) {
    std::unique_ptr<Call> call;
    {
      std::unique_lock lock(mutex_);
      const auto arrived = [&] { return left_ != nullptr; };
      if (deadline == kNoDeadline) {
        arrived_.wait(lock, arrived);
      } else if (!arrived_.wait_until(lock, deadline, arrived)) {
        return false;
      }
      call = std::move(left_);
    }
    call->run();
    return true;
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct CallOf final : Call {
    explicit CallOf(F&& f) : function(std::move(f)) {}
    explicit CallOf(const F& f) : function(f) {}
    void run() override { std::move(function)(); }
    F function;
  };

  void leave(std::unique_ptr<Call> call) {
    std::lock_guard lock(mutex_);
    left_ = std::move(call);
    arrived_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::unique_ptr<Call> left_;  // a wait is completed once
};

class BlockingWaits final : public Waits {
 public:
  WaitEnd await(StartWait start, Deadline deadline) override {
    Mailbox mailbox;
    asio::cancellation_signal cancel;
    error_code result;
    WaitHandler handler(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(mailbox.executor(), [&](error_code ec) { result = ec; })));
    start(handler);
    if (!mailbox.runUntil(deadline)) {
      cancel.emit(asio::cancellation_type::total);
      mailbox.runUntil(kNoDeadline);  // withdrawn, or done as it was cancelled
    }
    return !result ? WaitEnd::kDone : WaitEnd::kTimedOut;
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

void Waits::giveUp() {
  clientLeft_.store(true, std::memory_order_relaxed);
  throw boost::system::system_error(asio::error::operation_aborted, kGivenUp);
}

Waits& blockingWaits() {
  static auto* waits = new BlockingWaits();  // lives as long as the process
  return *waits;
}

}  // namespace flagvault
