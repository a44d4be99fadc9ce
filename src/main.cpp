// flagvault: keeps texts enciphered for clients identified by HTTP Basic credentials.
//
// What runs, all made here: one event loop per core (each a thread; every connection and its
// requests live on one), one key derivation worker per core, two workers for the ledger file's
// SQLite calls (none for PostgreSQL, whose statements wait on their sockets in the loops), and
// this thread, which accepts on every listener. Nothing else starts a thread.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/console.hpp"
#include "common/metrics.hpp"
#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/notices.hpp"
#include "frame/chain/recovery.hpp"
#include "frame/chain/request_logger.hpp"
#include "frame/io/listener.hpp"
#include "runtime/cores.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/worker_pool.hpp"
#include "vault/api/routes.hpp"
#include "vault/kdf/kdf_queue.hpp"
#include "vault/ledger/file_ledger.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/ledger/ledger_metrics.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace fv = flagvault;

namespace {

// The port to listen on, and the text used when it is unset or empty.
constexpr std::string_view kPortVariable = "PORT";
constexpr std::string_view kDefaultPort = "8080";
// The address and port of the metrics listener; unset or empty: none.
constexpr std::string_view kMetricsVariable = "FLAGVAULT_METRICS";

// Everything the environment sets, read and checked before anything starts.
struct Settings {
  fv::frame::Mode mode = fv::frame::Mode::kDebug;
  std::string port;                           // PORT, passed on unchecked
  fv::vault::LedgerSetting ledger;            // FLAGVAULT_LEDGER and its two companions
  fv::vault::KdfChoice kdf = fv::vault::KdfChoice::kAuto;  // FLAGVAULT_KDF
  std::optional<std::string> metricsAddress;  // FLAGVAULT_METRICS, in listenTcp's form
  std::string metricsText;                    // as given, for the notice
};

const char* variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// The settings, or the one line that says which is wrong (the process then exits 2).
fv::Result<Settings> readSettings() {
  Settings settings;
  fv::Result<fv::vault::KdfChoice> kdf = fv::vault::kdfSetting(variable(fv::vault::kKdfVariable));
  if (!kdf) return kdf.error();
  settings.kdf = kdf.value();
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
                               variable(fv::vault::kLedgerFailoverWaitVariable));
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
  const char* portText = variable(kPortVariable);
  settings.port = (portText != nullptr && *portText != '\0') ? portText : kDefaultPort;
  return settings;
}

// The metrics listener's engine: GET /metrics alone. Counting starts now: requests and
// connections of `engine`, the ledger's pool, the process.
std::unique_ptr<fv::frame::Engine> metricsEngine(fv::frame::Engine& engine,
                                                 const fv::vault::Ledger& ledger) {
  engine.measure();
  fv::vault::exposeLedgerPool(ledger);
  fv::metrics::addProcessMetrics(fv::metrics::registry());
  auto own = std::make_unique<fv::frame::Engine>(/*bare=*/true);
  own->addRoute("GET", "/metrics", [](fv::frame::Context& c) {
    c.render(200, fv::metrics::kContentType, fv::metrics::registry().render());
  }, "metrics");
  return own;
}

}  // namespace

int main() {
  fv::Result<Settings> read = readSettings();
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().text.c_str());
    return 2;
  }
  const Settings& settings = read.value();
  fv::frame::setMode(settings.mode);
  // Blocks of a mebibyte and more (the answers of clients with many flags, and what they are
  // made from) come straight from the system and go back to it when freed. Left to itself the
  // allocator raises this bound to the largest block freed so far, and a few big answers would
  // keep their memory in the process for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  const unsigned cores = fv::runtime::usableCores();
  std::optional<fv::runtime::EventLoops> loops;
  std::optional<fv::vault::KdfQueue> kdf;
  std::optional<fv::runtime::WorkerPool> fileWorkers;
  try {
    loops.emplace(cores);
    kdf.emplace(fv::vault::KdfQueueOptions{cores, settings.kdf, 256});
    if (settings.ledger.uri.empty()) fileWorkers.emplace(fv::vault::kFileLedgerWorkers);
  } catch (const std::system_error& e) {
    fv::fatal("start threads: " + fv::systemMessage(e.code().value()));
  }

  // The process ends only when killed or when serving fails, so what main() made here is
  // never torn down.
  std::unique_ptr<fv::vault::Ledger> ledger =
      fv::vault::openLedger(settings.ledger, fileWorkers ? &*fileWorkers : nullptr);
  fv::vault::createTable(*ledger);
  if (auto* pg = dynamic_cast<fv::vault::PgLedger*>(ledger.get())) {
    fv::frame::debugNotice("Ledger: PostgreSQL " + pg->where());
  }
  if (settings.metricsAddress) ledger = fv::vault::measuredLedger(std::move(ledger));

  fv::frame::Engine engine;
  engine.use(fv::frame::requestLogger());
  engine.use(fv::frame::recovery());
  fv::vault::addRoutes(engine, *kdf, *ledger);

  fv::frame::Server server(*loops);
  std::unique_ptr<fv::frame::Engine> metrics;
  if (settings.metricsAddress) {
    fv::Result<int> listener = fv::frame::listenTcp(*settings.metricsAddress);
    if (!listener) fv::fatal("metrics: " + listener.error().text);
    metrics = metricsEngine(engine, *ledger);
    fv::Status serving = server.serve(*metrics, listener.value(), [](const fv::Error& ended) {
      fv::logError("metrics: " + ended.text);  // the service goes on without them
    });
    if (!serving) fv::fatal("metrics: " + serving.error().text);
    fv::frame::debugNotice("Serving metrics on http://" + settings.metricsText + "/metrics");
  }

  const std::string address = ":" + settings.port;
  fv::frame::debugNotice(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check the \"Console output\" section of the README for details.");
  fv::frame::debugNotice("Listening and serving HTTP on " + address);

  fv::Error ended{"serving ended"};
  fv::Result<int> listener = fv::frame::listenTcp(address);
  fv::Status serving = listener ? server.serve(engine, listener.value(),
                                               [&](const fv::Error& error) {
                                                 ended = error;
                                                 server.stop();
                                               })
                                : fv::Status(listener.error());
  if (serving) {
    server.run();
  } else {
    ended = serving.error();
  }
  fv::frame::servingErrorNotice(ended.text);
  fv::fatal(ended.text);
}
