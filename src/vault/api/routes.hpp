#pragma once
// The route table of the service: the credential middleware, then the root route and the two
// flag endpoints on `db`. Start-up and the request fuzzer wire the engine through it alone.

#include "frame/chain/engine.hpp"
#include "vault/kdf/kdf_queue.hpp"
#include "vault/ledger/ledger.hpp"

namespace flagvault::vault {

// Attaches the credential middleware (deriving on `kdf`) behind the global elements already in
// use and registers the routes. `kdf` and `db` must outlive the engine.
void addRoutes(frame::Engine& engine, KdfQueue& kdf, Ledger& db);

}  // namespace flagvault::vault
