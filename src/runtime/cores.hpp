#pragma once
// How many cores this process may run on: the one count that sizes the event loops and the
// key derivation workers.

namespace flagvault::runtime {

// The CPUs of the process's affinity mask (what taskset or a cgroup's cpuset leaves it), at
// least one; the machine's count when the mask cannot be read.
unsigned usableCores();

}  // namespace flagvault::runtime
