#include "runtime/loops/cpu_policy.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/loops/event_loops.hpp"

namespace flagvault::runtime {

namespace {
constexpr int kWorkerNice = 10;
// What followOnLoop last asked of the calling thread: whether its wake-ups preempt. A change
// that fails (where the policy cannot be set at all) is not tried again until the next one.
thread_local bool loopPreempts = true;
}  // namespace

void runBehindTheLoops() {
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice));
}

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

bool OverloadPolicy::changesLoop(bool overloaded) const {
  return loopPreempts != !(active_ && overloaded);
}

void OverloadPolicy::followOnLoop(bool overloaded) const {
  loopPreempts = !(active_ && overloaded);
  preemptOnWake(loopPreempts);
}

bool OverloadPolicy::yieldDue(bool overloaded, Clock::time_point lastYield,
                              Clock::time_point now) const {
  return active_ && overloaded && now - lastYield >= kYieldEvery;
}

void yieldCore() { ::sched_yield(); }

}  // namespace flagvault::runtime
