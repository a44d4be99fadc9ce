#pragma once
// What systemd tells the service, and what the service tells it back (sd_listen_fds(3),
// sd_notify(3), sd_watchdog_enabled(3)). Each does nothing when systemd's variables are unset,
// so a process started by hand behaves as it always has.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/waits.hpp"

namespace flagvault::runtime {

// A listening socket systemd handed over (socket activation), with the name its socket unit
// gave it (FileDescriptorName=; the unit's own name by default).
struct HandedSocket {
  int fd;
  std::string name;
};

// The sockets handed to this process (LISTEN_PID is its pid), each marked close-on-exec; none
// when the variables are unset or name another process. The variables are unset afterwards,
// so nothing this process starts takes the sockets for its own.
std::vector<HandedSocket> handedSockets();

// Sends `state` ("READY=1", "STOPPING=1", ...) to NOTIFY_SOCKET, if it is set. A failure to
// send is logged once and otherwise ignored: the service serves either way.
void notifySystemd(std::string_view state);

// The period systemd expects a watchdog ping within (WATCHDOG_USEC, for this process); zero
// when none is asked for.
Clock::duration watchdogPeriod();

// Sends WATCHDOG=1 every half period, each time only when `late` says that every thread the
// service depends on has turned within the period; a stuck thread silences it and systemd
// restarts the service. Runs on `own`, whose thread is not one of those it watches.
class Watchdog {
 public:
  // `late(now)`: how long the slowest watched thread has kept a turn waiting.
  Watchdog(boost::asio::io_context& own, Clock::duration period,
           std::function<Clock::duration(Clock::time_point)> late);
  void start();
  void stop() { timer_.cancel(); }

 private:
  void tick();

  boost::asio::steady_timer timer_;
  const Clock::duration period_;
  std::function<Clock::duration(Clock::time_point)> late_;
};

}  // namespace flagvault::runtime
