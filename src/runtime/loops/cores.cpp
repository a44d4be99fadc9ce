/*
 * Counts usable CPUs from the calling thread's own affinity mask, and names threads through
 * pthreads.
 */
#include "runtime/loops/cores.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace flagvault::runtime {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // hardware_concurrency() may return 0 when the count is unknown; max turns that into 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void nameThisThread(const char* name) {
  static_cast<void>(::pthread_setname_np(::pthread_self(), name));  // a name too long is left
}

}  // namespace flagvault::runtime
