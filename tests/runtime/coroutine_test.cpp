#include "runtime/coroutine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace flagvault::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `body` as the one coroutine of a fresh loop, on the calling thread, to its end.
template <class Body>
void runCoroutine(Body body) {
  boost::asio::io_context loop;
  spawnCoroutine(loop, [&](Yield yield) {
    LoopWaits waits(yield);
    body(loop, waits);
  });
  loop.run();
}

TEST(LoopWaitsTest, AWakeupRaisedBeforeTheWaitIsNotLost) {
  runCoroutine([](boost::asio::io_context&, LoopWaits& waits) {
    auto wakeup = waits.wakeup();
    wakeup->raise();
    EXPECT_TRUE(waits.wait(*wakeup, kNoDeadline));
  });
}

TEST(LoopWaitsTest, AWakeupFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  runCoroutine([](boost::asio::io_context&, LoopWaits& waits) {
    const auto self = std::this_thread::get_id();
    auto wakeup = waits.wakeup();
    // Raised while the waiter has not begun to wait, or after: either way it returns.
    std::thread raiser([wakeup] { wakeup->raise(); });
    EXPECT_TRUE(waits.wait(*wakeup, kNoDeadline));
    EXPECT_EQ(std::this_thread::get_id(), self);
    raiser.join();
  });
}

TEST(LoopWaitsTest, AWaitEndsAtItsDeadlineWhileOthersRun) {
  int others = 0;
  boost::asio::io_context loop;
  spawnCoroutine(loop, [&](Yield yield) {
    LoopWaits waits(yield);
    auto wakeup = waits.wakeup();
    EXPECT_FALSE(waits.wait(*wakeup, Clock::now() + 20ms));
    EXPECT_EQ(others, 1);  // the loop went on with the other coroutine meanwhile
  });
  spawnCoroutine(loop, [&](Yield) { ++others; });
  loop.run();
}

TEST(LoopWaitsTest, ADescriptorWaitEndsOnInputOrDeadlineAndLeavesItOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  runCoroutine([&](boost::asio::io_context&, LoopWaits& waits) {
    EXPECT_FALSE(waits.waitFd(fds[0], FdEvent::kReadable, Clock::now() + 10ms));
    std::thread writer([&] { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
    EXPECT_TRUE(waits.waitFd(fds[0], FdEvent::kReadable, Clock::now() + 10s));
    writer.join();
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);  // still open: the wait never closes it
  });
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace flagvault::runtime
