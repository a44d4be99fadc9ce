// flagvault: keeps texts enciphered for clients identified by HTTP Basic credentials.
//
// What runs, all made here: one event loop per core (each a thread; every connection and its
// requests live on one), one key derivation worker per core, two workers for the ledger file's
// SQLite calls (none for PostgreSQL, whose statements wait on their sockets in the loops), and
// this thread, which accepts on every listener and keeps the timers that must not wait on a busy
// loop (the orderly stop, the watchdog, the loops' liveness). Nothing else starts a thread.
//
// systemd's part, each used only when its variables are set: listening sockets handed over
// (socket activation), READY=1 once serving, STOPPING=1 at an orderly stop, WATCHDOG=1 while
// every thread turns.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/console.hpp"
#include "common/metrics.hpp"
#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/notices.hpp"
#include "frame/chain/recovery.hpp"
#include "frame/chain/request_logger.hpp"
#include "frame/io/connection.hpp"
#include "frame/io/listener.hpp"
#include "frame/io/orderly_stop.hpp"
#include "runtime/loops/coroutine.hpp"
#include "runtime/loops/cores.hpp"
#include "runtime/loops/event_loops.hpp"
#include "runtime/loops/liveness.hpp"
#include "runtime/loops/memory_trim.hpp"
#include "runtime/systemd/systemd.hpp"
#include "runtime/sync/worker_pool.hpp"
#include "vault/api/routes.hpp"
#include "vault/kdf/kdf_queue.hpp"
#include "vault/ledger/file_ledger.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/ledger/ledger_metrics.hpp"
#include "vault/ledger/pg_ledger.hpp"
#include "vault/seal/keyring.hpp"
#include "vault/seal/sealed_ledger.hpp"

namespace fv = flagvault;

namespace {

using namespace std::chrono_literals;

// The port to listen on, and the text used when it is unset or empty.
constexpr std::string_view kPortVariable = "PORT";
constexpr std::string_view kDefaultPort = "8080";
// The address and port of the metrics listener; unset or empty: none.
constexpr std::string_view kMetricsVariable = "FLAGVAULT_METRICS";

// Everything the environment sets, read and checked before anything starts.
struct Settings {
  fv::frame::Mode mode = fv::frame::Mode::kDebug;
  std::string port;                           // PORT, passed on unchecked
  fv::vault::LedgerSetting ledger;            // FLAGVAULT_LEDGER and its companions
  fv::vault::KdfChoice kdf = fv::vault::KdfChoice::kAuto;  // FLAGVAULT_KDF
  std::chrono::milliseconds queueTarget{0};  // FLAGVAULT_QUEUE_TARGET_MS; 0: none
  std::optional<std::string> metricsAddress;  // FLAGVAULT_METRICS, in listenTcp's form
  std::string metricsText;                    // as given, for the notice
  std::optional<std::chrono::seconds> stopGrace;  // FLAGVAULT_STOP_GRACE; none: no orderly stop
  std::string keyringPath;                    // FLAGVAULT_LEDGER_KEYRING; empty: not sealed
};

const char* variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// The settings, or the one line that says which is wrong (the process then exits 2).
fv::Result<Settings> readSettings() {
  Settings settings;
  fv::Result<fv::vault::KdfChoice> kdf = fv::vault::kdfSetting(variable(fv::vault::kKdfVariable));
  if (!kdf) return kdf.error();
  settings.kdf = kdf.value();
  fv::Result<std::chrono::milliseconds> target =
      fv::vault::queueTargetSetting(variable(fv::vault::kQueueTargetVariable));
  if (!target) return target.error();
  settings.queueTarget = target.value();
  const char* modeText = variable(fv::frame::kModeVariable);
  std::optional<fv::frame::Mode> mode = fv::frame::parseMode(modeText);
  if (!mode) {
    return fv::Error{std::string(fv::frame::kModeVariable) + ": unknown mode \"" + modeText +
                     "\": choose one of \"debug\", \"release\", \"test\""};
  }
  settings.mode = *mode;
  fv::Result<fv::vault::LedgerSetting> ledger =
      fv::vault::ledgerSetting(variable(fv::vault::kLedgerVariable),
                               variable(fv::vault::kLedgerConnectionsVariable),
                               variable(fv::vault::kLedgerFailoverWaitVariable),
                               variable(fv::vault::kLedgerSyncVariable));
  if (!ledger) return ledger.error();
  settings.ledger = ledger.value();
  const char* metricsText = variable(kMetricsVariable);
  if (metricsText != nullptr && *metricsText != '\0') {
    settings.metricsAddress = fv::frame::parseListenAddress(metricsText);
    if (!settings.metricsAddress) {
      return fv::Error{std::string(kMetricsVariable) + ": \"" + metricsText +
                       "\" is not an address and port such as 127.0.0.1:9464 or [::1]:9464"};
    }
    settings.metricsText = metricsText;
  }
  const char* graceText = variable(fv::frame::kStopGraceVariable);
  if (graceText != nullptr && *graceText != '\0') {
    const std::string_view grace(graceText);
    const bool digits = grace.size() <= 4 && grace.find_first_not_of("0123456789") == grace.npos;
    const std::chrono::seconds seconds(digits ? std::stoi(std::string(grace)) : 0);
    if (!digits || seconds > fv::frame::kMaxStopGrace) {
      return fv::Error{std::string(fv::frame::kStopGraceVariable) + ": \"" + graceText +
                       "\" is not a number of seconds from 0 to " +
                       std::to_string(fv::frame::kMaxStopGrace.count())};
    }
    settings.stopGrace = seconds;
  }
  const char* keyring = variable(fv::vault::kKeyringVariable);
  if (keyring != nullptr && *keyring != '\0') settings.keyringPath = keyring;
  const char* portText = variable(kPortVariable);
  settings.port = (portText != nullptr && *portText != '\0') ? portText : kDefaultPort;
  return settings;
}

// How many requests whose client finished sending may wait for a derivation at once: each
// holds a descriptor, and a quarter of them leaves the rest for clients that still wait.
std::size_t departedLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<std::size_t>(64, limit.rlim_cur / 4);
}

