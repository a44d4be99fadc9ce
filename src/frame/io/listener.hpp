#pragma once
// The listeners: plain TCP on every interface (IPv6 and IPv4 on one dual-stack socket where the
// system has IPv6), connections spread over the event loops (runtime/loops/event_loops.hpp), no
// time-outs.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "frame/chain/engine.hpp"
#include "frame/io/connection.hpp"
#include "runtime/loops/coroutine.hpp"
#include "runtime/loops/event_loops.hpp"

namespace flagvault::frame {

// Opens a listening socket for `address` (":" followed by a port number or service name)
// whose queue holds `backlog` connections not yet accepted (the kernel caps it at somaxconn).
// The error text names the address and the system's reason.
Result<int> listenTcp(std::string_view address, int backlog = SOMAXCONN);

// The address of a listener from "host:port", "[IPv6]:port" or ":port" (every interface), in
// the form listenTcp() takes; nullopt when it is not one (no port, a port that is not a number
// from 1 to 65535, unbalanced brackets).
std::optional<std::string> parseListenAddress(std::string_view text);

// The local address of socket `fd`, as "host:port" or "[IPv6]:port"; empty when it has none.
std::string localAddress(int fd);

// Accepts connections on listening sockets and hands each to the event loops in turn, which
// serve it (connection.hpp). Accepting runs on the thread that calls run(), one coroutine per
// listener; a temporary failure (no descriptors left) is logged and retried after 5 ms,
// doubling up to 1 s. For an orderly stop it keeps, per loop, the set of each kind of
// listener's connections.
//
// Thread safety: serve() before run(); stop() from any thread; the rest on run()'s thread.
class Server {
 public:
  // The service's listeners stop first, and their connections are waited for; the side ones
  // (metrics, health) go on answering until the end.
  enum class Role { kService, kSide };

  // `loops` must outlive the server.
  explicit Server(runtime::EventLoops& loops);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `listener` (which stays the caller's) for `engine` (which must outlive the
  // server) once run() runs. `ended` is called on run()'s thread with the error that ends
  // accepting on it for good; the other listeners go on. Fails when the socket cannot be used.
  [[nodiscard]] Status serve(const Engine& engine, int listener,
                             std::function<void(const Error&)> ended,
                             Role role = Role::kService);
  // While `hold()` says so, the service's listeners accept nothing for up to `longest` at a
  // time, then a batch: connections wait in the kernel's listen queue, rather than being read
  // only to be answered "busy" (which costs a loop about as much as serving them). Call before
  // run().
  void holdAcceptingWhile(std::function<bool()> hold, Clock::duration longest) {
    hold_ = std::move(hold);
    longestHold_ = longest;
  }
  // Accepts on the calling thread until stop().
  void run();
  void stop();
  // The loop of run()'s thread, for timers and signals that must not wait on a busy loop.
  boost::asio::io_context& context() { return context_; }

  // Closes the listeners of `role` (a socket systemd handed over stays open in systemd) and
  // asks their connections to stop (Connections::stop). From then on `drained` is called on
  // run()'s thread whenever a loop's share of them has become empty: open() may have reached 0.
  void stopListening(Role role, std::function<void()> drained = {});
  // Closes `role`'s idle connections that are no longer fresh (Connections::closeIdle).
  void closeIdle(Role role);
  // Cuts `role`'s connections, then calls `done` on run()'s thread with how many had a request
  // under way.
  void cut(Role role, std::function<void(std::size_t)> done);
  // Connections of `role` open now, and those of them with a request under way.
  std::size_t open(Role role) const;
  std::size_t serving(Role role) const;

 private:
  struct Accepting;
  class Drained;
  // Accepts on one listener until it fails for good (returns why) or is closed by
  // stopListening (returns nothing).
  std::optional<Error> acceptAll(const Engine& engine, int listener, Accepting& accepting,
                                 const runtime::Yield& yield);
  std::vector<std::unique_ptr<Connections>>& sets(Role role) {
    return role == Role::kService ? serviceSets_ : sideSets_;
  }
  const std::vector<std::unique_ptr<Connections>>& sets(Role role) const {
    return role == Role::kService ? serviceSets_ : sideSets_;
  }

  runtime::EventLoops& loops_;
  boost::asio::io_context context_{1};
  std::vector<std::unique_ptr<Accepting>> accepting_;
  // One set per loop and role; a connection is touched on its loop's thread only.
  std::vector<std::unique_ptr<Connections>> serviceSets_;
  std::vector<std::unique_ptr<Connections>> sideSets_;
  std::size_t next_ = 0;  // the loop of the next connection
  // Per loop: connections accepted and handed to it that it has not taken up yet. Accepting
  // waits while the next loop has kMaxHandedOver: a loop that falls behind leaves the rest in
  // the listen queue, rather than in its own, where they would grow old unread.
  std::unique_ptr<std::atomic<std::size_t>[]> handedOver_;
  // Whether the next accept on `a` waits, as holdAcceptingWhile asks. On run()'s thread.
  bool holding(Accepting& a);

  std::function<bool()> hold_;  // holdAcceptingWhile's
  Clock::duration longestHold_{};
  // Carries the loops' word that a set has emptied to run()'s thread, as long as there is one.
  std::shared_ptr<Drained> drained_;
};

}  // namespace flagvault::frame
