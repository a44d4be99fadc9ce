#pragma once
// How many cores this process may run on: the one count that sizes the event loops and the
// key derivation workers; and the names those threads carry.

namespace flagvault::runtime {

// The CPUs of the process's affinity mask (what taskset or a cgroup's cpuset leaves it), at
// least one; the machine's count when the mask cannot be read.
unsigned usableCores();

// Names the calling thread (at most 15 characters) as `top -H`, `ps -L` and /proc show it, so
// that an operator (and the benchmarks) can tell the loops from the workers.
void nameThisThread(const char* name);

}  // namespace flagvault::runtime
