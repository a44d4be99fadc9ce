#pragma once
// Requests are served on a few polling threads, one per core, which also wait for the next
// readable connection and go from one ready connection to the next without sleeping. Code that
// is about to wait for a peer (which may never come) calls handOffPolling() first; code about
// to compute for long or to wait a bounded time (a key derivation, a ledger statement) calls
// handOffPollingIfAlone(). Either way another thread goes on polling meanwhile, so the other
// connections are not held up behind this one.

namespace flagvault::frame {

// Hands the calling thread's polling place to another thread if it holds one; otherwise (a
// thread outside the server's pool, or one that has handed its place over already) does
// nothing. The calling thread finishes its request and then takes a free place again.
void handOffPolling();

// The same, unless another polling thread is waiting for input and the calling one holds no
// ready connections: the calling thread then keeps its place, which saves waking another
// thread, and the waiting one takes whatever comes next (handing over in turn if it too must
// compute or wait).
void handOffPollingIfAlone();

}  // namespace flagvault::frame
