/*
 * Puts the credential middleware and three routes on the engine; the lambdas fit the two-argument
 * flag handlers to a context-only call, holding `db` by reference.
 */
#include "vault/api/routes.hpp"

#include "vault/api/auth.hpp"
#include "vault/api/endpoints.hpp"

namespace flagvault::vault {

void addRoutes(frame::Engine& engine, KdfQueue& kdf, Ledger& db) {
  engine.use(authMiddleware(kdf));
  engine.addRoute("GET", "/", rootHandler, "rootHandler");
  engine.addRoute("POST", "/MakeFlag", [&db](frame::Context& c) { makeFlagHandler(c, db); },
                  "makeFlagHandler");
  engine.addRoute("GET", "/GetFlags", [&db](frame::Context& c) { getFlagsHandler(c, db); },
                  "getFlagsHandler");
}

}  // namespace flagvault::vault
