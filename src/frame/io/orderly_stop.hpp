#pragma once
// The orderly stop, switched on by FLAGVAULT_STOP_GRACE: on SIGTERM or SIGINT the service tells
// systemd it is stopping, closes its listeners (a socket systemd handed over stays open in
// systemd, so new connections wait in its backlog for the next process), closes its idle
// connections and lets every request under way finish, each answer closing its connection.
// Once none is left it ends with status 0; when the grace runs out first it cuts them, says how
// many, and ends with status 1. A second signal ends the process at once. The side listeners
// (metrics, health) answer until the end, /readyz saying "stopping".
//
// The stop is one coroutine on the server's thread, which reads top to bottom: it waits for the
// signal, stops listening, waits until the connections are gone or the grace ends (woken by the
// loops when one's connections are gone, and every 500 ms to close those that were fresh),
// cuts what is left, then closes the side listeners and waits until everything has settled.
//
// Thread safety: stopping() from any thread; the rest on the server's thread.

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "common/waits.hpp"
#include "frame/io/listener.hpp"
#include "runtime/loops/coroutine.hpp"

namespace flagvault::frame {

// The setting, its range, and how it reads: unset or empty is no orderly stop.
inline constexpr std::string_view kStopGraceVariable = "FLAGVAULT_STOP_GRACE";
inline constexpr std::chrono::seconds kMaxStopGrace{3600};

class OrderlyStop {
 public:
  // `server` must outlive it; its run() ends once the stop is over.
  OrderlyStop(Server& server, std::chrono::seconds grace);
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

  // Handles SIGTERM and SIGINT from now on. Throws std::bad_alloc when its coroutine cannot
  // be started.
  void start();

  // Whether a stop has begun.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // After the server's run() has returned: whether it returned for the stop, its exit status,
  // and whether every connection has closed (only then may what they used be torn down).
  bool over() const { return over_; }
  int status() const { return status_; }
  bool settled() const { return settled_; }

 private:
  using Role = Server::Role;

  // The whole stop, from the first signal on.
  void run(const runtime::Yield& yield);
  // Waits until `role`'s connections are gone or `deadline` has come, closing every
  // `sweepEvery` the idle ones that were fresh; true when they are gone.
  bool awaitDrained(std::initializer_list<Role> roles, Clock::time_point deadline,
                    std::optional<Clock::duration> sweepEvery, const runtime::Yield& yield);
  // Cuts `role`'s connections; how many had a request under way.
  std::size_t cut(Role role, const runtime::Yield& yield);
  // Suspends until `until`, or until wake() comes first.
  void sleep(Clock::time_point until, const runtime::Yield& yield);
  void wake() { wake_.cancel(); }

  Server& server_;
  const std::chrono::seconds grace_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer wake_;
  std::atomic<bool> stopping_{false};
  bool over_ = false;
  bool settled_ = false;
  int status_ = 0;
};

}  // namespace flagvault::frame
