#include "runtime/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"

namespace flagvault::runtime {
namespace {

using namespace std::chrono_literals;

// Far enough never to end a wait that should end otherwise; a fault then fails the test
// instead of hanging it.
Deadline soon() { return Clock::now() + 60s; }

// Lets every coroutine already ready on the loop run before this one goes on.
void letOthersRun(LoopWaits& waits) {
  boost::asio::post(waits.yield().get_executor(), waits.yield());
}

// The places free now: taken one by one without waiting, then given back.
std::size_t freePlaces(FairSemaphore& places, Waits& waits) {
  std::size_t n = 0;
  while (places.take(waits, Clock::now())) ++n;
  for (std::size_t i = 0; i < n; ++i) places.give();
  return n;
}

// A coroutine's waits with something done at the edge of each wait, where a give from another
// request may land: just before the wait suspends, or just after it has ended.
class EdgeWaits final : public Waits {
 public:
  EdgeWaits(Waits& inner, std::function<void()> before, std::function<void()> after,
            ClientState client = ClientState::kConnected)
      : inner_(inner), before_(std::move(before)), after_(std::move(after)), client_(client) {}

  std::shared_ptr<Wakeup> wakeup() override { return inner_.wakeup(); }
  bool wait(Wakeup& wakeup, Deadline deadline) override {
    if (before_) before_();
    const bool raised = inner_.wait(wakeup, deadline);
    if (after_) after_();
    return raised;
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return inner_.waitFd(fd, event, deadline);
  }
  void pause(Deadline until) override { inner_.pause(until); }
  ClientState client() const override { return client_; }

 private:
  Waits& inner_;
  std::function<void()> before_;
  std::function<void()> after_;
  ClientState client_;
};

// Coroutines on one loop that the test runs on its own thread. They start in the order they
// are spawned and the loop runs one at a time, so their order is the test's.
class FairSemaphoreTest : public testing::Test {
 protected:
  void spawn(std::function<void(LoopWaits&)> body) {
    spawnCoroutine(loop_, [body = std::move(body)](Yield yield) {
      LoopWaits waits(yield);
      body(waits);
    });
  }
  // Runs every coroutine spawned so far, and those they spawn, to their ends.
  void run() {
    loop_.restart();
    loop_.run();
  }
  // The places free now, counted from a coroutine of the loop.
  std::size_t freeNow(FairSemaphore& places) {
    std::size_t n = 0;
    spawn([&](LoopWaits& waits) { n = freePlaces(places, waits); });
    run();
    return n;
  }

 private:
  boost::asio::io_context loop_;
};

TEST_F(FairSemaphoreTest, PlacesGoToWaitersInArrivalOrderAndNewcomersQueueBehind) {
  FairSemaphore places(1);
  std::vector<int> order;
  auto waiter = [&](int id) {
    return [&, id](LoopWaits& waits) {
      ASSERT_TRUE(places.take(waits, soon()));
      order.push_back(id);
      letOthersRun(waits);  // a newcomer could try to slip in here
      places.give();
    };
  };
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    letOthersRun(waits);  // waiters 1 to 3 queue meanwhile
    places.give();
    spawn(waiter(4));  // arrives once the place is waiter 1's, before waiter 1 has run again
  });
  for (int id = 1; id <= 3; ++id) spawn(waiter(id));
  run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(freeNow(places), 1u);
}

// A place goes to the waiters whose client still waits first, in order; one whose client
// finished sending gets it after them; one whose connection was reset gets none and ends in
// ClientGone.
TEST_F(FairSemaphoreTest, WaitersWhoseClientLeftGoLastOrAreDropped) {
  FairSemaphore places(1);
  const ClientState clients[] = {ClientState::kHalfClosed, ClientState::kGone,
                                 ClientState::kConnected, ClientState::kConnected};
  std::vector<int> order;
  std::vector<int> dropped;
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    letOthersRun(waits);  // the waiters queue meanwhile
    places.give();
  });
  for (int id = 0; id < 4; ++id) {
    spawn([&, id](LoopWaits& loopWaits) {
      EdgeWaits waits(loopWaits, nullptr, nullptr, clients[id]);
      try {
        ASSERT_TRUE(places.take(waits, soon()));
      } catch (const ClientGone&) {
        dropped.push_back(id);
        return;
      }
      order.push_back(id);
      letOthersRun(loopWaits);
      places.give();
    });
  }
  run();
  EXPECT_EQ(order, (std::vector<int>{2, 3, 0}));
  EXPECT_EQ(dropped, (std::vector<int>{1}));
  EXPECT_EQ(freeNow(places), 1u);
}

