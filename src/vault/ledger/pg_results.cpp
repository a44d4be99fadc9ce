/*
 * Turns libpq failures into ledger errors and runs statements on one connection to their last
 * result. command() queues the SQL and hands over to finish(), which flushes it, waits for the
 * result and judges its status. A failed statement goes to resultError(), which takes the server's
 * fields when there are any and otherwise falls back to clientError(). Both read the connection's
 * state as they run, so an error has to be built before the connection is closed or reset.
 */
#include "vault/ledger/pg_results.hpp"

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "vault/ledger/pg_failover.hpp"
#include "vault/ledger/pg_io.hpp"

namespace flagvault::vault {
namespace {

constexpr std::string_view kPrimaryKeyName = "flags_pkey";

PgLink linkOf(PGconn* conn) {
  return conn == nullptr || PQstatus(conn) == CONNECTION_BAD ? PgLink::kBroken : PgLink::kOpen;
}

// What the server's SQLSTATE means to the ledger's callers.
LedgerErrc ledgerCode(std::string_view state, const char* constraint, PgLink link) {
  // Asked before the states below, so a failure judged retryable is kConnectionLost whatever its
  // SQLSTATE.
  if (pgRetryable(pgVerdict({state, link}))) return LedgerErrc::kConnectionLost;
  if (state == "23505") {
    // The null test comes first: comparing a null pointer with a string_view is undefined
    // behaviour.
    return constraint != nullptr && constraint == kPrimaryKeyName ? LedgerErrc::kDuplicateFlag
                                                                   : LedgerErrc::kOther;
  }
  if (state == "55P03") return LedgerErrc::kLocked;        // lock_not_available
  if (state == "53100") return LedgerErrc::kDiskFull;      // disk_full
  if (state == "42P01") return LedgerErrc::kTableMissing;  // undefined_table
  return LedgerErrc::kOther;
}

}  // namespace

std::string oneLine(std::string_view message) {
  std::string line;
  bool space = false;
  for (char ch : message) {
    if (ch == '\n' || ch == '\t' || ch == '\r') {
      space = !line.empty();
      continue;
    }
    // Written only once another character follows, so a trailing break leaves nothing and a run of
    // breaks gives one space: "a\n\t\tb\n" becomes "a b".
    if (space) line.push_back(' ');
    space = false;
    line.push_back(ch);
  }
  return line;
}

std::string withoutServer(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  if (message.starts_with("connection to server")) {
    const std::size_t cause = message.find("failed: ");
    // 8 is the length of "failed: ", so "connection to server ... failed: timeout expired" becomes
    // "timeout expired".
    if (cause != std::string_view::npos) message.remove_prefix(cause + 8);
  }
  if (message.empty()) return "ledger connection failed";
  return std::string(message);
}

LedgerError clientError(PGconn* conn, std::string_view message) {
  // The empty SQLSTATE matches none of the listed states, so the code is kConnectionLost or
  // kOther.
  return {ledgerCode("", nullptr, linkOf(conn)), withoutServer(message)};
}

LedgerError resultError(PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // A message from the server; one libpq made itself has no fields.
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        primary != nullptr && state != nullptr) {
      return {ledgerCode(state, PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME),
                         linkOf(conn)),
              primary};
    }
    if (const char* own = PQresultErrorMessage(result); own != nullptr && *own != '\0') {
      return clientError(conn, own);
    }
  }
  return clientError(conn, PQerrorMessage(conn));
}

LedgerStatus finish(Waits& waits, PGconn* conn, bool rowsAllowed, Deadline deadline) {
  if (!pgFlush(waits, conn, deadline)) return resultError(conn, nullptr);
  Result<PGresult*> last = pgLastResult(waits, conn, deadline);
  if (!last) return clientError(conn, last.error().text);
  PGresult* result = last.value();
  LedgerStatus status;
  const ExecStatusType state = PQresultStatus(result);  // a null result: a fatal error
  if (state != PGRES_COMMAND_OK && !(rowsAllowed && state == PGRES_TUPLES_OK)) {
    status = resultError(conn, result);
  }
  // Cleared only after resultError(), which reads fields stored inside the result; PQclear accepts
  // null.
  PQclear(result);
  return status;
}

LedgerStatus command(Waits& waits, PGconn* conn, const char* sql, Deadline deadline) {
  // 1 means only that the statement was queued; the server's verdict is read in finish().
  if (PQsendQuery(conn, sql) != 1) return resultError(conn, nullptr);
  return finish(waits, conn, true, deadline);
}

}  // namespace flagvault::vault
