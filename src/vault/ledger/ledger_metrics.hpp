#pragma once
// The ledgers' metrics: statements by kind and outcome and their durations (a wrapper around
// any ledger), waits for a connection or a turn, retries after a lost server, and the pool's
// state read when the metrics are rendered.

#include <memory>
#include <string_view>

#include "common/metrics.hpp"
#include "vault/ledger/ledger.hpp"

namespace flagvault::vault {

// What a ledger counts of itself (Ledger::measure), in the series of its kind.
struct PoolMetrics {
  // `retries`: whether the ledger tries statements again (its series is made at 0).
  PoolMetrics(metrics::Registry& registry, std::string_view ledgerKind, bool retries);

  // Time statements waited for a connection (PostgreSQL) or for their turn (the file).
  metrics::Histogram& waitSeconds;
  // Statements tried again on a fresh connection after their server was lost; null for a
  // ledger that never retries.
  metrics::Counter* retries;
};

// `ledger` with each insert and select counted in `registry` (which must outlive it) by
// outcome and timed (a select until its first rows are at hand); probes pass through
// uncounted. The ledger's own waits are counted only once it is measured itself.
std::unique_ptr<Ledger> measuredLedger(std::unique_ptr<Ledger> ledger,
                                       metrics::Registry& registry);

// Adds to `registry` gauges of `ledger`'s pool, read when the metrics are rendered, and puts
// at 0 the counters an alert reads (duplicate inserts). The ledger and the registry must live
// as long as the process.
void exposeLedgerPool(const Ledger& ledger, metrics::Registry& registry);

}  // namespace flagvault::vault
