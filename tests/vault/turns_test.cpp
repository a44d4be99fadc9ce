#include "vault/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace flagvault::vault {
namespace {

using namespace std::chrono_literals;

// One statement of the test: a thread that begins a turn and then holds it until told to end.
// It is built once its thread has the turn or is in a queue for it, so holders arrive in the
// order the test makes them, however late their threads run.
class Holder {
 public:
  Holder(Turns& turns, bool write) : turns_(turns), write_(write) {
    const std::size_t queued = turns_.waiting();
    thread_ = std::thread([this] {
      write_ ? turns_.beginWrite() : turns_.beginRead();
      began_ = true;
      while (!release_) std::this_thread::sleep_for(1ms);
      write_ ? turns_.endWrite() : turns_.endRead();
    });
    // Bounded, should an earlier holder's end take a waiter out of a queue meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!began_ && turns_.waiting() == queued && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }
  // Whether the turn came within a generous wait (positive answers come at once when right).
  bool began(std::chrono::milliseconds within = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!began_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return began_;
  }
  // Whether it is still waiting after a short while (a turn given wrongly shows up by then).
  bool waiting() const { return !began(100ms); }
  void end() { release_ = true; }

 private:
  Turns& turns_;
  const bool write_;
  std::atomic<bool> began_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(ConcurrentTurnsTest, ReadsShareATurnAndAWriteWaitsForAllOfThem) {
  Turns turns;
  Holder first(turns, false), second(turns, false);
  ASSERT_TRUE(first.began());
  ASSERT_TRUE(second.began());
  Holder write(turns, true);
  EXPECT_TRUE(write.waiting());
  first.end();
  EXPECT_TRUE(write.waiting());
  second.end();
  EXPECT_TRUE(write.began());
}

TEST(ConcurrentTurnsTest, AWaitingWriteHoldsBackLaterReads) {
  Turns turns;
  Holder read(turns, false);
  ASSERT_TRUE(read.began());
  Holder write(turns, true);
  ASSERT_TRUE(write.waiting());
  Holder later(turns, false);
  EXPECT_TRUE(later.waiting());  // the read would starve the write if it joined
  read.end();
  ASSERT_TRUE(write.began());
  EXPECT_TRUE(later.waiting());
  write.end();
  EXPECT_TRUE(later.began());
}

// Reads waiting behind a write go together when it ends, before the writes queued after it;
// writes keep their order.
TEST(ConcurrentTurnsTest, ReadsAndWritesAlternateWhenBothWait) {
  Turns turns;
  Holder write(turns, true);
  ASSERT_TRUE(write.began());
  Holder r1(turns, false);
  ASSERT_TRUE(r1.waiting());
  Holder w2(turns, true);
  ASSERT_TRUE(w2.waiting());
  Holder r2(turns, false);
  ASSERT_TRUE(r2.waiting());
  Holder w3(turns, true);
  ASSERT_TRUE(w3.waiting());

  write.end();
  EXPECT_TRUE(r1.began());
  EXPECT_TRUE(r2.began());  // a read waits for one write at most
  EXPECT_TRUE(w2.waiting());
  Holder r3(turns, false);
  EXPECT_TRUE(r3.waiting());  // held back by the waiting writes
  r1.end();
  r2.end();
  EXPECT_TRUE(w2.began());
  EXPECT_TRUE(w3.waiting());
  EXPECT_TRUE(r3.waiting());
  w2.end();
  EXPECT_TRUE(r3.began());
  EXPECT_TRUE(w3.waiting());
  r3.end();
  EXPECT_TRUE(w3.began());
}

TEST(ConcurrentTurnsTest, ManyThreadsNeverOverlapAWrite) {
  Turns turns;
  std::atomic<int> readers{0}, writers{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          Turns::WriteTurn turn(turns);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
          writers.fetch_sub(1);
        } else {
          turns.beginRead();
          readers.fetch_add(1);
          if (writers.load() != 0) ++faults;
          readers.fetch_sub(1);
          turns.endRead();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace flagvault::vault
