// Sanitizer builds switch coroutine stacks with Boost.Context's ucontext variant, the one that
// tells the sanitizers about each switch. The library as packaged is built for the other variant
// and lacks this one function of it: the activation record running on the calling thread, which
// starts as the thread's own context.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

namespace {
struct ThreadRecord {
  fiber_activation_record* running = nullptr;
  fiber_activation_record* own = nullptr;  // the thread's context, made on first use
  ~ThreadRecord() { delete own; }
};
thread_local ThreadRecord thread;
}  // namespace

fiber_activation_record*& fiber_activation_record::current() noexcept {
  if (thread.running == nullptr) thread.running = thread.own = new fiber_activation_record();
  return thread.running;
}

}  // namespace boost::context::detail

#endif
