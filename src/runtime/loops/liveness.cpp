/*
 * Each round stamps a slot per loop and posts that loop a handler that zeroes it, so the age of a
 * nonzero slot is how late its loop runs.
 */
#include "runtime/loops/liveness.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace flagvault::runtime {

LoopLiveness::LoopLiveness(boost::asio::io_context& own, EventLoops& loops, Clock::duration every)
    : loops_(loops), timer_(own), every_(every),
      askedAt_(new std::atomic<Clock::rep>[loops.size()]()) {}

void LoopLiveness::start() { ask(); }

void LoopLiveness::ask() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    // One question at a time: a stuck loop is late since the first it left waiting.
    Clock::rep unanswered = 0;
    // A slot still stamped 100 fails the exchange and gets no second post, so late() at 130 gives
    // 30.
    if (!askedAt_[i].compare_exchange_strong(unanswered, now)) continue;
    boost::asio::post(loops_.at(i), [askedAt = askedAt_, i] { askedAt[i].store(0); });
  }
  timer_.expires_after(every_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait completes with an error, and not asking again ends the rounds.
    if (!ec) ask();
  });
}

Clock::duration LoopLiveness::late(Clock::time_point now) const {
  Clock::duration latest{0};
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const Clock::rep asked = askedAt_[i].load();
    if (asked != 0) latest = std::max(latest, now - Clock::time_point(Clock::duration(asked)));
  }
  return latest;
}

}  // namespace flagvault::runtime
