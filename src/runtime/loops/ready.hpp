#pragma once
// Waiting for a socket or descriptor to be ready, with a deadline: the one way the service
// does it, for a client's connection (a refused client's last bytes) and for a database's
// socket alike. The wait and a timer race in Asio's parallel group, which cancels the loser,
// so neither can outlive the call.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/waits.hpp"
#include "runtime/loops/coroutine.hpp"

namespace flagvault::runtime {

// Suspends the coroutine of `yield` until `object` (a socket or descriptor of that
// coroutine's loop) may be ready for `type` (true; it may wake early, so the caller retries
// its own call) or `deadline` passes (false). A deadline already past returns false at once.
template <class Waitable>
bool awaitReady(Waitable& object, typename Waitable::wait_type type, Deadline deadline,
                const Yield& yield) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (deadline == kNoDeadline) {
    object.async_wait(type, yield[ec]);
    return true;
  }
  if (Clock::now() >= deadline) return false;
  asio::steady_timer timer(yield.get_executor(), deadline);
  auto [order, readyEc, timerEc] =
      asio::experimental::make_parallel_group(object.async_wait(type, asio::deferred),
                                              timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), yield);
  (void)readyEc;
  (void)timerEc;
  return order[0] == 0;
}

}  // namespace flagvault::runtime
