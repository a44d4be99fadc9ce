#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "runtime/coroutine.hpp"

namespace flagvault::runtime {
namespace {


// A door a job waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs the coroutines spawned by `spawn` on a fresh loop, on the calling thread, to their end.
void runLoop(const std::function<void(boost::asio::io_context&)>& spawn) {
  boost::asio::io_context loop;
  spawn(loop);
  loop.run();
}

// The job runs on a worker while its coroutine is suspended: another coroutine of the same
// loop thread opens the gate the job waits at.
TEST(WorkerPoolTest, AJobRunsOnAWorkerWhileItsRequestIsSuspended) {
  WorkerPool workers(2);
  Gate gate;
  std::thread::id jobThread, resumedOn;
  bool ran = false;
  runLoop([&](boost::asio::io_context& loop) {
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits waits(yield);
      auto job = [&] {
        jobThread = std::this_thread::get_id();
        gate.pass();
      };
      ran = workers.run(waits, kNoDeadline, job);
      resumedOn = std::this_thread::get_id();
    });
    spawnCoroutine(loop, [&](Yield) { gate.open(); });
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(resumedOn, std::this_thread::get_id()) << "the request changed threads";
  EXPECT_NE(jobThread, std::this_thread::get_id()) << "the request ran its own job";
}

// Every worker is busy past the deadline: the job is taken back and never runs, and the
// workers go on with the next one.
TEST(WorkerPoolTest, AJobNotTakenByItsDeadlineNeverRuns) {
  WorkerPool workers(1);
  Gate begun, gate;
  bool late = false, after = false;
  std::thread busy([&] {
    auto job = [&] {
      begun.open();
      gate.pass();
    };
    EXPECT_TRUE(workers.run(blockingWaits(), kNoDeadline, job));
  });
  begun.pass();
  runLoop([&](boost::asio::io_context& loop) {
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits waits(yield);
      auto job = [&] { late = true; };
      EXPECT_FALSE(workers.run(waits, Clock::now() + std::chrono::milliseconds(1), job));
      EXPECT_EQ(workers.queued(), 0u);
      gate.open();
      auto next = [&] { after = true; };
      EXPECT_TRUE(workers.run(waits, kNoDeadline, next));
    });
  });
  busy.join();
  EXPECT_FALSE(late);
  EXPECT_TRUE(after);
}

// A waits of a coroutine that, before its first wait, lets the test see the job begin, and
// opens a gate once the deadline has ended that wait.
class StagedWaits final : public Waits {
 public:
  StagedWaits(LoopWaits& loop, Gate& begun, Gate& release)
      : loop_(loop), begun_(begun), release_(release) {}
  std::shared_ptr<Wakeup> wakeup() override { return loop_.wakeup(); }
  bool wait(Wakeup& wakeup, Deadline deadline) override {
    if (first_) begun_.pass();
    const bool raised = loop_.wait(wakeup, deadline);
    if (!raised && std::exchange(first_, false)) release_.open();
    return raised;
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return loop_.waitFd(fd, event, deadline);
  }

 private:
  LoopWaits& loop_;
  Gate& begun_;
  Gate& release_;
  bool first_ = true;
};

// The deadline passes while a worker runs the job: the request waits for its end, so the job
// never outlives what it points to.
TEST(WorkerPoolTest, AJobTakenBeforeItsDeadlineIsWaitedFor) {
  WorkerPool workers(1);
  Gate begun, release;
  bool ended = false;
  bool ran = false;
  runLoop([&](boost::asio::io_context& loop) {
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits loopWaits(yield);
      StagedWaits waits(loopWaits, begun, release);
      auto job = [&] {
        begun.open();
        release.pass();
        ended = true;
      };
      ran = workers.run(waits, Clock::now(), job);
    });
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ended);
}

// A loop destroyed while a request waits unwinds the request's stack: its queued job leaves
// the queue first, and never runs.
TEST(WorkerPoolTest, ARequestUnwoundWhileItsJobWaitsTakesItBack) {
  WorkerPool workers(1);
  Gate begun, gate;
  std::thread busy([&] {
    auto job = [&] {
      begun.open();
      gate.pass();
    };
    EXPECT_TRUE(workers.run(blockingWaits(), kNoDeadline, job));
  });
  begun.pass();
  bool ran = false, returned = false;
  {
    boost::asio::io_context loop;
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits waits(yield);
      auto job = [&] { ran = true; };
      workers.run(waits, kNoDeadline, job);
      returned = true;
    });
    loop.poll();
    ASSERT_EQ(workers.queued(), 1u);
  }
  EXPECT_EQ(workers.queued(), 0u);
  gate.open();
  busy.join();
  EXPECT_FALSE(returned);
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, WhatAJobThrowsIsThrownToItsRequest) {
  WorkerPool workers(1);
  auto job = [] { throw std::bad_alloc(); };
  EXPECT_THROW(workers.run(blockingWaits(), kNoDeadline, job), std::bad_alloc);
  bool ran = false;
  auto next = [&] { ran = true; };
  EXPECT_TRUE(workers.run(blockingWaits(), kNoDeadline, next)) << "the worker is still there";
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace flagvault::runtime
