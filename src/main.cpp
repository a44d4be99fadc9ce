// flagvault: keeps texts enciphered for clients identified by HTTP Basic credentials.
// Start-up, in order: mode, ledger setting, port, ledger, table, engine, global elements, routes,
// serve.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.hpp"
#include "common/constants.hpp"
#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/notices.hpp"
#include "frame/chain/recovery.hpp"
#include "frame/chain/request_logger.hpp"
#include "frame/io/listener.hpp"
#include "vault/api/routes.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace fv = flagvault;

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
  // Blocks of a mebibyte and more (the answers of clients with many flags, and what they are
  // made from) come straight from the system and go back to it when freed. Left to itself the
  // allocator raises this bound to the largest block freed so far, and a few big answers would
  // keep their memory in the process for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  const char* portText = std::getenv("PORT");
  const std::string port = (portText && *portText) ? portText : std::string(fv::constants::kDefaultPort);

  // The ledger is never closed: the process ends only when killed or when serving fails.
  fv::vault::Ledger* db = fv::vault::openLedger(ledger.value()).release();
  fv::vault::createTable(*db);
  if (auto* pg = dynamic_cast<fv::vault::PgLedger*>(db)) {
    fv::frame::debugNotice("Ledger: PostgreSQL " + pg->where());
  }

  auto* engine = new fv::frame::Engine();
  engine->use(fv::frame::requestLogger());
  engine->use(fv::frame::recovery());
  fv::vault::addRoutes(*engine, *db);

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
