#include "runtime/coroutine.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/scope_exit.hpp"
#include "runtime/ready.hpp"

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

// A wake-up raised on any thread posts to its waiter's loop, where the handler marks it seen
// and cancels the waiter's timer, so the waiter resumes there. The waiter trusts only that mark,
// made on its own thread. A raise before the wait begins is not lost: its handler runs once the
// waiter has suspended, or the waiter finds the mark and does not suspend at all.
//
// The wake-up owns nothing of its loop (the timer is the waiter's, on the waiter's stack, and
// the pending handler holds the wake-up alive), so its last reference may go on any thread.
class LoopWakeup final : public Wakeup, public std::enable_shared_from_this<LoopWakeup> {
 public:
  explicit LoopWakeup(const LoopExecutor& executor) : executor_(executor) {}

  void raise() override {
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(executor_, [self = shared_from_this()] {
      self->seen_ = true;
      if (self->timer_ != nullptr) self->timer_->cancel();
    });
  }
  bool raised() const override { return raised_.load(std::memory_order_acquire); }

  // Waits until the raise or `deadline`; true when the raise ended it. With a `client`, its
  // socket is watched for `what` meanwhile, and `moved` says whether that ended the wait.
  bool wait(const Yield& yield, Deadline deadline, ClientSocket* client = nullptr,
            ClientSocket::wait_type what = ClientSocket::wait_read, bool* moved = nullptr) {
    if (seen_) return true;
    asio::steady_timer timer(yield.get_executor(), deadline);
    timer_ = &timer;
    moved_ = false;
    const unsigned watch = ++watches_;
    if (client != nullptr) {
      // Holds the wake-up alive: it completes (cancelled, at the latest) after the wait.
      client->async_wait(what, [self = shared_from_this(), watch](const error_code& ec) {
        if (self->watches_ != watch) return;  // an earlier wait's watch
        self->watching_ = false;
        // Cancelled with the wait over: it ended otherwise. Cancelled while it goes on: the
        // connection is being cut, which the waiter must see now, not at its deadline.
        if (ec && self->timer_ == nullptr) return;
        self->moved_ = true;
        if (self->timer_ != nullptr) self->timer_->cancel();
      });
      watching_ = true;
    }
    ScopeExit forget([&] {  // also when the coroutine is unwound
      timer_ = nullptr;
      if (watching_) {
        watching_ = false;
        error_code ignored;
        client->cancel(ignored);  // nothing else waits on the socket while its request waits
      }
    });
    error_code ec;
    timer.async_wait(yield[ec]);
    if (moved != nullptr) *moved = moved_ && !seen_;
    return seen_;
  }

  const LoopExecutor& executor() const { return executor_; }

 private:
  const LoopExecutor executor_;
  std::atomic<bool> raised_{false};
  // On the loop's thread only, as is everything below.
  bool seen_ = false;
  asio::steady_timer* timer_ = nullptr;  // the waiter's, while it waits
  unsigned watches_ = 0;                 // the client watches begun, the current one's number
  bool watching_ = false;                // the current wait's watch has not completed
  bool moved_ = false;                   // the current wait's watch fired
};

// Only a wake-up of the waiter's loop can resume its coroutine: anything else is a caller's bug.
LoopWakeup& ownWakeup(Wakeup& wakeup, const LoopExecutor& executor) {
  auto* own = dynamic_cast<LoopWakeup*>(&wakeup);
  if (own == nullptr || own->executor() != executor) {
    throw std::invalid_argument("LoopWaits: a wake-up made by another Waits");
  }
  return *own;
}

}  // namespace

void spawnCoroutine(asio::io_context& loop, std::function<void(Yield)> body) {
  asio::spawn(loop.get_executor(), std::allocator_arg, PooledStack(),
              [body = std::move(body)](Yield yield) { body(std::move(yield)); }, asio::detached);
}

std::shared_ptr<Wakeup> LoopWaits::wakeup() {
  return std::make_shared<LoopWakeup>(yield_.get_executor());
}

bool LoopWaits::wait(Wakeup& wakeup, Deadline deadline) {
  return ownWakeup(wakeup, yield_.get_executor()).wait(yield_, deadline);
}

WaitEnd LoopWaits::watchedWait(Wakeup& wakeup, Deadline deadline) {
  LoopWakeup& waited = ownWakeup(wakeup, yield_.get_executor());
  for (;;) {
    if (client_ == nullptr || watch_ == Watch::kNothing) {
      return waited.wait(yield_, deadline) ? WaitEnd::kRaised : WaitEnd::kTimedOut;
    }
    bool moved = false;
    const bool reads = watch_ == Watch::kReads;
    if (waited.wait(yield_, deadline, client_,
                    reads ? ClientSocket::wait_read : ClientSocket::wait_error, &moved)) {
      return WaitEnd::kRaised;
    }
    if (!moved) return WaitEnd::kTimedOut;
    switch (socketClientState(client_->native_handle())) {
      case ClientState::kGone:
        return WaitEnd::kClientGone;
      case ClientState::kHalfClosed:
        watch_ = Watch::kErrors;  // a FIN stays readable: from now on, a reset only
        if (reads) return WaitEnd::kClientHalfClosed;
        break;
      case ClientState::kConnected:
        // Readable with bytes the request has not read yet; or urgent data set off the error
        // wait, which would fire again at once.
        watch_ = reads ? Watch::kErrors : Watch::kNothing;
        break;
    }
  }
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
