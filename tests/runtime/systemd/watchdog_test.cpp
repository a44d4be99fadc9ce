// The watchdog as systemd sees it: datagrams on NOTIFY_SOCKET. The test owns the loops and
// blocks one of them with a handler of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "runtime/loops/event_loops.hpp"
#include "runtime/loops/liveness.hpp"
#include "runtime/systemd/systemd.hpp"

namespace flagvault::runtime {
namespace {

using namespace std::chrono_literals;

// A notify socket, as systemd binds one for the service, named in NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = "/tmp/flagvault-notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // The next datagram within `within`, or "" when none comes.
  std::string next(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return "";
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Watchdog, PingsOnlyWhileEveryLoopTurns) {
  NotifySocket notify;
  EventLoops loops(2);
  boost::asio::io_context own;
  constexpr auto kPeriod = 100ms;
  LoopLiveness liveness(own, loops, kPeriod / 4);
  Watchdog watchdog(own, kPeriod, [&](Clock::time_point now) { return liveness.late(now); });
  boost::asio::post(own, [&] {
    liveness.start();
    watchdog.start();
  });
  std::thread thread([&] { own.run(); });

  EXPECT_EQ(notify.next(5s), "WATCHDOG=1");

  // A handler that does not return: that loop stops turning.
  std::promise<void> release;
  boost::asio::post(loops.at(1), [done = release.get_future().share()] { done.wait(); });
  // Pings already decided may still arrive; then they stop for good: a silence of several
  // periods comes, where a working watchdog would have pinged every half period.
  bool silent = false;
  for (auto until = Clock::now() + 10s; !silent && Clock::now() < until;) {
    silent = notify.next(5 * kPeriod).empty();
  }
  EXPECT_TRUE(silent);

  release.set_value();
  EXPECT_EQ(notify.next(5s), "WATCHDOG=1");

  boost::asio::post(own, [&] {
    watchdog.stop();
    liveness.stop();
  });
  thread.join();
}

TEST(Watchdog, PeriodComesFromSystemdVariables) {
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(watchdogPeriod(), Clock::duration{0});
  ::setenv("WATCHDOG_USEC", "2500000", 1);
  EXPECT_EQ(watchdogPeriod(), Clock::duration{2500ms});
  ::setenv("WATCHDOG_PID", "1", 1);  // another process's
  EXPECT_EQ(watchdogPeriod(), Clock::duration{0});
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
}  // namespace flagvault::runtime
