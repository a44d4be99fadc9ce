#pragma once
// How code that runs for a request waits, without knowing how the server schedules. The server
// gives every request a Waits of its own (its coroutine gives its thread back while it waits);
// code outside any request (start-up, tools, tests) uses blockingWaits(), which blocks the
// calling thread. Key derivation and the ledgers wait only through this interface.
//
// Thread safety: a Waits belongs to the one request (or thread) that waits through it. A Wakeup
// may be raised from any thread, once; raising it before its owner has begun to wait is not
// lost, so a completion can never slip past its waiter. client() may be asked from any thread
// while the request waits.

#include <chrono>
#include <memory>
#include <stdexcept>

namespace flagvault {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// A wait that only its wake-up ends.
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class FdEvent { kReadable, kWritable };

// What became of the client a request serves, as far as its connection shows. A queue asks
// when a waiting request's turn comes, so that under overload its work goes to clients that
// still wait.
enum class ClientState {
  kConnected,   // nothing seen: the client waits for its answer
  kHalfClosed,  // it has finished sending (FIN): it may have left, or may still read an answer
  kGone,        // the connection is reset or shut: no answer can reach anyone
};

// Thrown by a wait that gives a request up because its client is gone: the request ends with
// no answer, as there is nobody to send one to.
class ClientGone : public std::runtime_error {
 public:
  ClientGone() : std::runtime_error("client gone before its request's turn") {}
};

// How a wait that watches the request's client ended (Waits::watchedWait).
enum class WaitEnd {
  kRaised,            // its wake-up was raised
  kTimedOut,          // its deadline passed
  kClientGone,        // the client's connection was reset or shut: nobody waits for an answer
  kClientHalfClosed,  // the client finished sending; reported once a request
};

// A wake-up that one waiting request waits for and that any thread raises.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  // Thread-safe; the first call counts, later ones do nothing.
  virtual void raise() = 0;
  // Whether raise() has been called. Thread-safe.
  virtual bool raised() const = 0;
};

class Waits {
 public:
  virtual ~Waits() = default;

  // A new wake-up for this request to wait on. May throw std::bad_alloc.
  virtual std::shared_ptr<Wakeup> wakeup() = 0;
  // Waits until `wakeup` (made by this object) is raised or `deadline` passes; true when the
  // raise ended the wait. A raise before the wait is never lost: the wait then ends at once (or
  // as soon as the raise reaches the waiter's loop). Whatever the wake-up stands for, its owner
  // must check its own state afterwards: a raise may race with the deadline.
  virtual bool wait(Wakeup& wakeup, Deadline deadline) = 0;
  // Waits until `fd` may be ready for `event` (true; it may wake early, so the caller retries
  // its call) or `deadline` passes (false). `fd` stays open and owned by the caller.
  virtual bool waitFd(int fd, FdEvent event, Deadline deadline) = 0;
  // Waits until `until` passes (a pause between two tries), with nothing to end it sooner.
  virtual void pause(Deadline until) = 0;
  // Like wait(), and meanwhile watches the request's client, so that a client that leaves is
  // seen when it leaves, not when its turn comes: the wait ends early when the connection is
  // reset (kClientGone), or, the first time in a request, when the client has finished sending
  // (kClientHalfClosed; later waits of the request then end early only on a reset). The caller
  // decides what the departure means for its queue. Waits that serve no connection only wait.
  virtual WaitEnd watchedWait(Wakeup& wakeup, Deadline deadline) {
    return wait(wakeup, deadline) ? WaitEnd::kRaised : WaitEnd::kTimedOut;
  }
  // What became of the request's client. Thread-safe, cheap (one non-blocking system call).
  // Waits that serve no connection always say kConnected.
  virtual ClientState client() const { return ClientState::kConnected; }
  // When the request arrived: its connection was accepted, or the first byte of its header
  // block was read. A queue target counts from then, so a request read late is not given a
  // fresh allowance. Waits outside a request say now.
  virtual Clock::time_point arrived() const { return Clock::now(); }
};

// Waits that block the calling thread (a condition variable, poll()). Thread-safe: any thread
// may use the one object.
Waits& blockingWaits();

}  // namespace flagvault
