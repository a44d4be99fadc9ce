#pragma once
// A phase-fair reader/writer lock, taken by the ledger's statements within this process:
// reads share a turn, a write has it alone. Reads and writes alternate when both wait: a write
// waits for the reads that hold the turn and holds back the reads that come after it; when it
// ends, every read waiting by then goes together, before the next write. So a read waits for at
// most one write, and a write for the writes ahead of it and one round of reads between each.
//
// Why: SQLite's busy handler sleeps in growing steps, so a statement that only had to wait for
// another statement of this process could lose every race for the file lock until its busy
// time-out ran out. Taking turns here first leaves the file lock free whenever a statement of
// this process asks for it; the busy time-out then only counts waits on other processes.
//
// A waiter waits through the Waits of its request (it suspends, or blocks at start-up) until
// it is granted the turn. A waiter whose client leaves while it waits (it is watched), or whose
// deadline passes, leaves its queue, and a write that leaves may let the reads it held back go
// at once.
//
// Thread safety: any thread may call any member. A turn is ended by the one that began it or
// by any other; each successful begin must be matched by exactly one end of the same kind.

#include <cstddef>
#include <mutex>

#include "common/waits.hpp"
#include "runtime/sync/parked.hpp"

namespace flagvault::runtime {

class PhaseFairLock {
 public:
  PhaseFairLock() = default;
  PhaseFairLock(const PhaseFairLock&) = delete;
  PhaseFairLock& operator=(const PhaseFairLock&) = delete;

  // Waits until the caller may read, sharing the turn with other reads. Gives the request up
  // (Waits::giveUp) when its client leaves while it waits. May throw std::bad_alloc, before
  // queueing.
  void beginRead(Waits& waits);
  // The same, giving up at `deadline`: false then, and the caller holds no turn. For a caller
  // that must answer in time (a readiness probe) rather than be served.
  [[nodiscard]] bool beginRead(Waits& waits, Deadline deadline);
  void endRead();
  // The same for a write turn, which the caller has alone.
  void beginWrite(Waits& waits);
  [[nodiscard]] bool beginWrite(Waits& waits, Deadline deadline);
  void endWrite();

  // How many reads and writes wait for their turn at this moment.
  std::size_t waiting() const;

 private:
  using Queue = ParkedList;
  // Takes the turn of `queue`'s kind at once if it is free, else waits in `queue` until
  // granted (Waits::awaitTurn: false at the deadline).
  bool begin(Queue& queue, Waits& waits, Deadline deadline);
  // Each under the mutex. Takes the turn of `queue`'s kind if nobody need be waited for.
  bool takeIfFree(const Queue& queue);
  void leave(Queue& queue, Parked& waiter);
  void grantWaitingReads();
  void grantNextWrite();

  mutable std::mutex mutex_;
  int readers_ = 0;  // reads holding the turn now
  bool writing_ = false;
  Queue reads_;   // waiting for the next round of reads
  Queue writes_;  // waiting in arrival order
};

}  // namespace flagvault::runtime