// The answers of /healthz and /readyz.
constexpr std::string_view kJson = "application/json";
// How long a loop may keep its liveness question, or the ledger its cheap statement, waiting
// before the service says it is unhealthy or not ready.
constexpr auto kHealthWithin = 1s;

// What the metrics listener answers: GET /metrics, and the checks of a supervisor or a load
// balancer, GET /healthz (every loop turns) and GET /readyz (the ledger answers and the service
// is not stopping); none needs credentials or costs a key derivation. Counting starts now:
// requests and connections of `engine`, the ledger's pool, the process.
std::unique_ptr<fv::frame::Engine> sideEngine(fv::metrics::Registry& registry,
                                              fv::frame::Engine& engine, fv::vault::Ledger& ledger,
                                              const fv::runtime::LoopLiveness& liveness,
                                              const fv::frame::OrderlyStop* orderly) {
  engine.measure(registry);
  fv::vault::exposeLedgerPool(ledger, registry);
  fv::metrics::addProcessMetrics(registry);
  registry
      .gauge("flagvault_build_info", "The version and the source revision this binary was built from.",
             {"version", "revision"})
      .with({FLAGVAULT_VERSION, FLAGVAULT_REVISION})
      .add(1);
  // What /readyz would answer, asked again at every scrape: Prometheus cannot read /readyz
  // itself, and an alert on "not ready" needs it as a series.
  auto& ready = registry
                    .gauge("flagvault_ready",
                           "1 if GET /readyz answers 200 at this scrape (the ledger answers and "
                           "the service is not stopping), else 0.")
                    .with({});
  // Why the service is not ready; empty when it is.
  auto notReady = [&ledger, orderly](fv::frame::Context& c) -> std::string_view {
    if (orderly != nullptr && orderly->stopping()) return "stopping";
    const fv::vault::Readiness readiness = ledger.probe(*c.request().waits, kHealthWithin);
    return readiness == fv::vault::Readiness::kReady ? std::string_view()
                                                     : fv::vault::readinessReason(readiness);
  };
  auto own = std::make_unique<fv::frame::Engine>(/*bare=*/true);
  own->addRoute("GET", "/metrics", [&registry, &ready, notReady](fv::frame::Context& c) {
    ready.set(notReady(c).empty() ? 1 : 0);
    c.render(200, fv::metrics::kContentType, registry.render());
  }, "metrics");
  own->addRoute("GET", "/healthz", [&liveness](fv::frame::Context& c) {
    if (liveness.late(fv::Clock::now()) < kHealthWithin) {
      c.render(200, kJson, R"({"status":"ok"})");
    } else {
      c.render(503, kJson, R"({"status":"unhealthy","reason":"event loop stuck"})");
    }
  }, "healthz");
  own->addRoute("GET", "/readyz", [notReady](fv::frame::Context& c) {
    const std::string_view reason = notReady(c);
    if (reason.empty()) {
      c.render(200, kJson, R"({"status":"ready"})");
      return;
    }
    c.render(503, kJson, R"({"status":"not ready","reason":")" + std::string(reason) + "\"}");
  }, "readyz");
  return own;
}

