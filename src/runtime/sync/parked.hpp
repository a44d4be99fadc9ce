#pragma once
// The one shape of every queue of waiters here (the fair semaphore, the phase-fair lock, the
// worker pool, the key derivation queue): a waiter is the completion handler of the wait its
// owner began (Waits::await), parked in the queue until the queue grants it or its
// cancellation slot withdraws it. Either way the queue finishes it under its own lock, and the
// handler is posted to the waiter's executor, where the canceller is taken out of the slot
// before the handler runs. A slot is touched only on that executor, as Asio's cancellation
// requires; a cancellation that comes after the grant, before the handler has run, finds the
// waiter finished and does nothing.
//
// A Parked lives with its owner (on the stack of the code that waits): the handler's
// completion is what lets that code go on, so nothing touches a Parked once it is finished but
// the posted handler, which runs before its owner does.
//
// Thread safety: hold(), finish() and parked() under the queue's mutex, which the canceller
// takes itself.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/intrusive/list.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "common/waits.hpp"

namespace flagvault::runtime {

class Parked : public boost::intrusive::list_base_hook<> {
 public:
  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Takes the waiter's handler. Its executor counts as busy while the handler is parked, so a
  // loop with nothing else to do goes on running for it.
  void hold(WaitHandler handler) {
    executor_.emplace(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked));
    handler_.swap(handler);  // not operator=, which Boost 1.81 turns into endless wrapping
  }
  // Whether it holds a handler not yet finished.
  bool parked() const { return executor_.has_value(); }

  // Ends the wait: posts the handler with `ec` (none: granted; operation_aborted: withdrawn).
  // Once: parked() is false from then on. Nothing here touches this object after the post,
  // and the posted call takes the handler out before it runs it, as the handler's run is
  // what lets the owner go on.
  void finish(boost::system::error_code ec = {}) {
    // The work it counts goes with the call and ends on the waiter's side, where its context
    // is still there: the waiter may be gone, with its context, the moment the call is posted.
    auto work = std::move(*executor_);
    executor_.reset();
    const auto executor =
        boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    executor.execute([this, ec, work = std::move(work)] {
      WaitHandler handler = std::move(handler_);
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

  // Lets a cancellation through the handler's slot withdraw the waiter while it is parked:
  // under `mutex`, `withdraw(parked)` takes it out of the queue and says whether it did (work
  // under way may refuse); if it did, the wait ends in operation_aborted. After hold(), under
  // the queue's mutex, on the waiter's own thread (the one that began the wait).
  template <class Withdraw>
  void cancelBy(std::mutex& mutex, Withdraw withdraw) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<Canceller<Withdraw>>(this, &mutex, withdraw);
  }

 private:
  template <class Withdraw>
  struct Canceller {
    Canceller(Parked* p, std::mutex* m, Withdraw w) : parked(p), mutex(m), withdraw(w) {}
    void operator()(boost::asio::cancellation_type) {
      std::lock_guard lock(*mutex);
      if (parked->parked() && withdraw(*parked)) {
        parked->finish(boost::asio::error::operation_aborted);
      }
    }
    Parked* parked;
    std::mutex* mutex;
    Withdraw withdraw;
  };

  using TrackedExecutor = decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<WaitHandler&>()),
      boost::asio::execution::outstanding_work.tracked));

  WaitHandler handler_;  // taken out by the posted call, on the waiter's executor
  std::optional<TrackedExecutor> executor_;  // while parked
};

// A queue of parked waiters, in arrival order; it holds no waiter it does not link.
using ParkedList = boost::intrusive::list<Parked>;

}  // namespace flagvault::runtime
