#pragma once
// The ledgers' metrics: statements by kind and outcome and their durations (a wrapper around
// any ledger), waits for a connection or a turn, retries after a lost server, and the pool's
// state read when the metrics are rendered.

#include <memory>
#include <string_view>

#include "common/metrics.hpp"
#include "vault/ledger/ledger.hpp"

namespace flagvault::vault {

// Time statements of the ledger of that kind waited for a connection (PostgreSQL) or for their
// turn (the file). Counted by the ledgers themselves.
metrics::Histogram& poolWaitSeconds(std::string_view ledgerKind);
// Statements tried again on a fresh connection after their server was lost.
metrics::Counter& statementRetries(std::string_view ledgerKind);

// `ledger`, with each insert and select counted by outcome and timed (a select until its first
// rows are at hand); probes pass through uncounted.
std::unique_ptr<Ledger> measuredLedger(std::unique_ptr<Ledger> ledger);

// Adds gauges of `ledger`'s pool, read when the metrics are rendered, and puts at 0 the
// counters an alert reads (duplicate inserts; a PostgreSQL ledger's retries). The ledger must
// live as long as the process.
void exposeLedgerPool(const Ledger& ledger);

}  // namespace flagvault::vault
