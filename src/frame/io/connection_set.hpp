#pragma once
// The connections of one listener on one loop, and what each is to that set.

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "common/waits.hpp"

namespace flagvault::frame {

// How long a connection that has not sent its first request is left open when idle ones close:
// its client has just connected and is about to send it.
inline constexpr std::chrono::seconds kFreshConnection{2};

// The connections of one listener on one loop, so that the service can stop in order: first
// it stops taking requests and lets those under way finish, then, if they do not in time, it
// cuts them. Used on its loop's thread only, except open(), which any thread may read.
class Connections {
 public:
  // What a connection is to its set.
  class Member : public boost::intrusive::list_base_hook<> {
   public:
    // Closes the connection if no request is under way on it (one whose next request has
    // arrived serves it first) and it has served one before or was opened before
    // `freshBefore`: a client that has just connected is about to send its first request.
    virtual void closeWhenIdle(Clock::time_point freshBefore) = 0;
    // Closes the connection's socket now; true when a request was under way on it.
    virtual bool cut() = 0;

   protected:
    virtual ~Member() = default;
  };

  Connections() = default;
  // The set must be empty: a connection left would point into it.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // From now on every answer carries "Connection: close" and ends its connection, and the
  // connections without a request under way close (closeIdle). `emptied` is called on the
  // loop's thread whenever the set has become empty from then on (at once if it is), as the
  // last thing the loop does with the set: once open() reads 0, the set may be destroyed.
  void stop(std::function<void()> emptied = {});
  // Closes the connections with no request under way, as Member::closeWhenIdle says.
  void closeIdle(Clock::time_point freshBefore);
  // Closes every connection at once; returns how many had a request under way.
  std::size_t cut();
  bool stopping() const { return stopping_; }
  // Seeing 0 here also sees every change the loop made to the set before (its last
  // connection's removal released them): the set may then be destroyed on another thread.
  std::size_t open() const { return open_.load(std::memory_order_acquire); }
  // Connections with a request under way (a coroutine serves it).
  std::size_t serving() const { return serving_.load(std::memory_order_relaxed); }
  void servingChanged(bool serving) {
    if (serving) {
      serving_.fetch_add(1, std::memory_order_relaxed);
    } else {
      serving_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void add(Member& member);
  void remove(Member& member);

 private:
  boost::intrusive::list<Member, boost::intrusive::constant_time_size<false>> members_;
  std::function<void()> emptied_;
  bool stopping_ = false;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> serving_{0};
};

}  // namespace flagvault::frame
