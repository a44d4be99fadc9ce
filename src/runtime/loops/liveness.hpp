#pragma once
// Whether the event loops still turn. Every so often each loop is asked to run a tiny handler;
// a loop that keeps one waiting (a handler that blocks, a bug that spins) is late by as long.
// /healthz and the systemd watchdog read it. The questions are asked from a thread that is not
// a loop's, so a stuck loop cannot hide itself.
//
// Thread safety: late() from any thread; start() and stop() on `own`'s thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "common/waits.hpp"
#include "runtime/loops/event_loops.hpp"

namespace flagvault::runtime {

class LoopLiveness {
 public:
  // Asks each loop of `loops` every `every`, on a timer of `own`. Both must outlive it.
  LoopLiveness(boost::asio::io_context& own, EventLoops& loops, Clock::duration every);
  ~LoopLiveness() { stop(); }
  LoopLiveness(const LoopLiveness&) = delete;
  LoopLiveness& operator=(const LoopLiveness&) = delete;

  void start();
  void stop() { timer_.cancel(); }

  // How long the latest loop has kept its question unanswered, as of `now`: zero when every
  // loop has answered the last one.
  Clock::duration late(Clock::time_point now) const;

 private:
  void ask();

  EventLoops& loops_;
  boost::asio::steady_timer timer_;
  const Clock::duration every_;
  // When each loop was asked the question it has not answered yet; 0 when it has. Shared with
  // the handlers in the loops' queues, which may run after this object is gone.
  std::shared_ptr<std::atomic<Clock::rep>[]> askedAt_;
};

}  // namespace flagvault::runtime
