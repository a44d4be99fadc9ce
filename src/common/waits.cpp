#include "common/waits.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <thread>

namespace flagvault {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class BlockingWaits final : public Waits {
 public:
  WaitEnd await(StartWait start, Deadline deadline) override {
    // The handler runs on a context of this wait's own, which only this thread runs: the
    // completion, posted from any thread, and the cancellation at the deadline, raised here,
    // never overlap, as a cancellation slot requires.
    asio::io_context context(1);
    // Busy until the handler has run, wherever the operation holds it.
    const auto busy = asio::prefer(context.get_executor(), asio::execution::outstanding_work.tracked);
    asio::cancellation_signal cancel;
    bool done = false;
    error_code result;
    WaitHandler handler(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(asio::require(context.get_executor(), asio::execution::blocking.never),
                            [&](error_code ec) {
                              done = true;
                              result = ec;
                            })));
    start(handler);
    if (deadline != kNoDeadline) {
      while (!done && context.run_one_until(deadline) > 0) {
      }
      if (!done) cancel.emit(asio::cancellation_type::total);
    }
    while (!done) context.run_one();
    if (!result) return WaitEnd::kDone;
    return WaitEnd::kTimedOut;
  }

  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    pollfd p{fd, static_cast<short>(event == FdEvent::kReadable ? POLLIN : POLLOUT), 0};
    for (;;) {
      int timeout = -1;
      if (deadline != kNoDeadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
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
