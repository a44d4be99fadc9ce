#pragma once
// Requests are served on a few polling threads, one per core, which also wait for the next
// readable connection and go from one ready connection to the next without sleeping. A request
// that waits for its client gives its thread back (task.hpp), but some work holds the thread:
// code about to compute for long or to block for a bounded time (a key derivation, a ledger
// statement) says so first, and another thread goes on polling meanwhile, so the other
// connections are not held up behind this one. This is all the vault knows of the server.

namespace flagvault::frame {

// Hands the calling thread's polling place, with the ready connections it has not served yet,
// to another thread, unless another polling thread is waiting for input and the calling one
// holds no ready connections: the calling thread then keeps its place, which saves waking
// another thread, and the waiting one takes whatever comes next. Does nothing on a thread
// outside the server's pool or one that has handed its place over already. The calling thread
// finishes its request and then takes a free place again.
void handOffPollingIfAlone();

}  // namespace flagvault::frame
