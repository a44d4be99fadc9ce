#pragma once
// Requests are served on a few polling threads, one per core, which also wait for the next
// readable connection and go from one ready connection to the next without sleeping. Code that
// is about to wait (for the disk, a lock, or a peer that is slow to read or send) or to compute
// for long (a key derivation) calls handOffPolling() first, so that another thread goes on
// polling meanwhile and the other connections are not held up behind it.

namespace flagvault::frame {

// Hands the calling thread's polling place to another thread if it holds one; otherwise (a
// thread outside the server's pool, or one that has handed its place over already) does
// nothing. The calling thread finishes its request and then takes a free place again.
void handOffPolling();

}  // namespace flagvault::frame
