#include "runtime/phase_fair_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"

namespace flagvault::runtime {
namespace {


// The waits of a coroutine, whose deadline passes when the test says (expiry), with two
// moments the test may act at: just before the waiter suspends, and just after its deadline
// has ended the wait (before it looks at its turn).
class EdgeWaits final : public Waits {
 public:
  EdgeWaits(LoopWaits& loop, std::shared_ptr<Wakeup> expiry, std::function<void()> beforeWait,
            std::function<void()> afterTimeout)
      : loop_(loop),
        expiry_(std::move(expiry)),
        beforeWait_(std::move(beforeWait)),
        afterTimeout_(std::move(afterTimeout)) {}

  std::shared_ptr<Wakeup> wakeup() override { return loop_.wakeup(); }
  bool wait(Wakeup& wakeup, Deadline deadline) override {
    if (beforeWait_) std::exchange(beforeWait_, nullptr)();
    bool raised;
    if (deadline == kNoDeadline) {
      raised = loop_.wait(wakeup, deadline);
    } else {
      loop_.wait(*expiry_, kNoDeadline);
      raised = wakeup.raised();
    }
    if (!raised && afterTimeout_) std::exchange(afterTimeout_, nullptr)();
    return raised;
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return loop_.waitFd(fd, event, deadline);
  }

 private:
  LoopWaits& loop_;
  std::shared_ptr<Wakeup> expiry_;
  std::function<void()> beforeWait_;
  std::function<void()> afterTimeout_;
};

enum class Kind { kRead, kWrite };
enum class State { kWaiting, kHolding, kGaveUp, kEnded };

struct Options {
  bool timed = false;  // waits with a deadline, which passes at expire()
  std::function<void()> beforeWait;
  std::function<void()> afterTimeout;
};

Options timed() {
  Options options;
  options.timed = true;
  return options;
}

// One statement of the test: a coroutine that begins a turn and then holds it until end().
class Statement {
 public:
  Statement(boost::asio::io_context& loop, PhaseFairLock& turns, Kind kind, Options options = {})
      : shared_(std::make_shared<Shared>()) {
    spawnCoroutine(loop, [shared = shared_, &turns, kind,
                                 options = std::move(options)](Yield yield) mutable {
      LoopWaits loopWaits(yield);
      shared->release = loopWaits.wakeup();
      shared->expiry = loopWaits.wakeup();
      EdgeWaits waits(loopWaits, shared->expiry, std::move(options.beforeWait),
                      std::move(options.afterTimeout));
      const Deadline deadline = options.timed ? Clock::now() : kNoDeadline;
      const bool had = kind == Kind::kWrite ? turns.beginWrite(waits, deadline)
                                            : turns.beginRead(waits, deadline);
      if (!had) {
        shared->state = State::kGaveUp;
        return;
      }
      shared->state = State::kHolding;
      loopWaits.wait(*shared->release, kNoDeadline);
      kind == Kind::kWrite ? turns.endWrite() : turns.endRead();
      shared->state = State::kEnded;
    });
  }
  State state() const { return shared_->state; }
  void end() { shared_->release->raise(); }
  void expire() { shared_->expiry->raise(); }

 private:
  // Shared with the coroutine, which may outlive this object by a few steps of the loop.
  struct Shared {
    State state = State::kWaiting;
    std::shared_ptr<Wakeup> release;
    std::shared_ptr<Wakeup> expiry;
  };
  std::shared_ptr<Shared> shared_;
};

// Every coroutine runs on the test's thread, one step at a time: after settle() each one has
// gone as far as it can, so statements arrive in the order the test makes them.
class PhaseFairLockTest : public ::testing::Test {
 protected:
  // Runs every ready step of every coroutine.
  void settle() {
    loop_.restart();
    loop_.poll();
  }
  Statement start(Kind kind, Options options = {}) {
    Statement statement(loop_, turns_, kind, std::move(options));
    settle();
    return statement;
  }
  void expire(Statement& statement) {
    statement.expire();
    settle();
  }
  void end(Statement& statement) {
    statement.end();
    settle();
  }

