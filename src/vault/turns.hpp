#pragma once
// Turns of the ledger's statements within this process: reads share a turn, a write has it
// alone. Reads and writes alternate when both wait: a write waits for the reads that hold the
// turn and holds back the reads that come after it; when it ends, every read waiting by then
// goes together, before the next write. So a read waits for at most one write, and a write for
// the writes ahead of it and one round of reads between each.
//
// Why: SQLite's busy handler sleeps in growing steps, so a statement that only had to wait for
// another statement of this process could lose every race for the file lock until its busy
// time-out ran out. Taking turns here first leaves the file lock free whenever a statement of
// this process asks for it; the busy time-out then only counts waits on other processes.
//
// Thread safety: any thread may call any member. A turn is ended by the thread that began it
// or by any other; each begin must be matched by exactly one end of the same kind.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace flagvault::vault {

class Turns {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Blocks until the caller may read, sharing the turn with other reads.
  void beginRead();
  void endRead();
  // Blocks until the caller may write, alone.
  void beginWrite();
  void endWrite();

  // How many reads and writes wait for their turn at this moment.
  std::size_t waiting() const;

  // A write turn for the life of the object.
  class WriteTurn {
   public:
    explicit WriteTurn(Turns& turns) : turns_(turns) { turns_.beginWrite(); }
    ~WriteTurn() { turns_.endWrite(); }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

   private:
    Turns& turns_;
  };

 private:
  struct Waiter;
  static void wait(std::unique_lock<std::mutex>& lock, std::deque<Waiter*>& queue);
  static void grant(Waiter* waiter);
  void grantWaitingReads();
  void grantNextWrite();

  mutable std::mutex mutex_;
  int readers_ = 0;  // reads holding the turn now
  bool writing_ = false;
  std::deque<Waiter*> reads_;   // waiting for the next round of reads
  std::deque<Waiter*> writes_;  // waiting in arrival order
};

}  // namespace flagvault::vault
