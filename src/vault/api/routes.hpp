#pragma once
// The route table of the service: the credential middleware, then the root route and the two
// flag endpoints on `db`. Start-up and the request fuzzer wire the engine through it alone.

#include "frame/chain/engine.hpp"
#include "vault/ledger/ledger.hpp"

namespace flagvault::vault {

// Attaches the credential middleware behind the global elements already in use and registers
// the routes. `db` must outlive the engine.
void addRoutes(frame::Engine& engine, Ledger& db);

}  // namespace flagvault::vault