  PhaseFairLock turns_;  // outlives the loop and whatever coroutine it still holds
  boost::asio::io_context loop_;
};

TEST_F(PhaseFairLockTest, ReadsShareATurnAndAWriteWaitsForAllOfThem) {
  Statement first = start(Kind::kRead);
  Statement second = start(Kind::kRead);
  EXPECT_EQ(first.state(), State::kHolding);
  EXPECT_EQ(second.state(), State::kHolding);
  Statement write = start(Kind::kWrite);
  EXPECT_EQ(write.state(), State::kWaiting);
  end(first);
  EXPECT_EQ(write.state(), State::kWaiting);
  end(second);
  EXPECT_EQ(write.state(), State::kHolding);
  end(write);
  EXPECT_EQ(write.state(), State::kEnded);
}

TEST_F(PhaseFairLockTest, AWaitingWriteHoldsBackLaterReads) {
  Statement read = start(Kind::kRead);
  Statement write = start(Kind::kWrite);
  Statement later = start(Kind::kRead);
  EXPECT_EQ(write.state(), State::kWaiting);
  EXPECT_EQ(later.state(), State::kWaiting);  // the read would starve the write if it joined
  end(read);
  EXPECT_EQ(write.state(), State::kHolding);
  EXPECT_EQ(later.state(), State::kWaiting);
  end(write);
  EXPECT_EQ(later.state(), State::kHolding);
  end(later);
}

// Reads waiting behind a write go together when it ends, before the writes queued after it;
// writes keep their order.
TEST_F(PhaseFairLockTest, ReadsAndWritesAlternateWhenBothWait) {
  Statement write = start(Kind::kWrite);
  Statement r1 = start(Kind::kRead);
  Statement w2 = start(Kind::kWrite);
  Statement r2 = start(Kind::kRead);
  Statement w3 = start(Kind::kWrite);
  ASSERT_EQ(write.state(), State::kHolding);
  EXPECT_EQ(turns_.waiting(), 4u);

  end(write);
  EXPECT_EQ(r1.state(), State::kHolding);
  EXPECT_EQ(r2.state(), State::kHolding);  // a read waits for one write at most
  EXPECT_EQ(w2.state(), State::kWaiting);
  Statement r3 = start(Kind::kRead);
  EXPECT_EQ(r3.state(), State::kWaiting);  // held back by the waiting writes
  end(r1);
  EXPECT_EQ(w2.state(), State::kWaiting);
  end(r2);
  EXPECT_EQ(w2.state(), State::kHolding);
  EXPECT_EQ(w3.state(), State::kWaiting);
  EXPECT_EQ(r3.state(), State::kWaiting);
  end(w2);
  EXPECT_EQ(r3.state(), State::kHolding);
  EXPECT_EQ(w3.state(), State::kWaiting);
  end(r3);
  EXPECT_EQ(w3.state(), State::kHolding);
  end(w3);
  EXPECT_EQ(turns_.waiting(), 0u);
}

// The turn is given between the waiter's queueing and its suspension: the wake-up is kept.
TEST_F(PhaseFairLockTest, AGrantBeforeTheWaiterSuspendsIsKept) {
  ASSERT_TRUE(turns_.beginWrite(blockingWaits(), kNoDeadline));
  Options options;
  options.beforeWait = [&] { turns_.endWrite(); };
  Statement read = start(Kind::kRead, std::move(options));
  EXPECT_EQ(read.state(), State::kHolding);
  end(read);
  EXPECT_TRUE(turns_.beginWrite(blockingWaits(), Clock::now()));
  turns_.endWrite();
}

// A waiter whose deadline passes leaves its queue holding nothing; a write can be had at once.
TEST_F(PhaseFairLockTest, AWaiterWhoseDeadlinePassesLeavesTheQueue) {
  for (Kind kind : {Kind::kRead, Kind::kWrite}) {
    SCOPED_TRACE(kind == Kind::kRead ? "read" : "write");
    ASSERT_TRUE(turns_.beginWrite(blockingWaits(), kNoDeadline));
    Statement waiter = start(kind, timed());
    EXPECT_EQ(turns_.waiting(), 1u);
    expire(waiter);
    EXPECT_EQ(waiter.state(), State::kGaveUp);
    EXPECT_EQ(turns_.waiting(), 0u);
    turns_.endWrite();
    EXPECT_TRUE(turns_.beginWrite(blockingWaits(), Clock::now())) << "the turn was left taken";
    turns_.endWrite();
  }
}

// The turn is given after the deadline has ended the wait but before the waiter looks: the
// waiter holds it, and ending it lets the next one go.
TEST_F(PhaseFairLockTest, AGrantThatComesAtTheDeadlineIsKept) {
  struct Case {
    const char* name;
    Kind waiter;
    Kind holder;
  };
  for (const Case& c : {Case{"read after a write", Kind::kRead, Kind::kWrite},
                        Case{"write after a read", Kind::kWrite, Kind::kRead},
                        Case{"write after a write", Kind::kWrite, Kind::kWrite}}) {
    SCOPED_TRACE(c.name);
    auto begin = [&](Kind kind) {
      return kind == Kind::kWrite ? turns_.beginWrite(blockingWaits(), kNoDeadline)
                                  : turns_.beginRead(blockingWaits(), kNoDeadline);
    };
    auto finish = [&](Kind kind) { kind == Kind::kWrite ? turns_.endWrite() : turns_.endRead(); };
    ASSERT_TRUE(begin(c.holder));
    Options options = timed();
    options.afterTimeout = [&] { finish(c.holder); };
    Statement waiter = start(c.waiter, std::move(options));
    EXPECT_EQ(waiter.state(), State::kWaiting);
    expire(waiter);
    EXPECT_EQ(waiter.state(), State::kHolding);
    EXPECT_EQ(turns_.waiting(), 0u);
    end(waiter);
    EXPECT_TRUE(turns_.beginWrite(blockingWaits(), Clock::now())) << "the turn was left taken";
    turns_.endWrite();
  }
}

// A write that gives up no longer holds back the reads queued behind it, unless another
// write waits ahead of them still.
TEST_F(PhaseFairLockTest, AWriteThatGivesUpLetsTheReadsBehindItGo) {
  Statement read = start(Kind::kRead);
  Statement write = start(Kind::kWrite, timed());
  Statement held = start(Kind::kRead);
  ASSERT_EQ(held.state(), State::kWaiting);
  expire(write);
  EXPECT_EQ(write.state(), State::kGaveUp);
  EXPECT_EQ(held.state(), State::kHolding);  // beside the read that still holds the turn
  EXPECT_EQ(read.state(), State::kHolding);
  end(read);
  end(held);

  Statement reading = start(Kind::kRead);
  Statement first = start(Kind::kWrite, timed());
  Statement second = start(Kind::kWrite);
  Statement behind = start(Kind::kRead);
  expire(first);
  EXPECT_EQ(first.state(), State::kGaveUp);
  EXPECT_EQ(behind.state(), State::kWaiting) << "the second write still waits ahead of it";
  end(reading);
  EXPECT_EQ(second.state(), State::kHolding);
  EXPECT_EQ(behind.state(), State::kWaiting);
  end(second);
  EXPECT_EQ(behind.state(), State::kHolding);
  end(behind);
  EXPECT_EQ(turns_.waiting(), 0u);
}

// A loop destroyed while statements wait for their turn or hold it unwinds their stacks:
// each leaves its queue or ends its turn.
TEST(UnwoundPhaseFairLockTest, AWaiterUnwoundLeavesItsQueueOrEndsItsTurn) {
  PhaseFairLock turns;
  ASSERT_TRUE(turns.beginRead(blockingWaits(), kNoDeadline));
  {
    boost::asio::io_context loop;
    Statement write(loop, turns, Kind::kWrite);
    Statement read(loop, turns, Kind::kRead);
    loop.poll();
    ASSERT_EQ(turns.waiting(), 2u);
  }
  EXPECT_EQ(turns.waiting(), 0u);
  turns.endRead();
  EXPECT_TRUE(turns.beginWrite(blockingWaits(), Clock::now())) << "the turn was left taken";
  turns.endWrite();
}

TEST(ConcurrentPhaseFairLockTest, ManyThreadsNeverOverlapAWrite) {
  PhaseFairLock turns;
  std::atomic<int> readers{0}, writers{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          if (!turns.beginWrite(blockingWaits(), kNoDeadline)) ++faults;
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
          writers.fetch_sub(1);
          turns.endWrite();
        } else {
          if (!turns.beginRead(blockingWaits(), kNoDeadline)) ++faults;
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
}  // namespace flagvault::runtime
