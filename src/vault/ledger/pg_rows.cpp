#include "vault/ledger/pg_rows.hpp"

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <utility>

#include "vault/ledger/pg_io.hpp"
#include "vault/ledger/pg_results.hpp"

namespace flagvault::vault {
namespace {

LedgerResult<std::string> value(const PGresult* result, int row) {
  if (PQgetisnull(result, row, 0) != 0) {
    return LedgerError{LedgerErrc::kNullFlagEnc, "flag_enc is NULL"};
  }
  return std::string(PQgetvalue(result, row, 0),
                     static_cast<std::size_t>(PQgetlength(result, row, 0)));
}

}  // namespace

LedgerStatus PgRows::start() {
  for (;;) {
    LedgerStatus sent = send();
    if (sent) retries_.ended();
    if (sent || !retries_.again(sent.error())) return sent;
  }
}

void PgRows::fetch(RowBatch& batch) {
  batch.rows.clear();
  std::size_t bytes = 0;
  for (;;) {
    LedgerStatus read = readInto(batch, bytes);
    if (read) return;
    LedgerStatus resumed = read;
    while (!resumed && retries_.again(resumed.error())) resumed = send();
    if (resumed) retries_.ended();
    if (!resumed) {
      batch.failure = resumed.error();
      batch.last = true;
      return;
    }
  }
}

void PgRows::close() noexcept {
  if (session_.conn == nullptr) return;
  // A cursor left before its last row still has rows on the way: its connection is closed
  // rather than drained (release() keeps only an idle one), so that ending a cursor never
  // waits.
  ledger_->release(std::exchange(session_, PgSession{}));
}

LedgerStatus PgRows::send() {
  close();
  const char* values[] = {key_.data()};
  const int lengths[] = {static_cast<int>(key_.size())};
  LedgerResult<PgLedger::Lease> lease =
      ledger_->run(waits_, {statement_, 1, values, lengths, true});
  if (!lease) return lease.error();
  session_ = lease.value().take();
  skip_ = served_;
  return LedgerStatus::success();
}

LedgerStatus PgRows::readInto(RowBatch& batch, std::size_t& bytes) {
  PGconn* conn = session_.conn;
  for (;;) {
    Result<PGresult*> next = pgNextResult(waits_, conn);
    if (!next) return clientError(conn, next.error().text);
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(next.value(), PQclear);
    if (result == nullptr) {
      batch.last = true;
      return LedgerStatus::success();
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
      LedgerError error = resultError(conn, result.get());
      result.reset();
      // What follows an error is read here, so that the connection can serve again.
      for (;;) {
        Result<PGresult*> rest = pgNextResult(waits_, conn);
        if (!rest || rest.value() == nullptr) break;
        PQclear(rest.value());
      }
      if (error.code == LedgerErrc::kConnectionLost) return error;
      batch.failure = std::move(error);
      batch.last = true;
      return LedgerStatus::success();
    }
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      if (skip_ > 0) {  // served before the select ran again
        --skip_;
        continue;
      }
      batch.rows.push_back(value(result.get(), row));
      ++served_;
      if (batch.rows.back()) bytes += batch.rows.back().value().size();
    }
    // Rows already at hand join the batch; for more, the cursor comes back.
    if (!batch.rows.empty() &&
        (batch.rows.size() >= kBatchRows || bytes >= kBatchBytes || PQisBusy(conn) != 0)) {
      return LedgerStatus::success();
    }
  }
}

}  // namespace flagvault::vault
