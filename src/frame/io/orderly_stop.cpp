#include "frame/io/orderly_stop.hpp"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <string>

#include "common/console.hpp"
#include "runtime/systemd.hpp"

namespace flagvault::frame {
namespace {

using namespace std::chrono_literals;
using Role = Server::Role;

// How often the stop looks at what is left, and sweeps the idle connections that were fresh.
constexpr Clock::duration kWatchEvery = 20ms;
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
      timer_(server.context()) {}

void OrderlyStop::start() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (!ec) onSignal(signal);
  });
}

void OrderlyStop::onSignal(int signal) {
  if (stopping()) {
    // The operator will not wait: the ledger keeps whatever committed, nothing else is done.
    logError("second signal: " + requests(server_.serving(Role::kService)) + " cut");
    std::_Exit(1);
  }
  stopping_ = true;
  runtime::notifySystemd("STOPPING=1");
  logError("stopping: " + signalName(signal) + "; " +
           requests(server_.serving(Role::kService)) + " in flight, grace " +
           std::to_string(grace_.count()) + "s");
  server_.stopListening(Role::kService);
  deadline_ = Clock::now() + grace_;
  nextIdleSweep_ = Clock::now() + kIdleSweepEvery;
  start();  // for the second signal
  // The loops close their idle connections first.
  timer_.expires_after(kWatchEvery);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) watch();
  });
}

void OrderlyStop::watch() {
  const Clock::time_point now = Clock::now();
  if (server_.open(Role::kService) == 0) {
    finish(0);
    return;
  }
  if (now >= deadline_) {
    server_.cut(Role::kService, [this](std::size_t cut) {
      // Connections that were only idle (fresh ones, or closing as the grace ended) cut no
      // request.
      if (cut == 0) {
        finish(0);
        return;
      }
      logError("stop grace of " + std::to_string(grace_.count()) + "s ran out: " +
               requests(cut) + " cut");
      finish(1);
    });
    return;
  }
  if (now >= nextIdleSweep_) {
    // Connections that were fresh at the signal and have stayed silent since.
    server_.closeIdle(Role::kService);
    nextIdleSweep_ = now + kIdleSweepEvery;
  }
  timer_.expires_after(kWatchEvery);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) watch();
  });
}

void OrderlyStop::finish(int status) {
  status_ = status;
  server_.stopListening(Role::kSide);
  server_.cut(Role::kSide, [this](std::size_t) {
    deadline_ = Clock::now() + kSettleWithin;
    awaitSettled();
  });
}

void OrderlyStop::awaitSettled() {
  settled_ = server_.open(Role::kService) + server_.open(Role::kSide) == 0;
  if (!settled_ && Clock::now() < deadline_) {
    timer_.expires_after(kWatchEvery);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) awaitSettled();
    });
    return;
  }
  over_ = true;
  signals_.cancel();
  // After the listeners' own completions, which are queued already.
  boost::asio::post(server_.context(), [this] { server_.stop(); });
}

}  // namespace flagvault::frame
