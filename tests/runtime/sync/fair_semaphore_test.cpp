#include "runtime/sync/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "gate.hpp"
#include "runtime/loops/coroutine.hpp"
#include "socket_pair.hpp"

namespace flagvault::runtime {
namespace {

using namespace std::chrono_literals;
using testkit::EdgeWaits;
using testkit::Gate;
using testkit::Pair;
using testkit::connectedPair;
using testkit::resetConnection;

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

 protected:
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

// A waiter whose client leaves while it waits leaves the queue then, not at its turn: its
// request is given up, and the place goes to the next waiter.
TEST_F(FairSemaphoreTest, AWaiterWhoseClientLeavesLeavesTheQueueAtOnce) {
  FairSemaphore places(1);
  const Pair pair = connectedPair();
  ClientSocket socket(loop_);
  socket.assign(boost::asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), pair.server);
  std::vector<std::string> events;
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    Gate left;
    spawnCoroutine(loop_, [&](Yield yield) {
      LoopWaits clientWaits(yield, &socket);
      clientWaits.startRequest(Clock::now());
      try {
        static_cast<void>(places.take(clientWaits, soon()));
        events.push_back("the leaving client took a place");
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
        EXPECT_TRUE(clientWaits.clientLeft());
        events.push_back("given up");
      }
      left.open();
    });
    spawn([&](LoopWaits& next) {
      ASSERT_TRUE(places.take(next, soon()));
      events.push_back("the next waiter took it");
      places.give();
    });
    letOthersRun(waits);  // both queue
    EXPECT_EQ(places.waiting(), 2u);
    resetConnection(pair.client);
    EXPECT_TRUE(left.wait(waits, soon()));
    EXPECT_EQ(places.waiting(), 1u);  // out of the queue while the place is still held
    places.give();
  });
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"given up", "the next waiter took it"}));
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

// The holder gives its place after the taker has queued, before its wait has suspended (or,
// with the deadline passed as it queues, before the wait has withdrawn it): it is taken.
TEST_F(FairSemaphoreTest, APlaceGivenOnceTheTakerHasQueuedIsTakenNotLost) {
  struct Case {
    const char* name;
    bool deadlinePassed;
  };
  for (const Case& c : {Case{"before the waiter suspends", false},
                        Case{"as the deadline passes", true}}) {
    SCOPED_TRACE(c.name);
    FairSemaphore places(1);
    spawn([&](LoopWaits& waits) {
      ASSERT_TRUE(places.take(waits, soon()));
      EdgeWaits edge(waits, [&] { places.give(); });
      EXPECT_TRUE(places.take(edge, c.deadlinePassed ? Clock::now() : soon()));
      EXPECT_EQ(freePlaces(places, waits), 0u);
      places.give();
    });
    run();
    EXPECT_EQ(freeNow(places), 1u);
  }
}

TEST_F(FairSemaphoreTest, AWaiterLeavesTheQueueAtItsDeadlineAndTheNextOneGetsThePlace) {
  FairSemaphore places(1);
  Gate gaveUp;
  bool second = false;
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(places.take(waits, soon()));
    EXPECT_TRUE(gaveUp.wait(waits, soon()));  // until the first waiter has left
    places.give();
  });
  spawn([&](LoopWaits& waits) {
    EXPECT_FALSE(places.take(waits, Clock::now()));  // first in the queue, gives up
    gaveUp.open();
  });
  spawn([&](LoopWaits& waits) {
    second = places.take(waits, soon());
    if (second) places.give();
  });
  run();
  EXPECT_TRUE(second);
  EXPECT_EQ(freeNow(places), 1u);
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
