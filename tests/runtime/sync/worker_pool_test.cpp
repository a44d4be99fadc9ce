#include "runtime/sync/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "runtime/loops/coroutine.hpp"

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

// A pool's one worker held by a job from another thread until release().
class Occupied {
 public:
  explicit Occupied(WorkerPool& workers)
      : thread_([this, &workers] {
          auto job = [this] {
            begun_.open();
            gate_.pass();
          };
          workers.run(blockingWaits(), job);
        }) {
    begun_.pass();
  }
  ~Occupied() { release(); }
  void release() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Gate begun_, gate_;
  std::thread thread_;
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
      workers.run(waits, job);
      ran = true;
      resumedOn = std::this_thread::get_id();
    });
    spawnCoroutine(loop, [&](Yield) { gate.open(); });
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(resumedOn, std::this_thread::get_id()) << "the request changed threads";
  EXPECT_NE(jobThread, std::this_thread::get_id()) << "the request ran its own job";
}

// With a deadline to start by: a job no worker takes by then leaves the queue unrun and the
// call says so; one taken in time is waited for to its end, however long it runs.
TEST(WorkerPoolTest, AJobNotStartedByItsDeadlineIsTakenBackUnrun) {
  WorkerPool workers(1);
  Occupied busy(workers);
  bool ran = false;
  auto late = [&] { ran = true; };
  EXPECT_FALSE(workers.runBy(blockingWaits(), late, Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(workers.queued(), 0u);
  busy.release();
  EXPECT_FALSE(ran);

  Gate started, release;
  bool ended = false;
  auto slow = [&] {
    started.open();
    release.pass();
    ended = true;
  };
  std::thread opener([&] {
    started.pass();
    release.open();
  });
  EXPECT_TRUE(workers.runBy(blockingWaits(), slow, Clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(ended);
  opener.join();
}

TEST(WorkerPoolTest, WhatAJobThrowsIsThrownToItsRequest) {
  WorkerPool workers(1);
  auto job = [] { throw std::bad_alloc(); };
  EXPECT_THROW(workers.run(blockingWaits(), job), std::bad_alloc);
  bool ran = false;
  auto next = [&] { ran = true; };
  workers.run(blockingWaits(), next);
  EXPECT_TRUE(ran) << "the worker is still there";
}

}  // namespace
}  // namespace flagvault::runtime