// A listener handed over by systemd must be a listening TCP socket: the service speaks HTTP
// over TCP and names its clients by address and port.
fv::Status checkHanded(const fv::runtime::HandedSocket& handed) {
  int type = 0;
  socklen_t size = sizeof type;
  const bool stream =
      ::getsockopt(handed.fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
  int listening = 0;
  size = sizeof listening;
  const bool accepting =
      ::getsockopt(handed.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
  // localAddress names IPv4 and IPv6 addresses only.
  if (!stream || !accepting || fv::frame::localAddress(handed.fd).empty()) {
    return fv::Error{"systemd: socket " + std::to_string(handed.fd) + " (\"" + handed.name +
                     "\") is not a listening TCP socket"};
  }
  return fv::Status::success();
}

}  // namespace

int main() {
  fv::runtime::keepStopSignalsOffCoroutines();
  // Read before any thread starts: reading them unsets systemd's variables.
  const std::vector<fv::runtime::HandedSocket> handed = fv::runtime::handedSockets();
  fv::Result<Settings> read = readSettings();
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().text.c_str());
    return 2;
  }
  const Settings& settings = read.value();
  std::optional<fv::vault::Keyring> keyring;
  if (!settings.keyringPath.empty()) {
    auto ring = fv::vault::readKeyringFile(settings.keyringPath);
    if (!ring && ring.error().exitStatus == 2) {
      std::fprintf(stderr, "%s\n", ring.error().text.c_str());
      return 2;
    }
    if (!ring) fv::fatal(ring.error().text);
    keyring.emplace(std::move(ring).value());
  }
  std::optional<int> handedMetrics;
  std::vector<int> handedService;
  for (const fv::runtime::HandedSocket& socket : handed) {
    if (fv::Status usable = checkHanded(socket); !usable) {
      std::fprintf(stderr, "%s\n", usable.error().text.c_str());
      return 2;
    }
    if (socket.name == "metrics") {
      handedMetrics = socket.fd;
    } else {
      handedService.push_back(socket.fd);
    }
  }
  fv::frame::setMode(settings.mode);
  // Blocks of a mebibyte and more (the answers of clients with many flags, and what they are
  // made from) come straight from the system and go back to it when freed. Left to itself the
  // allocator raises this bound to the largest block freed so far, and a few big answers would
  // keep their memory in the process for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Every part that counts is handed this registry; the metrics listener renders it.
  fv::metrics::Registry registry;
  const unsigned cores = fv::runtime::usableCores();
  std::optional<fv::runtime::EventLoops> loops;
  std::optional<fv::vault::KdfQueue> kdf;
  std::optional<fv::runtime::WorkerPool> fileWorkers;
  try {
    loops.emplace(cores);
    fv::vault::KdfQueueOptions options{.workers = cores, .choice = settings.kdf};
    options.queueTarget = settings.queueTarget;
    options.departedLimit = departedLimit();
    options.registry = &registry;
    kdf.emplace(options);
    if (settings.ledger.uri.empty()) fileWorkers.emplace(fv::vault::kFileLedgerWorkers);
  } catch (const std::system_error& e) {
    fv::fatal("start threads: " + fv::systemMessage(e.code().value()));
  }

  // Without an orderly stop the process ends only when killed or when serving fails, and what
  // is made here is never torn down; with one, it is torn down in the reverse order, the
  // ledger (its connections closed) before the threads it ran on.
  std::unique_ptr<fv::vault::Ledger> ledger =
      fv::vault::openLedger(settings.ledger, fileWorkers ? &*fileWorkers : nullptr);
  ledger->measure(registry);  // from its first statement on
  fv::vault::createTable(*ledger);
  if (auto* sealable = dynamic_cast<fv::vault::SealableLedger*>(ledger.get())) {
    if (keyring) {
      std::unique_ptr<fv::vault::SealableLedger> owned(
          static_cast<fv::vault::SealableLedger*>(ledger.release()));
      auto sealed = fv::vault::openSealed(std::move(owned), std::move(*keyring));
      keyring.reset();
      if (!sealed) fv::fatal(sealed.error().text);
      ledger = std::move(sealed).value();
    } else if (fv::Status plain = fv::vault::checkNotSealed(*sealable); !plain) {
      fv::fatal(plain.error().text);
    }
  }
  if (auto* pg = dynamic_cast<fv::vault::PgLedger*>(ledger.get())) {
    fv::frame::debugNotice("Ledger: PostgreSQL " + pg->where());
  }
  const bool side = settings.metricsAddress.has_value() || handedMetrics.has_value();
  if (side) ledger = fv::vault::measuredLedger(std::move(ledger), registry);

  fv::frame::Engine engine;
  engine.use(fv::frame::requestLogger());
  engine.use(fv::frame::recovery());
  fv::vault::addRoutes(engine, *kdf, *ledger);

  fv::frame::Server server(*loops);
  // An overloaded service leaves new connections in the listen queue: each one taken in would
  // cost a loop a read and a "busy" answer, or a wait and a close once its client gives up,
  // that the derivations need the core for. A hold lasts the target at most (without one, a
  // second), so that a new client is never kept out for long by others' keep-alive requests.
  server.holdAcceptingWhile([&kdf] { return kdf->overloaded(); },
                            settings.queueTarget.count() > 0
                                ? fv::Clock::duration(settings.queueTarget)
                                : fv::Clock::duration(1s));
  std::optional<fv::frame::OrderlyStop> orderly;
  if (settings.stopGrace) orderly.emplace(server, *settings.stopGrace);

  // The loops are asked whether they turn as often as the watchdog's period needs, and at
  // least every 100 ms when /healthz may ask.
  const fv::Clock::duration watchdog = fv::runtime::watchdogPeriod();
  std::optional<fv::runtime::LoopLiveness> liveness;
  if (side || watchdog.count() > 0) {
    fv::Clock::duration every = 100ms;
    if (watchdog.count() > 0) every = std::min(every, watchdog / 4);
    liveness.emplace(server.context(), *loops, every);
  }
  std::optional<fv::runtime::Watchdog> pings;
  if (watchdog.count() > 0) {
    pings.emplace(server.context(), watchdog, [&](fv::Clock::time_point now) {
      return std::max(liveness->late(now), kdf->longestStep(now));
    });
  }

  // Every 10 s: after an overload the service gives back what its connections held.
  fv::runtime::MemoryTrim trim(server.context(), 10s);

  std::unique_ptr<fv::frame::Engine> sideRoutes;
  if (side) {
    fv::Result<int> listener = handedMetrics ? fv::Result<int>(*handedMetrics)
                                             : fv::frame::listenTcp(*settings.metricsAddress);
    if (!listener) fv::fatal("metrics: " + listener.error().text);
    sideRoutes = sideEngine(registry, engine, *ledger, *liveness, orderly ? &*orderly : nullptr);
    fv::Status serving = server.serve(*sideRoutes, listener.value(), [](const fv::Error& ended) {
      fv::logError("metrics: " + ended.text);  // the service goes on without them
    }, fv::frame::Server::Role::kSide);
    if (!serving) fv::fatal("metrics: " + serving.error().text);
    fv::frame::debugNotice("Serving metrics on http://" +
                           (handedMetrics ? fv::frame::localAddress(*handedMetrics)
                                          : settings.metricsText) +
                           "/metrics");
  }

  fv::frame::debugNotice(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check the \"Console output\" section of the README for details.");
  fv::Error ended{"serving ended"};
  auto serviceEnded = [&](const fv::Error& error) {
    ended = error;
    server.stop();
  };
  fv::Status serving = fv::Status::success();
  if (handedService.empty()) {
    const std::string address = ":" + settings.port;
    fv::frame::debugNotice("Listening and serving HTTP on " + address);
    // With a queue target, the listen queue holds six connections a core for each millisecond
    // of the target: about three quarters of what a core serves in that time here (measured:
    // shorter refuses connections at the capacity, longer holds ones that grow old). A socket
    // from systemd keeps its Backlog=, which must hold what comes during a restart.
    const long long backlog =
        settings.queueTarget.count() > 0
            ? std::clamp<long long>(settings.queueTarget.count() * 6 * cores, 64, SOMAXCONN)
            : SOMAXCONN;
    fv::Result<int> listener = fv::frame::listenTcp(address, static_cast<int>(backlog));
    serving = listener ? server.serve(engine, listener.value(), serviceEnded)
                       : fv::Status(listener.error());
  }
  for (int fd : handedService) {
    fv::frame::debugNotice("Listening and serving HTTP on " + fv::frame::localAddress(fd) +
                           " (a socket from systemd)");
    if (serving) serving = server.serve(engine, fd, serviceEnded);
  }
  if (!serving) {
    fv::frame::servingErrorNotice(serving.error().text);
    fv::fatal(serving.error().text);
  }

  fv::runtime::notifySystemd("READY=1");
  if (orderly) orderly->start();
  if (liveness) liveness->start();
  if (pings) pings->start();
  trim.start();
  server.run();
  if (orderly && orderly->over()) {
    // Requests that would not end hold what the ledger and the loops would free: the process
    // ends without tearing them down (what the ledger committed stays committed).
    if (!orderly->settled()) std::_Exit(orderly->status());
    return orderly->status();
  }
  fv::frame::servingErrorNotice(ended.text);
  fv::fatal(ended.text);
}
