/*
 * Checks how threads make way for the event loops: a worker raises its own nice value, and under
 * overload a loop's thread changes its scheduling policy while a worker is told when a yield is
 * due. The first two are read back from the kernel on the thread concerned, so the loop checks go
 * through onLoop(). The yield rule is tested as plain arithmetic on given times.
 */
#include "runtime/loops/cpu_policy.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/loops/event_loops.hpp"

namespace flagvault::runtime {
namespace {

using std::chrono::microseconds;

int niceOfThisThread() {
  errno = 0;
  // Linux keeps a nice value per thread, and a thread id here selects just the calling one; a
  // process id would read the main thread.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(CpuPolicyTest, AWorkerRunsBehindTheLoopsAndOnlyItself) {
  // A new thread inherits its creator's nice value, so this is also where the worker starts: from
  // 0 it ends at 10, from 15 it stays at 15.
  const int before = niceOfThisThread();
  int worker = 0;
  std::thread([&] {
    runBehindTheLoops();
    worker = niceOfThisThread();
  }).join();
  // An unprivileged process cannot lower a nice value that is higher already.
  EXPECT_EQ(worker, std::max(before, 10));
  EXPECT_EQ(niceOfThisThread(), before);
}

// Runs `f` on the loop's thread and returns what it returns.
template <class F>
auto onLoop(boost::asio::io_context& loop, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  // The handler refers to the task on this stack, so the caller must block in get() below; called
  // on the loop's own thread, it would wait forever.
  boost::asio::post(loop, [&task] { task(); });
  return result.get();
}

// What a loop's thread does with the overload signal, one signal after another on one loop:
// whether the policy says it would change, and the thread's scheduling policy afterwards.
TEST(CpuPolicyTest, ALoopStopsPreemptingOnlyUnderAnActiveOverload) {
  struct Signal {
    bool overloaded;
    bool changes;
    int policy;
  };
  const struct {
    const char* name;
    bool active;
    std::vector<Signal> signals;
  } cases[] = {
      {"active",
       true,
       {{false, false, SCHED_OTHER},
        {true, true, SCHED_BATCH},
        {true, false, SCHED_BATCH},
        {false, true, SCHED_OTHER},
        {true, true, SCHED_BATCH},
        {false, true, SCHED_OTHER}}},
      {"inactive", false, {{true, false, SCHED_OTHER}, {false, false, SCHED_OTHER}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OverloadPolicy policy(c.active);
    EventLoops loops(1);
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      const Signal& s = c.signals[i];
      SCOPED_TRACE(testing::Message() << "signal " << i);
      // Asked before followOnLoop(), which makes the change: the second overloaded signal in a row
      // finds SCHED_BATCH already set and expects false.
      EXPECT_EQ(onLoop(loops.at(0), [&] { return policy.changesLoop(s.overloaded); }), s.changes);
      const int after = onLoop(loops.at(0), [&] {
        policy.followOnLoop(s.overloaded);
        return ::sched_getscheduler(0);
      });
      EXPECT_EQ(after, s.policy);
    }
  }
  // Off a loop's thread nothing changes.
  OverloadPolicy(true).followOnLoop(true);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

TEST(CpuPolicyTest, AWorkerYieldsOnceAMillisecondUnderAnActiveOverload) {
  const struct {
    bool active;
    bool overloaded;
    microseconds sinceLast;
    bool due;
  } cases[] = {
      {true, true, microseconds(999), false}, {true, true, microseconds(1000), true},
      {true, true, microseconds(50000), true}, {true, false, microseconds(50000), false},
      {false, true, microseconds(50000), false},
  };
  // A fixed instant makes the limit exact without sleeping: 999 us is not due, 1000 us is.
  const Clock::time_point last = Clock::time_point(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << ", overloaded " << c.overloaded
                                    << ", " << c.sinceLast.count() << " us");
    EXPECT_EQ(OverloadPolicy(c.active).yieldDue(c.overloaded, last, last + c.sinceLast), c.due);
  }
}

}  // namespace
}  // namespace flagvault::runtime
