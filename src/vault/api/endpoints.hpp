#pragma once
// The service's endpoints, each behind the credential middleware. The root answers plain text;
// the two flag endpoints read the encryption key text from the context and answer compact JSON
// ("application/json; charset=utf-8"): the result, or {"error": text} with 400 (unreadable
// body) or 500 (ledger failure).

#include "frame/chain/context.hpp"
#include "vault/ledger/ledger.hpp"

namespace flagvault::vault {

// GET "/": 200, "text/plain; charset=utf-8", "200 OK". Reads nothing of the request.
void rootHandler(frame::Context& c);

// POST /MakeFlag: reads a Flag from the body, stores its cipher text, answers {"flag": cipher}.
void makeFlagHandler(frame::Context& c, Ledger& db);

// GET /GetFlags: answers every flag stored under the request's credentials, oldest first, as
// {"flag_0": ..., "flag_1": ...}; {} when there are none.
void getFlagsHandler(frame::Context& c, Ledger& db);

}  // namespace flagvault::vault
