#include "runtime/sync/phase_fair_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gate.hpp"
#include "runtime/loops/coroutine.hpp"
#include "socket_pair.hpp"

namespace flagvault::runtime {
namespace {

using testkit::connectedPair;
using testkit::EdgeWaits;
using testkit::Gate;
using testkit::Pair;
using testkit::resetConnection;


enum class Kind { kRead, kWrite };
enum class State { kWaiting, kHolding, kEnded, kGivenUp };

struct Options {
  std::function<void()> beforeWait;
  bool client = false;  // serves a client on a connection, which leave() resets
};

Options withClient() {
  Options options;
  options.client = true;
  return options;
}

// One statement of the test: a coroutine that begins a turn and then holds it until end().
class Statement {
 public:
  Statement(boost::asio::io_context& loop, PhaseFairLock& turns, Kind kind, Options options = {})
      : shared_(std::make_shared<Shared>()) {
    if (options.client) {
      const Pair pair = connectedPair();
      shared_->client = pair.client;
      shared_->socket.emplace(loop);
      shared_->socket->assign(boost::asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                              pair.server);
    }
    spawnCoroutine(loop, [shared = shared_, &turns, kind,
                          options = std::move(options)](Yield yield) mutable {
      LoopWaits loopWaits(yield, shared->socket ? &*shared->socket : nullptr);
      loopWaits.startRequest(Clock::now());
      EdgeWaits waits(loopWaits, std::move(options.beforeWait));
      try {
        kind == Kind::kWrite ? turns.beginWrite(waits) : turns.beginRead(waits);
      } catch (const boost::system::system_error&) {
        EXPECT_TRUE(waits.clientLeft() || loopWaits.clientLeft());
        shared->state = State::kGivenUp;
        return;
      }
      shared->state = State::kHolding;
      shared->release.wait(loopWaits);
      kind == Kind::kWrite ? turns.endWrite() : turns.endRead();
      shared->state = State::kEnded;
    });
  }
  State state() const { return shared_->state; }
  void end() { shared_->release.open(); }
  // Its client resets the connection.
  void leave() {
    resetConnection(shared_->client);
    shared_->client = -1;
  }

 private:
  // Shared with the coroutine, which may outlive this object by a few steps of the loop.
  struct Shared {
    ~Shared() {
      if (client >= 0) ::close(client);
    }
    State state = State::kWaiting;
    Gate release;
    int client = -1;
    std::optional<ClientSocket> socket;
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
  // Its client leaves; runs the loop until the statement has seen it (a reset reaches the
  // other end of a loopback connection at once, the loop's poll a moment later).
  void leave(Statement& statement) {
    statement.leave();
    for (int i = 0; i < 1000 && statement.state() == State::kWaiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      settle();
    }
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

// A write whose client leaves while it waits leaves its queue then: the writes behind it move
// up, and the reads it alone held back go at once, beside the read that holds the turn.
TEST_F(PhaseFairLockTest, AWriteWhoseClientLeavesLetsTheReadsBehindItGo) {
  Statement read = start(Kind::kRead);
  Statement write = start(Kind::kWrite, withClient());
  Statement held = start(Kind::kRead);
  ASSERT_EQ(held.state(), State::kWaiting);
  leave(write);
  EXPECT_EQ(write.state(), State::kGivenUp);
  EXPECT_EQ(held.state(), State::kHolding);
  EXPECT_EQ(read.state(), State::kHolding);
  end(read);
  end(held);

  Statement reading = start(Kind::kRead);
  Statement first = start(Kind::kWrite, withClient());
  Statement second = start(Kind::kWrite);
  Statement behind = start(Kind::kRead);
  leave(first);
  EXPECT_EQ(first.state(), State::kGivenUp);
  EXPECT_EQ(behind.state(), State::kWaiting) << "the second write still waits ahead of it";
  end(reading);
  EXPECT_EQ(second.state(), State::kHolding);
  EXPECT_EQ(behind.state(), State::kWaiting);
  end(second);
  EXPECT_EQ(behind.state(), State::kHolding);
  end(behind);
  EXPECT_EQ(turns_.waiting(), 0u);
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
