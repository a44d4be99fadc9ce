#pragma once
// Serving one accepted connection on its event loop: requests one after another on a
// persistent connection, each parsed by Beast, checked for the framing rules the server keeps,
// and answered by the engine.
//
// An idle connection holds no coroutine and no stack: the loop watches its socket and reads
// what arrives until a header block is complete. Only then does a coroutine start
// (coroutine.hpp), which serves every request whose header block is at hand; when its client's
// body has not arrived, or the client does not read its answer, the coroutine suspends in
// Asio's asynchronous read or write on the socket, and anything the request waits for inside
// the service suspends it through the request's Waits. When no further request is at hand the
// coroutine ends and the connection is idle again. Everything runs on the loop's one thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/waits.hpp"
#include "frame/chain/engine.hpp"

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

// Takes over `fd`, a connected stream socket, and serves it on `loop` (whose thread must be the
// caller's, or the loop not running yet) until the peer goes or an answer closes it; then the
// descriptor is closed. `remoteAddress` is "host:port" of the peer. `set`, if any, is `loop`'s
// set of the listener's connections, and must outlive the connection. Never throws: when
// nothing can be had to serve it, the connection is closed.
// `family`: the socket's address family when the caller knows it (0, AF_UNSPEC: asked of the
// socket, two system calls).
void startConnection(const Engine& engine, boost::asio::io_context& loop, int fd,
                     std::string remoteAddress, Connections* set = nullptr,
                     int family = 0);

// Serves the connection to its end on a loop of its own on the calling thread: the same path
// as above, for tools and the request fuzzer.
void serveConnection(const Engine& engine, int fd, std::string remoteAddress);

// Puts the connection gauges of a measured engine in the metrics at 0, before the first
// connection: an alert on them sees the service from its start.
void exposeConnectionGauges();

}  // namespace flagvault::frame
