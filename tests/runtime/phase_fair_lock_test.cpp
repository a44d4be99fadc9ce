#include "runtime/phase_fair_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"

namespace flagvault::runtime {
namespace {


// The waits of a coroutine with a moment the test may act at: just before the waiter
// suspends; and a client whose state the test sets.
class EdgeWaits final : public Waits {
 public:
  EdgeWaits(LoopWaits& loop, std::function<void()> beforeWait, const ClientState& client)
      : loop_(loop), beforeWait_(std::move(beforeWait)), client_(client) {}

  std::shared_ptr<Wakeup> wakeup() override { return loop_.wakeup(); }
  bool wait(Wakeup& wakeup, Deadline deadline) override {
    if (beforeWait_) std::exchange(beforeWait_, nullptr)();
    return loop_.wait(wakeup, deadline);
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return loop_.waitFd(fd, event, deadline);
  }
  void pause(Deadline until) override { loop_.pause(until); }
  ClientState client() const override { return client_; }

 private:
  LoopWaits& loop_;
  std::function<void()> beforeWait_;
  const ClientState& client_;
};

enum class Kind { kRead, kWrite };
enum class State { kWaiting, kHolding, kEnded, kDropped };

struct Options {
  std::function<void()> beforeWait;
};

// One statement of the test: a coroutine that begins a turn and then holds it until end().
class Statement {
 public:
  Statement(boost::asio::io_context& loop, PhaseFairLock& turns, Kind kind, Options options = {})
      : shared_(std::make_shared<Shared>()) {
    spawnCoroutine(loop, [shared = shared_, &turns, kind,
                                 options = std::move(options)](Yield yield) mutable {
      LoopWaits loopWaits(yield);
      shared->release = loopWaits.wakeup();
      EdgeWaits waits(loopWaits, std::move(options.beforeWait), shared->client);
      try {
        kind == Kind::kWrite ? turns.beginWrite(waits) : turns.beginRead(waits);
      } catch (const ClientGone&) {
        shared->state = State::kDropped;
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
  void clientIs(ClientState client) { shared_->client = client; }

 private:
  // Shared with the coroutine, which may outlive this object by a few steps of the loop.
  struct Shared {
    State state = State::kWaiting;
    ClientState client = ClientState::kConnected;
    std::shared_ptr<Wakeup> release;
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
  // Whether a write can be had at once (and then ends it): nothing was left taken.
  bool free() {
    Statement probe = start(Kind::kWrite);
    const bool had = probe.state() == State::kHolding;
    end(probe);
    return had;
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

// A read with a deadline, behind a write, gives up then: it holds nothing and has left its
// queue. With the turn free it has it at once.
TEST_F(PhaseFairLockTest, AReadWithADeadlineGivesUpBehindAWrite) {
  Statement write = start(Kind::kWrite);
  EXPECT_FALSE(turns_.beginRead(blockingWaits(), Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(turns_.waiting(), 0u);
  end(write);
  EXPECT_TRUE(free());
  ASSERT_TRUE(turns_.beginRead(blockingWaits(), Clock::now()));
  turns_.endRead();
  EXPECT_TRUE(free());
}

// The turn is given between the waiter's queueing and its suspension: the wake-up is kept.
// Writes whose client still waits take their turns first, in order; one whose client finished
// sending goes after them; one whose connection was reset is dropped, as is a reset read.
TEST_F(PhaseFairLockTest, WritesOfClientsThatLeftGoLastOrAreDropped) {
  Statement holder = start(Kind::kWrite);
  Statement halfClosed = start(Kind::kWrite);
  Statement reset = start(Kind::kWrite);
  Statement first = start(Kind::kWrite);
  Statement second = start(Kind::kWrite);
  halfClosed.clientIs(ClientState::kHalfClosed);
  reset.clientIs(ClientState::kGone);
  end(holder);
  EXPECT_EQ(reset.state(), State::kDropped);
  EXPECT_EQ(first.state(), State::kHolding);
  EXPECT_EQ(halfClosed.state(), State::kWaiting);
  end(first);
  EXPECT_EQ(second.state(), State::kHolding);
  EXPECT_EQ(halfClosed.state(), State::kWaiting);
  Statement resetRead = start(Kind::kRead);
  Statement read = start(Kind::kRead);
  resetRead.clientIs(ClientState::kGone);
  end(second);
  EXPECT_EQ(resetRead.state(), State::kDropped);
  EXPECT_EQ(read.state(), State::kHolding);
  EXPECT_EQ(halfClosed.state(), State::kWaiting);
  end(read);
  EXPECT_EQ(halfClosed.state(), State::kHolding);  // still served: it may read its answer
  end(halfClosed);
  EXPECT_TRUE(free());
}

// When every waiting write is dropped, the reads they held back go, and a later write finds
// the turn free.
TEST_F(PhaseFairLockTest, ReadsHeldBackByDroppedWritesGo) {
  Statement read = start(Kind::kRead);
  Statement write = start(Kind::kWrite);
  Statement later = start(Kind::kRead);
  write.clientIs(ClientState::kGone);
  EXPECT_EQ(later.state(), State::kWaiting);
  end(read);
  EXPECT_EQ(write.state(), State::kDropped);
  EXPECT_EQ(later.state(), State::kHolding);
  end(later);
  EXPECT_TRUE(free());
}

TEST_F(PhaseFairLockTest, AGrantBeforeTheWaiterSuspendsIsKept) {
  turns_.beginWrite(blockingWaits());
  Options options;
  options.beforeWait = [&] { turns_.endWrite(); };
  Statement read = start(Kind::kRead, std::move(options));
  EXPECT_EQ(read.state(), State::kHolding);
  end(read);
  EXPECT_TRUE(free()) << "the turn was left taken";
}

// A write whose request is unwound (its loop destroyed) while it waits no longer holds back
// the reads queued behind it, unless another write waits ahead of them still.
TEST_F(PhaseFairLockTest, AnUnwoundWriteLetsTheReadsBehindItGo) {
  Statement read = start(Kind::kRead);
  std::optional<boost::asio::io_context> elsewhere(std::in_place);
  Statement write(*elsewhere, turns_, Kind::kWrite);
  elsewhere->poll();
  Statement held = start(Kind::kRead);
  ASSERT_EQ(held.state(), State::kWaiting);
  elsewhere.reset();
  settle();
  EXPECT_EQ(held.state(), State::kHolding);  // beside the read that still holds the turn
  EXPECT_EQ(read.state(), State::kHolding);
  end(read);
  end(held);

  Statement reading = start(Kind::kRead);
  elsewhere.emplace();
  Statement first(*elsewhere, turns_, Kind::kWrite);
  elsewhere->poll();
  Statement second = start(Kind::kWrite);
  Statement behind = start(Kind::kRead);
  elsewhere.reset();
  settle();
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
  turns.beginRead(blockingWaits());
  {
    boost::asio::io_context loop;
    Statement write(loop, turns, Kind::kWrite);
    Statement read(loop, turns, Kind::kRead);
    loop.poll();
    ASSERT_EQ(turns.waiting(), 2u);
  }
  EXPECT_EQ(turns.waiting(), 0u);
  turns.endRead();
  boost::asio::io_context loop;
  Statement probe(loop, turns, Kind::kWrite);
  loop.poll();
  EXPECT_EQ(probe.state(), State::kHolding) << "the turn was left taken";
  probe.end();
  loop.poll();
}

TEST(ConcurrentPhaseFairLockTest, ManyThreadsNeverOverlapAWrite) {
  PhaseFairLock turns;
  std::atomic<int> readers{0}, writers{0}, faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          turns.beginWrite(blockingWaits());
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
          writers.fetch_sub(1);
          turns.endWrite();
        } else {
          turns.beginRead(blockingWaits());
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
