#include "runtime/loops/event_loops.hpp"

#include "runtime/loops/cores.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "common/console.hpp"

namespace flagvault::runtime {

namespace {

thread_local bool onLoop = false;
thread_local bool preempting = true;

}  // namespace

void preemptOnWake(bool preempt) {
  if (!onLoop || preempt == preempting) return;
  // SCHED_BATCH: the same share of the core as before, but a wake-up does not preempt.
  const sched_param param{};
  if (::pthread_setschedparam(::pthread_self(), preempt ? SCHED_OTHER : SCHED_BATCH, &param) == 0) {
    preempting = preempt;
  }
}

struct EventLoops::Loop {
  // One thread runs it and touches its I/O objects, so the reactor needs no locks of its own;
  // the queue keeps its lock: workers post wake-ups to it.
  boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::thread thread;
};

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    boost::asio::io_context& context = loop->context;
    loop->thread = std::thread([&context] {
      nameThisThread("fv-loop");
      onLoop = true;
      // Handlers catch what they can answer; anything else escaping one must not end the loop.
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          logError(std::string("event loop: a handler failed: ") + e.what());
        } catch (...) {
          logError("event loop: a handler failed");
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
    loop->thread.join();
  }
}

boost::asio::io_context& EventLoops::at(std::size_t i) { return loops_[i]->context; }

boost::asio::io_context& EventLoops::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

}  // namespace flagvault::runtime
