/*
 * Counts and times a ledger's inserts and selects by wrapping it, and registers the series of its
 * pool. The wrapper reads the clock, forwards the call, and hands the result to done(), which
 * records the duration and the outcome before the caller gets the result back. Its other methods
 * bypass done(). The wrapper and exposeLedgerPool() both reach the statement counter through
 * statements(), so name and labels agree.
 */
#include "vault/ledger/ledger_metrics.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace flagvault::vault {
namespace {

// These strings become label values, so changing one starts a new series. "duplicate_flag" is
// spelled again in exposeLedgerPool() and must stay the same there, or the series put at 0 is not
// the one that counts.
std::string_view outcomeLabel(LedgerErrc code) {
  switch (code) {
    case LedgerErrc::kDuplicateFlag: return "duplicate_flag";
    case LedgerErrc::kNullFlagEnc: return "null_flag_enc";
    case LedgerErrc::kLocked: return "locked";
    case LedgerErrc::kDiskFull: return "disk_full";
    case LedgerErrc::kConnectionLost: return "connection_lost";
    case LedgerErrc::kTableMissing: return "table_missing";
    case LedgerErrc::kSealBroken: return "seal_broken";
    case LedgerErrc::kOther: return "error";
  }
  return "error";
}

// Values passed to with() follow the order of these label names: ledger, kind, outcome.
metrics::CounterFamily& statements(metrics::Registry& registry) {
  return registry.counter("flagvault_ledger_statements_total",
                          "Ledger statements run, by ledger, kind and outcome.",
                          {"ledger", "kind", "outcome"});
}

metrics::HistogramFamily& statementSeconds(metrics::Registry& registry) {
  return registry.histogram(
      "flagvault_ledger_statement_duration_seconds",
      "Time a ledger statement took, its waits included (a select until its first rows).",
      {"ledger", "kind"});
}

class MeasuredLedger final : public Ledger {
 public:
  // `ledger` must not be null: inner_->kind() is called at once, through the member because the
  // parameter is empty after the move.
  MeasuredLedger(std::unique_ptr<Ledger> inner, metrics::Registry& registry)
      : inner_(std::move(inner)), kind_(inner_->kind()), statements_(statements(registry)),
        insertSeconds_(statementSeconds(registry).with({kind_, "insert"})),
        selectSeconds_(statementSeconds(registry).with({kind_, "select"})) {}

  std::string_view kind() const override { return kind_; }
  LedgerPool pool() const override { return inner_->pool(); }
  void measure(metrics::Registry& registry) override { inner_->measure(registry); }
  LedgerStatus makeTable() override { return inner_->makeTable(); }
  // Not a client's statement: left out of the statement counts and durations.
  Readiness probe(Waits& waits, std::chrono::milliseconds within) override {
    return inner_->probe(waits, within);
  }

  LedgerStatus insertFlag(Waits& waits, std::string_view flagChecksum,
                          std::string_view keyChecksum, std::string_view cipherText) override {
    const Clock::time_point start = Clock::now();
    LedgerStatus status = inner_->insertFlag(waits, flagChecksum, keyChecksum, cipherText);
    // The error pointer refers into `status`, so done() has to finish with it before the return.
    done("insert", insertSeconds_, start, status ? nullptr : &status.error());
    return status;
  }

  LedgerResult<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) override {
    const Clock::time_point start = Clock::now();
    LedgerResult<Cursor> cursor = inner_->selectFlags(waits, keyChecksum);
    // Rows read later through the cursor add nothing to this duration, and a failure among them
    // leaves the outcome counted here as it was.
    done("select", selectSeconds_, start, cursor ? nullptr : &cursor.error());
    return cursor;
  }

 private:
  void done(std::string_view kind, metrics::Histogram& seconds, Clock::time_point start,
            const LedgerError* error) {
    // Failed statements are timed too. The duration is in seconds as a fraction: 250 ms is
    // observed as 0.25.
    seconds.observe(std::chrono::duration<double>(Clock::now() - start).count());
    // The counter is looked up on each call because the outcome is known only now; an insert that
    // fails with kLocked adds to "insert", "locked".
    statements_.with({kind_, kind, error ? outcomeLabel(error->code) : "ok"}).add();
  }

  // Must stay declared before kind_, and kind_ before the histograms: members are initialised in
  // this order, and each takes its value from the ones above.
  std::unique_ptr<Ledger> inner_;
  const std::string_view kind_;  // a literal of the inner ledger's
  metrics::CounterFamily& statements_;
  metrics::Histogram& insertSeconds_;
  metrics::Histogram& selectSeconds_;
};

}  // namespace

PoolMetrics::PoolMetrics(metrics::Registry& registry, std::string_view ledgerKind, bool retried)
    : waitSeconds(registry
                      .histogram("flagvault_ledger_pool_wait_seconds",
                                 "Time a statement waited for a ledger connection (PostgreSQL) "
                                 "or its turn (the file).",
                                 {"ledger"})
                      .with({ledgerKind})),
      // At 0 from the start, so that increase() and rate() see the first failover retry.
      retries(retried ? &registry
                             .counter("flagvault_ledger_retries_total",
                                      "Statements tried again on a fresh connection after the "
                                      "database was lost (a failover).",
                                      {"ledger"})
                             .with({ledgerKind})
                      : nullptr) {}

std::unique_ptr<Ledger> measuredLedger(std::unique_ptr<Ledger> ledger,
                                       metrics::Registry& registry) {
  return std::make_unique<MeasuredLedger>(std::move(ledger), registry);
}

void exposeLedgerPool(const Ledger& ledger, metrics::Registry& registry) {
  struct Gauge {
    std::string_view name;
    std::string_view help;
    // Which member of LedgerPool the gauge shows, so that one loop can register them all.
    std::size_t LedgerPool::*field;
  };
  static constexpr Gauge gauges[] = {
      {"flagvault_ledger_pool_in_use", "Ledger connections (or turns) held by statements now.",
       &LedgerPool::inUse},
      {"flagvault_ledger_pool_waiting", "Statements waiting for a connection or a turn now.",
       &LedgerPool::waiting},
      {"flagvault_ledger_pool_limit", "Most ledger connections held at once.",
       &LedgerPool::limit},
  };
  const std::string kind(ledger.kind());
  // The counter the alerts read, at 0 from the start, so that increase() and rate() see the
  // first event: client-caused duplicates (taken out of the 5xx share).
  statements(registry).with({kind, "insert", "duplicate_flag"});
  for (const Gauge& g : gauges) {
    // A ledger without a bound of its own (the file) has no limit to show.
    if (g.field == &LedgerPool::limit && ledger.pool().limit == 0) continue;
    // Each reading calls pool() afresh, so gauges rendered together may show slightly different
    // moments. The limit is tested for 0 only once, at registration. `field` is copied because `g`
    // ends with the loop, while the ledger is held by reference.
    registry
        .read(g.name, g.help, metrics::Type::kGauge, {"ledger"})
        .add({kind}, [&ledger, field = g.field] {
          return static_cast<double>(ledger.pool().*field);
        });
  }
}

}  // namespace flagvault::vault
