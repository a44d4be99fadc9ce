// flagvault: keeps texts enciphered for clients identified by HTTP Basic credentials.
// Start-up, in order: mode, ledger setting, metrics setting, port, ledger, table, engine, global
// elements, routes, metrics listener, serve.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/console.hpp"
#include "common/constants.hpp"
#include "common/metrics.hpp"
#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/notices.hpp"
#include "frame/chain/recovery.hpp"
#include "frame/chain/request_logger.hpp"
#include "frame/io/listener.hpp"
#include "vault/api/routes.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/ledger/ledger_metrics.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace fv = flagvault;

namespace {

// The address and port of the metrics listener; unset or empty: none.
constexpr std::string_view kMetricsVariable = "FLAGVAULT_METRICS";

// Serves GET /metrics on `listener` from a thread of its own, on the process's event loops.
// Counting starts now: requests and connections of `engine`, the ledger's pool, the process.
void serveMetrics(fv::frame::Engine& engine, const fv::vault::Ledger& ledger, int listener) {
  engine.measure();
  fv::vault::exposeLedgerPool(ledger);
  fv::metrics::addProcessMetrics(fv::metrics::registry());
  auto* own = new fv::frame::Engine(/*bare=*/true);  // lives as long as the process
  own->addRoute("GET", "/metrics", [](fv::frame::Context& c) {
    c.render(200, fv::metrics::kContentType, fv::metrics::registry().render());
  }, "metrics");
  std::thread([own, listener] {
    fv::Error ended = fv::frame::serveListener(*own, listener);
    fv::logError("metrics: " + ended.text);  // the service goes on without them
  }).detach();
}

}  // namespace

int main() {
  const char* modeText = std::getenv(fv::constants::kModeVariable.data());
  std::optional<fv::frame::Mode> mode = fv::frame::parseMode(modeText);
  if (!mode) {
    std::fprintf(stderr, "%s: unknown mode \"%s\": choose one of \"debug\", \"release\", \"test\"\n",
                 fv::constants::kModeVariable.data(), modeText);
    return 2;
  }
  fv::frame::setMode(*mode);
  fv::Result<fv::vault::LedgerSetting> ledger =
      fv::vault::ledgerSetting(std::getenv(fv::vault::kLedgerVariable.data()),
                               std::getenv(fv::vault::kLedgerConnectionsVariable.data()),
                               std::getenv(fv::vault::kLedgerFailoverWaitVariable.data()));
  if (!ledger) {
    std::fprintf(stderr, "%s\n", ledger.error().text.c_str());
    return 2;
  }
  const char* metricsText = std::getenv(kMetricsVariable.data());
  std::optional<std::string> metricsAddress;
  if (metricsText != nullptr && *metricsText != '\0') {
    metricsAddress = fv::frame::parseListenAddress(metricsText);
    if (!metricsAddress) {
      std::fprintf(stderr,
                   "%s: \"%s\" is not an address and port such as 127.0.0.1:9464 or [::1]:9464\n",
                   kMetricsVariable.data(), metricsText);
      return 2;
    }
  }
  // Blocks of a mebibyte and more (the answers of clients with many flags, and what they are
  // made from) come straight from the system and go back to it when freed. Left to itself the
  // allocator raises this bound to the largest block freed so far, and a few big answers would
  // keep their memory in the process for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  const char* portText = std::getenv("PORT");
  const std::string port = (portText && *portText) ? portText : std::string(fv::constants::kDefaultPort);

  // The ledger is never closed: the process ends only when killed or when serving fails.
  std::unique_ptr<fv::vault::Ledger> opened = fv::vault::openLedger(ledger.value());
  fv::vault::createTable(*opened);
  if (auto* pg = dynamic_cast<fv::vault::PgLedger*>(opened.get())) {
    fv::frame::debugNotice("Ledger: PostgreSQL " + pg->where());
  }
  if (metricsAddress) opened = fv::vault::measuredLedger(std::move(opened));
  fv::vault::Ledger* db = opened.release();

  auto* engine = new fv::frame::Engine();
  engine->use(fv::frame::requestLogger());
  engine->use(fv::frame::recovery());
  fv::vault::addRoutes(*engine, *db);

  if (metricsAddress) {
    fv::Result<int> metricsListener = fv::frame::listenTcp(*metricsAddress);
    if (!metricsListener) fv::fatal("metrics: " + metricsListener.error().text);
    serveMetrics(*engine, *db, metricsListener.value());
    fv::frame::debugNotice("Serving metrics on http://" + std::string(metricsText) + "/metrics");
  }

  const std::string address = ":" + port;
  fv::frame::debugNotice(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check the \"Console output\" section of the README for details.");
  fv::frame::debugNotice("Listening and serving HTTP on " + address);

  fv::Result<int> listener = fv::frame::listenTcp(address);
  fv::Error error = listener ? fv::frame::serveListener(*engine, listener.value()) : listener.error();
  fv::frame::servingErrorNotice(error.text);
  fv::fatal(error.text);
}
