#pragma once
// The one shape of every queue of waiters here (the fair semaphore, the phase-fair lock, the
// worker pool, the key derivation queue). A waiter lives on its owner's stack while it is
// queued. The granting side, under the queue's mutex, marks it granted and raises its wake-up,
// which resumes the owner on its own loop (a posted handler) or wakes its thread. The owner
// then settles under the same mutex, whatever ended its wait: granted, it holds what it was
// given; otherwise the queue's `settle` takes it out (or gives back what it was handed as its
// coroutine was being unwound).
//
// Under overload a queue gives its turn to a waiter whose client still waits first (nextWaiter):
// one whose client has finished sending waits behind those, one whose connection is reset is
// dropped, out of the queue, and its owner's wait ends in ClientGone. And a waiter sees its
// client leave while it waits (awaitGrant watches the socket): a reset or a FIN while it waits
// behind others ends its wait at once, out of the queue, so its descriptor closes then.
//
// Thread safety: a Grant is given or dropped by any thread holding the queue's mutex, once.

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "common/waits.hpp"

namespace flagvault::runtime {

struct Grant {
  // May throw std::bad_alloc (the wake-up).
  explicit Grant(Waits& w) : wakeup(w.wakeup()), waits(&w) {}
  // With a wake-up made beforehand by the waiter's Waits, never raised.
  explicit Grant(std::shared_ptr<Wakeup> made, Waits* w = nullptr)
      : wakeup(std::move(made)), waits(w) {}

  // Under the queue's mutex. The owner cannot see `granted` and go before the raise is done,
  // as it looks only under that mutex.
  void give() {
    granted = true;
    wakeup->raise();
  }
  // Under the queue's mutex, once the grant is out of the queue: the owner gets nothing, and
  // its wait ends in ClientGone.
  void drop() {
    dropped = true;
    wakeup->raise();
  }
  // What became of the owner's client (kConnected when the grant knows no Waits).
  ClientState client() const { return waits != nullptr ? waits->client() : ClientState::kConnected; }

  std::shared_ptr<Wakeup> wakeup;
  Waits* waits;
  bool granted = false;   // under the queue's mutex
  bool dropped = false;   // under the queue's mutex
  bool departed = false;  // its client was seen to have finished sending; under the mutex
};

// Under the queue's mutex: takes out of `queue` (Grant* in arrival order) the waiter to grant
// next, or null when none is left. The first whose client is still connected; failing that,
// the first whose client has finished sending. Waiters found with their connection reset are
// dropped on the way. Each waiter's client is looked at until it is seen to have finished
// sending, so a turn costs a system call per waiter it passes over the first time only.
template <class Queue>
Grant* nextWaiter(Queue& queue) {
  // By position, not iterator: erasing from a deque moves what its iterators point at. Only
  // waiters after the first departed one are erased before it is taken.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t departed = kNone;
  std::size_t i = 0;
  for (auto it = queue.begin(); it != queue.end();) {
    Grant* waiter = *it;
    if (!waiter->departed) {
      switch (waiter->client()) {
        case ClientState::kConnected:
          queue.erase(it);
          return waiter;
        case ClientState::kHalfClosed:
          waiter->departed = true;
          break;
        case ClientState::kGone:
          it = queue.erase(it);
          waiter->drop();
          continue;
      }
    }
    if (departed == kNone) departed = i;
    ++it;
    ++i;
  }
  if (departed == kNone) return nullptr;
  const auto first = std::next(queue.begin(), static_cast<std::ptrdiff_t>(departed));
  Grant* waiter = *first;
  queue.erase(first);
  return waiter;
}

// What a waiter does when its client leaves while it waits: gives its place up (a turn that
// nobody would use), or waits on (work under way that must finish on its own stack).
enum class OnLeave { kGiveUp, kWaitOn };

// Waits through `waits` until `grant` is given or `deadline` passes. Called and returns with
// `lock` (the queue's mutex) held; true when the grant came. When it did not, `settle()` runs
// under the lock first. Should the wait be left by an exception (a coroutine unwound while it
// waits), `settle()` runs under the lock, granted or not (it tells by `grant.granted`), before
// the exception goes on. A dropped grant (out of the queue already) settles nothing and throws
// ClientGone, with the lock held. With kGiveUp the client is watched while the wait lasts: a
// reset or a FIN (nginx's convention for a client that closes while its request waits)
// settles and throws ClientGone.
template <class Settle>
bool awaitGrant(std::unique_lock<std::mutex>& lock, Waits& waits, Grant& grant,
                Deadline deadline, Settle settle, OnLeave onLeave = OnLeave::kGiveUp) {
  lock.unlock();
  WaitEnd end = WaitEnd::kRaised;
  try {
    if (onLeave == OnLeave::kGiveUp) {
      end = waits.watchedWait(*grant.wakeup, deadline);
    } else {
      waits.wait(*grant.wakeup, deadline);
    }
  } catch (...) {
    lock.lock();
    if (!grant.dropped) settle();
    throw;
  }
  lock.lock();
  if (grant.dropped) throw ClientGone();
  // The wait's own answer is not the truth: a grant may have come as the deadline passed, or
  // as the client left.
  if (grant.granted) return true;
  settle();
  if (end == WaitEnd::kClientGone || end == WaitEnd::kClientHalfClosed) throw ClientGone();
  return false;
}

}  // namespace flagvault::runtime
