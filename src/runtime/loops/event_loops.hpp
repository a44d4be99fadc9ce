#pragma once
// The event loops that run every connection: one io_context per core (runtime/loops/cores.hpp), each
// run by one thread of its own, made by main(). A connection, and every coroutine of its
// requests, lives on one loop, so it never changes threads and a loop's queue is touched by one
// thread only (one shared io_context run by several threads would move a coroutine between
// them).

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace flagvault::runtime {

class EventLoops {
 public:
  // Starts `count` (at least one) loops, each on a thread of its own. Throws std::system_error
  // when a thread cannot be started.
  explicit EventLoops(std::size_t count);
  // Stops the loops and joins their threads.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop for the next connection, round-robin. Thread-safe.
  boost::asio::io_context& next();
  // Loop `i`, from 0 to size() - 1.
  boost::asio::io_context& at(std::size_t i);
  std::size_t size() const { return loops_.size(); }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// Whether the calling loop's wake-ups preempt the thread that runs on its core (true, as every
// thread starts) or wait for that thread's time slice to end (false). Under overload the loop is
// woken for nearly every packet, and a core switching to its loop and back each time (dearer
// than the loop's work for a request on a virtual machine) leaves less of itself for the
// derivations; waiting, the loop handles everything that came meanwhile in one go. Off a loop's
// thread, or unchanged, it does nothing; it never fails (failing, the policy stays as it was).
void preemptOnWake(bool preempt);

}  // namespace flagvault::runtime