TEST_F(FairSemaphoreTest, AtMostTheBoundHoldPlacesAtOnce) {
  for (std::size_t bound : {1u, 2u, 3u}) {
    SCOPED_TRACE(bound);
    FairSemaphore places(bound);
    std::size_t inside = 0;
    std::size_t most = 0;
    std::size_t done = 0;
    const std::size_t takers = 3 * bound + 1;
    for (std::size_t i = 0; i < takers; ++i) {
      spawn([&](LoopWaits& waits) {
        ASSERT_TRUE(places.take(waits, soon()));
        most = std::max(most, ++inside);
        letOthersRun(waits);
        letOthersRun(waits);
        --inside;
        places.give();
        ++done;
      });
    }
    run();
    EXPECT_EQ(most, bound);
    EXPECT_EQ(done, takers);
    EXPECT_EQ(freeNow(places), bound);
  }
}

TEST_F(FairSemaphoreTest, AGiveBeforeTheWaiterSuspendsIsNotLost) {
  FairSemaphore places(1);
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    // The holder gives its place after this taker has queued, before it has suspended.
    EdgeWaits edge(waits, [&] { places.give(); }, nullptr);
    EXPECT_TRUE(places.take(edge, soon()));
    EXPECT_EQ(freePlaces(places, waits), 0u);
    places.give();
  });
  run();
  EXPECT_EQ(freeNow(places), 1u);
}

TEST_F(FairSemaphoreTest, AWaiterLeavesTheQueueAtItsDeadlineAndTheNextOneGetsThePlace) {
  FairSemaphore places(1);
  std::shared_ptr<Wakeup> gaveUp;
  bool second = false;
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    gaveUp = waits.wakeup();
    EXPECT_TRUE(waits.wait(*gaveUp, soon()));  // until the first waiter has left
    places.give();
  });
  spawn([&](LoopWaits& waits) {
    EXPECT_FALSE(places.take(waits, Clock::now()));  // first in the queue, gives up
    gaveUp->raise();
  });
  spawn([&](LoopWaits& waits) {
    second = places.take(waits, soon());
    if (second) places.give();
  });
  run();
  EXPECT_TRUE(second);
  EXPECT_EQ(freeNow(places), 1u);
}

TEST_F(FairSemaphoreTest, APlaceHandedOverAsTheDeadlinePassesIsTakenNotLost) {
  FairSemaphore places(1);
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    // The wait ends on its deadline; the holder's give lands before the taker looks again.
    EdgeWaits edge(waits, nullptr, [&] { places.give(); });
    EXPECT_TRUE(places.take(edge, Clock::now()));
    EXPECT_EQ(freePlaces(places, waits), 0u);
    places.give();
  });
  run();
  EXPECT_EQ(freeNow(places), 1u);
}

TEST(UnwoundFairSemaphoreTest, ATakerWhoseLoopGoesAwayLeavesTheQueue) {
  FairSemaphore places(1);
  ASSERT_TRUE(places.take(blockingWaits(), soon()));
  bool suspended = false;
  {
    boost::asio::io_context loop;
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits waits(yield);
      suspended = true;
      EXPECT_FALSE(places.take(waits, soon()));  // never returns: its stack is unwound
      ADD_FAILURE() << "the taker resumed";
    });
    loop.poll();
    ASSERT_TRUE(suspended);
  }
  places.give();  // to nobody: the taker is gone
  EXPECT_TRUE(places.take(blockingWaits(), Clock::now()));
  EXPECT_FALSE(places.take(blockingWaits(), Clock::now()));
  places.give();
}

TEST(BlockingFairSemaphoreTest, ABlockedTakerGetsThePlaceGivenOnAnotherThread) {
  FairSemaphore places(1);
  ASSERT_TRUE(places.take(blockingWaits(), soon()));
  bool taken = false;
  // Queued or not yet when the give comes: either way it gets the place.
  std::thread taker([&] { taken = places.take(blockingWaits(), soon()); });
  places.give();
  taker.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(places.take(blockingWaits(), Clock::now()));
  places.give();
}

}  // namespace
}  // namespace flagvault::runtime
