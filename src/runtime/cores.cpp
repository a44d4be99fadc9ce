/*
 * Counts the CPUs this process may be scheduled on.
 */
#include "runtime/cores.hpp"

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
  // hardware_concurrency() returns 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace flagvault::runtime
