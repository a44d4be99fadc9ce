#pragma once
// A select's rows from PostgreSQL, streamed in single-row mode, so that a client with many
// flags is never held whole by libpq beside the cursor's batch. Should the server go away
// between two rows, the select runs again on a fresh connection and goes on after the rows
// already served: a client's rows only ever grow at their end (`seq` order), so they are the
// same rows.
//
// Thread safety: a cursor belongs to the request that selected, and waits through its Waits.

#include <cstddef>
#include <string>
#include <string_view>

#include "vault/ledger/ledger_metrics.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace flagvault::vault {

class PgRows final : public RowSource {
 public:
  // `statement`: the prepared select of `keyChecksum`'s rows, in `seq` order.
  PgRows(PgLedger* ledger, Waits& waits, std::string_view keyChecksum, const char* statement)
      : ledger_(ledger),
        waits_(waits),
        key_(keyChecksum),
        statement_(statement),
        retries_(waits, ledger->failoverWait_, ledger->failingOver_,
                 ledger->metrics_ != nullptr ? ledger->metrics_->retries : nullptr) {}
  ~PgRows() override { close(); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  // Sends the select, through a failover if there is one.
  LedgerStatus start();
  void fetch(RowBatch& batch) override;
  void close() noexcept override;

 private:
  // Sends the select on a connection of the pool (a broken one held so far goes first), to go
  // on after the rows served so far.
  LedgerStatus send();
  // Reads results into `batch` until it is full, no more rows are at hand, or the rows end
  // (then `last`); a failure the server reports ends the rows as well. Fails only when the
  // connection failed, with the rows read so far kept.
  LedgerStatus readInto(RowBatch& batch, std::size_t& bytes);

  PgLedger* ledger_;
  Waits& waits_;  // the selecting request's
  const std::string key_;
  const char* const statement_;
  PgLedger::Retries retries_;  // one failover budget for the whole select
  PgSession session_;
  std::size_t served_ = 0;  // rows handed to the cursor
  std::size_t skip_ = 0;    // rows to pass over after the select ran again
};

}  // namespace flagvault::vault
