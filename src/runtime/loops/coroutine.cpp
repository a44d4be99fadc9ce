#include "runtime/loops/coroutine.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/loops/ready.hpp"

namespace flagvault::runtime {
namespace {

namespace asio = boost::asio;
namespace ctx = boost::context;
using boost::system::error_code;

// Request code needs little stack (nothing recurses on input; the JSON reader keeps its
// buffers on the heap), but the ledger and a panic's stack trace go a few frames deep. Pages
// are mapped on first touch, so a stack costs what it has used; the guard page below turns an
// overflow into a crash instead of a silent overwrite.
constexpr std::size_t kStackBytes = 256 * 1024;
// Stacks kept for reuse: enough for the requests that start and end at once on a few loops.
constexpr std::size_t kPooledStacks = 64;

class StackPool {
 public:
  ctx::stack_context take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ctx::stack_context stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kStackBytes + page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, size);
      throw std::bad_alloc();
    }
    ctx::stack_context stack;
    stack.size = size;
    stack.sp = static_cast<char*>(base) + size;  // stacks grow down
    return stack;
  }

  void give(ctx::stack_context stack) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kPooledStacks) {
        try {
          free_.push_back(stack);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    ::munmap(static_cast<char*>(stack.sp) - stack.size, stack.size);
  }

 private:
  std::mutex mutex_;
  std::vector<ctx::stack_context> free_;
};

StackPool& pool() {
  static auto* stacks = new StackPool();  // lives as long as the process
  return *stacks;
}

// The allocator Boost.Context asks for a coroutine's stack and gives it back to.
struct PooledStack {
  ctx::stack_context allocate() { return pool().take(); }
  void deallocate(ctx::stack_context& stack) noexcept { pool().give(stack); }
};

}  // namespace

void spawnCoroutine(asio::io_context& loop, std::function<void(Yield)> body) {
  asio::spawn(loop.get_executor(), std::allocator_arg, PooledStack(),
              [body = std::move(body)](Yield yield) { body(std::move(yield)); }, asio::detached);
}

// One wait's state, shared with the timer's and the watch's handlers, which may run after
// the wait is over. Only the loop's thread touches it.
struct LoopWaits::Wait {
  explicit Wait(const LoopExecutor& executor) : timer(executor) {}

  // Withdraws the operation, once, for `why`.
  void cancel(WaitEnd why, asio::cancellation_type type) {
    if (!active || cancelled != WaitEnd::kDone) return;
    cancelled = why;
    signal.emit(type);
  }

  asio::cancellation_signal signal;
  asio::steady_timer timer;
  WaitEnd cancelled = WaitEnd::kDone;  // what the wait cancelled the operation for, if it did
  bool active = true;                  // the coroutine is still inside await()
  bool watching = false;               // a watch of the client is pending
};

WaitEnd LoopWaits::await(StartWait start, Deadline deadline) {
  auto wait = std::make_shared<Wait>(yield_.get_executor());
  error_code ec;
  std::exception_ptr failed;
  // Never run inside the call that completes it: a queue completes under its lock, and a
  // grant from this very loop must not resume the waiter in the middle of the granter.
  auto token = asio::bind_cancellation_slot(
      wait->signal.slot(),
      asio::bind_executor(asio::require(yield_.get_executor(), asio::execution::blocking.never),
                          yield_[ec]));
  asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        // This runs on the loop once the coroutine has switched away: nothing may escape it.
        // What fails ends the wait, and is thrown in the coroutine when it resumes.
        std::optional<WaitHandler> waiting;
        try {
          waiting.emplace(std::move(handler));  // on failure `handler` is still whole
          const bool watch = start(*waiting);
          if (deadline != kNoDeadline) {
            wait->timer.expires_at(deadline);
            wait->timer.async_wait([wait](const error_code& e) {
              if (!e) wait->cancel(WaitEnd::kTimedOut, asio::cancellation_type::total);
            });
          }
          if (watch) watchClient(wait);
        } catch (...) {
          failed = std::current_exception();
          // Not handed to the queue: the wait ends here. If even this post fails, nothing can
          // resume the coroutine, and the loop's thread ends with the error.
          if (!waiting) {
            asio::post(asio::append(std::move(handler), asio::error::no_memory));
          } else if (*waiting) {
            auto orphan = std::make_shared<WaitHandler>(std::move(*waiting));
            asio::post(yield_.get_executor(),
                       [orphan] { std::move(*orphan)(asio::error::no_memory); });
          } else {
            // Queued without its deadline or its watch: taken back out (or done already).
            wait->cancel(WaitEnd::kTimedOut, asio::cancellation_type::total);
          }
        }
      },
      token);
  wait->active = false;
  wait->timer.cancel();
  if (wait->watching) {
    error_code ignored;
    client_->cancel(ignored);  // nothing else waits on the socket while its request waits
  }
  if (failed) std::rethrow_exception(failed);
  if (!ec) return WaitEnd::kDone;
  return wait->cancelled == WaitEnd::kDone ? WaitEnd::kTimedOut : wait->cancelled;
}

