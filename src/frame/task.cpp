#include "frame/task.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace flagvault::frame {
namespace {

namespace ctx = boost::context;

// Request code needs little stack (nothing recurses on input; the JSON reader keeps its
// buffers on the heap), but the ledger and a panic's stack trace go a few frames deep. The
// pages are mapped on first touch, so a stack costs what it has used; a guard page below
// turns an overflow into a crash instead of a silent overwrite.
constexpr std::size_t kStackBytes = 256 * 1024;
// Stacks kept for reuse: enough for the requests that run at once on a few threads.
constexpr std::size_t kPooledStacks = 32;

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
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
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

  void give(ctx::stack_context stack) {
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

// The allocator Boost.Context asks for a task's stack and gives it back to.
struct PooledStack {
  ctx::stack_context allocate() { return pool().take(); }
  void deallocate(ctx::stack_context& stack) noexcept { pool().give(stack); }
};

}  // namespace

struct Task::State {
  ctx::fiber fiber;   // the task while it is not running
  ctx::fiber caller;  // inside the task: whoever resumed it
  Watch watch;
};

namespace {
// The task running on this thread, if any.
thread_local Task::State* current = nullptr;
}  // namespace

Task::Task(std::function<void()> body, Watch watch) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->watch = std::move(watch);
  state->fiber = ctx::fiber(std::allocator_arg, PooledStack(),
                            [state, body = std::move(body)](ctx::fiber&& caller) mutable {
                              state->caller = std::move(caller);
                              body();
                              return std::move(state->caller);
                            });
}

Task::~Task() = default;

bool Task::resume() {
  State* previous = current;
  current = state_.get();
  state_->fiber = std::move(state_->fiber).resume();
  current = previous;
  return !state_->fiber;  // a fiber that has returned is empty
}

namespace {

// Leaves the running task for its caller; returns when the task is resumed, perhaps on another
// thread. Kept out of line so that nothing per thread is read across the switch.
[[gnu::noinline]] void suspend(Task::State* state) {
  state->caller = std::move(state->caller).resume();
}

[[gnu::noinline]] Task::State* runningTask() { return current; }

short pollEvents(SocketEvent event) {
  return static_cast<short>(event == SocketEvent::kReadable ? POLLIN : POLLOUT);
}

// A timer descriptor that becomes readable at `deadline`, or -1.
int timerAt(std::chrono::steady_clock::time_point deadline) {
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::nanoseconds(1);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
  if (::timerfd_settime(timer, 0, &when, nullptr) != 0) {
    ::close(timer);
    return -1;
  }
  return timer;
}

}  // namespace

void awaitSocket(int fd, SocketEvent event) {
  if (Task::State* state = runningTask()) {
    suspend(state);
    return;
  }
  pollfd p{fd, pollEvents(event), 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool awaitSocketUntil(int fd, SocketEvent event, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (Clock::now() >= deadline) return false;
  if (Task::State* state = runningTask()) {
    int timer = timerAt(deadline);
    if (timer < 0 || !state->watch || !state->watch(timer)) {
      if (timer >= 0) ::close(timer);
      return false;
    }
    suspend(state);
    ::close(timer);  // which also takes it out of the poller's set
    return Clock::now() < deadline;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, pollEvents(event), 0};
  (void)::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
  return Clock::now() < deadline;
}

}  // namespace flagvault::frame
