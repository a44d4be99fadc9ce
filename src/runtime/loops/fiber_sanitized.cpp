// Sanitizer builds switch coroutine stacks with Boost.Context's ucontext variant, the one that
// tells the sanitizers about each switch. The library as packaged is built for the other variant
// and lacks this one function of it: the activation record running on the calling thread, which
// starts as the thread's own context. Below it, where the stop signals land in a
// ThreadSanitizer build.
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

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "runtime/loops/coroutine.hpp"

namespace flagvault::runtime {

void keepStopSignalsOffCoroutines() {
#if defined(BOOST_USE_TSAN)
  // The catcher starts with the signals open and sleeps (a call the sanitizer treats as
  // blocking, so it hands a signal on at once); every thread started after it inherits them
  // blocked from this one.
  std::thread([] {
    for (;;) ::sleep(3600);
  }).detach();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif
}

}  // namespace flagvault::runtime
