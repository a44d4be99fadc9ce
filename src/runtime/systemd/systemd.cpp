/*
 * Wraps libsystemd's socket, notify and watchdog calls, logging failed socket and notify calls
 * instead of throwing. The watchdog keeps one timer wait going, each tick arming the next, and its
 * pings share the notify function's single failure log line.
 */
#include "runtime/systemd/systemd.hpp"

#include <fcntl.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/console.hpp"

namespace flagvault::runtime {

std::vector<HandedSocket> handedSockets() {
  char** names = nullptr;
  // Unsets the variables: a process of ours started later must not think the sockets its own.
  const int count = sd_listen_fds_with_names(/*unset_environment=*/1, &names);
  std::vector<HandedSocket> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Copies the name, since the library's strings are freed below.
    sockets.push_back({fd, names != nullptr && names[i] != nullptr ? names[i] : ""});
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  // A negative count is a negated errno; both loops were skipped, so the result is empty.
  if (count < 0) logError("systemd: the sockets handed over cannot be read: " +
                          systemMessage(-count));
  return sockets;
}

void notifySystemd(std::string_view state) {
  static std::atomic<bool> failedOnce{false};
  const int rc = sd_notify(/*unset_environment=*/0, std::string(state).c_str());
  // Zero means NOTIFY_SOCKET is unset, which is no failure and leaves the flag alone.
  if (rc < 0 && !failedOnce.exchange(true)) {
    logError("systemd: cannot notify NOTIFY_SOCKET: " + systemMessage(-rc));
  }
}

Clock::duration watchdogPeriod() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0) return Clock::duration{0};
  return std::chrono::microseconds(usec);
}

Watchdog::Watchdog(boost::asio::io_context& own, Clock::duration period,
                   std::function<Clock::duration(Clock::time_point)> late)
    : timer_(own), period_(period), late_(std::move(late)) {}

void Watchdog::start() { tick(); }

void Watchdog::tick() {
  const Clock::time_point now = Clock::now();
  if (late_(now) < period_) notifySystemd("WATCHDOG=1");
  // Needs a period above zero, or the timer would expire at once every time; 30 s gives a tick
  // every 15 s.
  timer_.expires_at(now + period_ / 2);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait completes with an error, which ends the chain.
    if (!ec) tick();
  });
}

}  // namespace flagvault::runtime