void LoopWaits::watchClient(const std::shared_ptr<Wait>& wait) {
  if (client_ == nullptr || watch_ == Watch::kNothing) return;
  const bool reads = watch_ == Watch::kReads;
  wait->watching = true;
  // `this` is alive whenever the wait is: the coroutine is inside await() then.
  client_->async_wait(reads ? ClientSocket::wait_read : ClientSocket::wait_error,
                      [this, wait, reads](const error_code& ec) {
                        wait->watching = false;
                        // Cancelled with the wait over: it ended otherwise. Cancelled while it
                        // goes on: the connection is being cut, which shows below.
                        if (!wait->active) return;
                        (void)ec;
                        switch (socketClientState(client_->native_handle())) {
                          case ClientState::kGone:
                            wait->cancel(WaitEnd::kClientLeft, asio::cancellation_type::terminal);
                            return;
                          case ClientState::kHalfClosed:
                            watch_ = Watch::kErrors;  // a FIN stays readable: a reset only
                            if (reads) {
                              wait->cancel(WaitEnd::kClientLeft,
                                           asio::cancellation_type::terminal);
                              return;
                            }
                            break;
                          case ClientState::kConnected:
                            // Readable with bytes the request has not read yet; or urgent
                            // data set off the error wait, which would fire again at once.
                            watch_ = reads ? Watch::kErrors : Watch::kNothing;
                            break;
                        }
                        watchClient(wait);
                      });
}

void LoopWaits::pause(Deadline until) {
  asio::steady_timer timer(yield_.get_executor(), until);
  error_code ec;
  timer.async_wait(yield_[ec]);
}

bool LoopWaits::waitFd(int fd, FdEvent event, Deadline deadline) {
  // The descriptor is watched by this loop only while the coroutine waits on it: the thing
  // behind it (a database connection) may serve a request on another loop next.
  asio::posix::stream_descriptor descriptor(yield_.get_executor());
  error_code ec;
  descriptor.assign(fd, ec);
  if (ec) return true;  // let the caller's own call report what is wrong
  const bool ready = awaitReady(descriptor,
                                event == FdEvent::kReadable
                                    ? asio::posix::stream_descriptor::wait_read
                                    : asio::posix::stream_descriptor::wait_write,
                                deadline, yield_);
  (void)descriptor.release();  // never closes the caller's descriptor
  return ready;
}

Clock::time_point LoopWaits::arrived() const {
  if (client_ == nullptr) return arrived_;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(client_->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return arrived_;  // not TCP (a Unix socket handed over), or an older kernel
  }
  const Clock::time_point received =
      Clock::now() - std::chrono::milliseconds(info.tcpi_last_data_recv);
  return std::min(arrived_, received);
}

ClientState LoopWaits::client() const {
  return client_ == nullptr ? ClientState::kConnected
                            : socketClientState(client_->native_handle());
}

ClientState socketClientState(int fd) {
  // POLLRDHUP: the peer's FIN, even with bytes of a body still unread before it. A reset sets
  // POLLERR and POLLHUP; POLLHUP alone is a socket shut both ways (the peer's FIN and our own
  // shutdown, as when a stop cuts the connection).
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) <= 0) return ClientState::kConnected;
  if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return ClientState::kGone;
  if ((watched.revents & POLLRDHUP) != 0) return ClientState::kHalfClosed;
  return ClientState::kConnected;
}

}  // namespace flagvault::runtime
