#include "frame/io/orderly_stop.hpp"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "runtime/systemd/systemd.hpp"

namespace flagvault::frame {
namespace {

using namespace std::chrono_literals;
// How often the stop closes the idle connections that were fresh when it began.
constexpr Clock::duration kIdleSweepEvery = 500ms;
// How long cut connections get to unwind (a request waiting on the ledger ends its statement)
// before the process ends without closing what they hold.
constexpr Clock::duration kSettleWithin = 2s;

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
  }
}

std::string requests(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests");
}

}  // namespace

OrderlyStop::OrderlyStop(Server& server, std::chrono::seconds grace)
    : server_(server), grace_(grace), signals_(server.context(), SIGTERM, SIGINT),
      wake_(server.context()) {}

void OrderlyStop::start() {
  runtime::spawnCoroutine(server_.context(), [this](runtime::Yield yield) { run(yield); });
}

void OrderlyStop::run(const runtime::Yield& yield) {
  boost::system::error_code ec;
  const int signal = signals_.async_wait(yield[ec]);
  if (ec) return;
  stopping_ = true;
  runtime::notifySystemd("STOPPING=1");
  logError("stopping: " + signalName(signal) + "; " +
           requests(server_.serving(Role::kService)) + " in flight, grace " +
           std::to_string(grace_.count()) + "s");
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;
    // The operator will not wait: the ledger keeps whatever committed, nothing else is done.
    logError("second signal: " + requests(server_.serving(Role::kService)) + " cut");
    std::_Exit(1);
  });

  // The loops close their idle connections at once; the others end with their answers.
  server_.stopListening(Role::kService, [this] { wake(); });
  status_ = 0;
  if (!awaitDrained({Role::kService}, Clock::now() + grace_, kIdleSweepEvery, yield)) {
    // Connections that were only idle (fresh ones, or closing as the grace ended) cut no
    // request.
    if (const std::size_t underWay = cut(Role::kService, yield); underWay > 0) {
      logError("stop grace of " + std::to_string(grace_.count()) + "s ran out: " +
               requests(underWay) + " cut");
      status_ = 1;
    }
  }

  server_.stopListening(Role::kSide, [this] { wake(); });
  cut(Role::kSide, yield);
  settled_ = awaitDrained({Role::kService, Role::kSide}, Clock::now() + kSettleWithin,
                          std::nullopt, yield);
  over_ = true;
  signals_.cancel();
  // After the listeners' own completions, which are queued already.
  boost::asio::post(server_.context(), [this] { server_.stop(); });
}

bool OrderlyStop::awaitDrained(std::initializer_list<Role> roles, Clock::time_point deadline,
                               std::optional<Clock::duration> sweepEvery,
                               const runtime::Yield& yield) {
  auto open = [&] {
    std::size_t n = 0;
    for (Role role : roles) n += server_.open(role);
    return n;
  };
  Clock::time_point nextSweep = sweepEvery ? Clock::now() + *sweepEvery : Clock::time_point::max();
  for (;;) {
    if (open() == 0) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (now >= nextSweep) {
      // Connections that were fresh at the signal and have stayed silent since.
      server_.closeIdle(Role::kService);
      nextSweep = now + *sweepEvery;
    }
    sleep(std::min(deadline, nextSweep), yield);
  }
}

std::size_t OrderlyStop::cut(Role role, const runtime::Yield& yield) {
  std::optional<std::size_t> underWay;
  server_.cut(role, [this, &underWay](std::size_t n) {
    underWay = n;
    wake();
  });
  while (!underWay) sleep(Clock::time_point::max(), yield);
  return *underWay;
}

void OrderlyStop::sleep(Clock::time_point until, const runtime::Yield& yield) {
  boost::system::error_code ignored;  // operation_aborted: woken
  wake_.expires_at(until);
  wake_.async_wait(yield[ignored]);
}

}  // namespace flagvault::frame
