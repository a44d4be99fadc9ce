#pragma once
// How code that runs for a request waits, without knowing how the server schedules. A wait is
// an asynchronous operation in Asio's completion model: the code that waits begins it by
// handing a queue a completion handler (a WaitHandler), and the queue completes the handler
// when its turn comes, or when the handler's cancellation slot withdraws it. Waits::await
// suspends the caller meanwhile. The server gives every request a Waits of its own (its
// coroutine gives its thread back while it waits, and a deadline or the client's departure
// cancels the operation); code outside any request (start-up, tools, tests) uses
// blockingWaits(), which blocks the calling thread. Key derivation and the ledgers wait only
// through this interface.
//
// Thread safety: a Waits belongs to the one request (or thread) that waits through it; the
// handler it hands out may be completed from any thread, once. client() may be asked from any
// thread while the request waits.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <type_traits>
#include <utility>

namespace flagvault {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// A wait that only its completion ends.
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

// The completion of a wait: invoked once, with no error when the wait got what it waited for,
// with operation_aborted when its cancellation slot withdrew it. Its executor never runs it
// inside the call that completes it (Waits make sure of that), so a queue may complete it
// under its own lock.
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A callable that is not owned: a wait's start, called only while the wait is begun.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): a view, like std::string_view
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Begins the operation a request waits for: hands the handler to a queue (moves it away, once
// nothing more can fail: what it throws before, the wait throws), and says whether the
// request's client is to be watched while the wait lasts (a wait behind others, which a
// client that leaves gives up; not work that is under way or done at once).
using StartWait = FunctionRef<bool(WaitHandler&)>;

// How a wait ended.
enum class WaitEnd {
  kDone,        // the operation completed: the caller has what it waited for
  kTimedOut,    // its deadline passed first, and the operation was withdrawn
  kClientLeft,  // the client was watched and left (a reset, or a FIN): withdrawn too
};

class Waits {
 public:
  virtual ~Waits() = default;

  // Begins the operation (`start` is called once, before this returns) and waits for its
  // handler. At `deadline`, or when the client is watched and leaves, the wait cancels the
  // operation through the handler's slot; an operation that completes all the same (its turn
  // came as it was cancelled) ends kDone. Throws what `start` throws, or std::bad_alloc.
  virtual WaitEnd await(StartWait start, Deadline deadline = kNoDeadline) = 0;
  // Waits until `fd` may be ready for `event` (true; it may wake early, so the caller retries
  // its call) or `deadline` passes (false). `fd` stays open and owned by the caller.
  virtual bool waitFd(int fd, FdEvent event, Deadline deadline) = 0;
  // Waits until `until` passes (a pause between two tries), with nothing to end it sooner.
  virtual void pause(Deadline until) = 0;
  // What became of the request's client. Thread-safe, cheap (one non-blocking system call).
  // Waits that serve no connection always say kConnected.
  virtual ClientState client() const { return ClientState::kConnected; }
  // When the request arrived: its connection was accepted, or the first byte of its header
  // block was read. A queue target counts from then, so a request read late is not given a
  // fresh allowance. Waits outside a request say now.
  virtual Clock::time_point arrived() const { return Clock::now(); }

  // Waits as await() does, for a turn the caller either gets or does without: true when the
  // operation completed, false when `deadline` passed first; gives the request up (giveUp)
  // when its client left.
  bool awaitTurn(StartWait start, Deadline deadline) {
    switch (await(start, deadline)) {
      case WaitEnd::kDone:
        return true;
      case WaitEnd::kTimedOut:
        return false;
      case WaitEnd::kClientLeft:
        break;
    }
    giveUp();
  }

  // Gives the request up because its client has left (a wait that ended kClientLeft, or a
  // queue that found it gone): marks it, and throws the error of an operation cancelled,
  // boost::system::system_error with operation_aborted, which unwinds whatever code waited.
  // Whoever catches it answers nobody: clientLeft() says why it was thrown.
  [[noreturn]] void giveUp();
  // What a request given up records as its error.
  static constexpr const char* kGivenUp = "client gone before its request's turn";
  // Whether giveUp() was called in the current request.
  bool clientLeft() const { return clientLeft_.load(std::memory_order_relaxed); }

 protected:
  // A new request begins: nothing was given up in it yet.
  void resetClientLeft() { clientLeft_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> clientLeft_{false};  // atomic: blockingWaits() is shared by threads
};

// Waits that block the calling thread. Thread-safe: any thread may use the one object.
Waits& blockingWaits();

}  // namespace flagvault
