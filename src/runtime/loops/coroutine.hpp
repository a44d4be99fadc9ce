#pragma once
// Requests run as stackful coroutines (boost::asio::spawn on Boost.Context) on the event loop
// that owns their connection. A coroutine stays on that loop's one thread for its whole life,
// so thread-locals and errno stay valid across every wait, and the code it runs stays plain
// sequential code: a handler, the ledger or the key derivation waits by suspending it
// (LoopWaits) and a stack trace still names every frame.

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <functional>
#include <memory>

#include "common/waits.hpp"

namespace flagvault::runtime {

using LoopExecutor = boost::asio::io_context::executor_type;
using Yield = boost::asio::basic_yield_context<LoopExecutor>;
using ClientSocket = boost::asio::generic::stream_protocol::socket;

// Starts `body` as a coroutine on `loop`, on a stack from a pool (256 KiB reserved, touched
// pages only, a guard page below). Whatever escapes `body` is dropped: the body catches what
// it can answer. Throws std::bad_alloc when no stack can be had.
void spawnCoroutine(boost::asio::io_context& loop, std::function<void(Yield)> body);

// The waits of one coroutine: every wait suspends it until its handler, its descriptor or a
// timer of its own loop resumes it. Use them only from inside that coroutine, except client().
class LoopWaits final : public Waits {
 public:
  // `client`: the socket of the client the coroutine serves, if any, on the same loop, which
  // client() looks at and await() watches; it must stay open as long as these waits.
  explicit LoopWaits(Yield yield, ClientSocket* client = nullptr)
      : yield_(std::move(yield)), client_(client) {}

  // A new request begins on the connection, which arrived at `arrived`.
  void startRequest(Clock::time_point arrived) {
    arrived_ = arrived;
    watch_ = Watch::kReads;
    resetClientLeft();
  }

  // While a wait whose start asks for it lasts, one readiness wait on the client's socket: for
  // reading until the socket has been seen readable in this request (a FIN, or bytes the
  // request has not read yet, which would keep it readable), then for errors only (a reset).
  // A reset, or the first FIN of a request, cancels the operation: the client has left.
  WaitEnd await(StartWait start, Deadline deadline) override;
  bool waitFd(int fd, FdEvent event, Deadline deadline) override;
  void pause(Deadline until) override;
  ClientState client() const override;
  // The earlier of what the connection saw (startRequest) and what the kernel saw: the age of
  // the last bytes that reached the socket (TCP_INFO), which counts the time a request waited
  // unread, in the listen queue or behind a busy loop. One system call.
  Clock::time_point arrived() const override;

  const Yield& yield() const { return yield_; }

 private:
  struct Wait;
  // What await() watches on the client's socket in the current request: reads until it has
  // been seen readable, then errors; nothing once an error wait has fired without a reset
  // (urgent data, which would fire it again at once).
  enum class Watch { kReads, kErrors, kNothing };

  void watchClient(const std::shared_ptr<Wait>& wait);

  Yield yield_;
  ClientSocket* client_;
  Clock::time_point arrived_ = Clock::now();
  Watch watch_ = Watch::kReads;
};

// In a ThreadSanitizer build, steers SIGTERM and SIGINT to a thread of their own that runs no
// coroutine; elsewhere it does nothing. Call it first in main(), before any thread starts.
// ThreadSanitizer defers a signal that arrives while a thread runs code of its own, keeping it
// with the coroutine that was running then; a coroutine that ends before that thread next
// enters the runtime takes the signal with it (an orderly stop's second signal went missing).
void keepStopSignalsOffCoroutines();

// What a connected socket shows of its peer, without reading: reset or shut down (kGone), or
// finished sending (kHalfClosed), or neither. Any thread; one poll() with no wait.
ClientState socketClientState(int fd);

}  // namespace flagvault::runtime
