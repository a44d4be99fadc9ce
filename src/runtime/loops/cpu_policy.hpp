#pragma once
// How the event loops and the compute workers (key derivations) share the cores. The loops come
// first: a loop's work for a request is a few microseconds and everything waits on it (reading
// requests, seeing who left, answering), while a derivation loses nothing by a short wait. Under
// an overload that a queue target bounds, throughput comes first instead, as every request
// served waits that long anyway. One signal drives it: whether the compute queue is overloaded,
// as the queue publishes it. Each call changes the calling thread only, and none is made under
// a lock: a change of policy is a system call, and the kernel may switch threads at it.

#include <chrono>

#include "common/waits.hpp"

namespace flagvault::runtime {

// On a compute worker's thread as it starts: behind the loops for a core (nice 10; a loop ready
// to run gets about nine tenths of a core both want). A loop starved by the workers reads each
// request late, and under overload every request then reaches the queue already given up by
// its client. Failing, it harms nothing but that.
void runBehindTheLoops();

// In a loop that spins a moment for work: tells the CPU so (a pause on x86, a yield on ARM).
void relaxCpu();

// What an overload changes on the threads. Inactive (a queue without a target), nothing.
class OverloadPolicy {
 public:
  explicit OverloadPolicy(bool active) : active_(active) {}

  // On a loop's thread, and cheap enough under a lock (no system call): whether
  // followOnLoop(overloaded) would change the thread's policy.
  bool changesLoop(bool overloaded) const;
  // On a loop's thread, outside any lock: overloaded, its wake-ups stop preempting the workers
  // on its core (preemptOnWake(false)), so it handles everything that came meanwhile in one go
  // and leaves the derivations more of the core; otherwise they preempt again.
  void followOnLoop(bool overloaded) const;

  // Whether a worker that offered its core last at `lastYield` should offer it again between
  // two steps at `now` (yieldCore): while overloaded, once a millisecond, so that a loop that
  // stopped preempting it waits at most that, not a whole scheduler tick.
  bool yieldDue(bool overloaded, Clock::time_point lastYield, Clock::time_point now) const;

  // The cadence of yieldDue.
  static constexpr std::chrono::milliseconds kYieldEvery{1};

 private:
  bool active_;
};

// Outside any lock: offers the calling thread's core to a thread that waits for it.
void yieldCore();

}  // namespace flagvault::runtime
