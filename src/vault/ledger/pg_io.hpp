#pragma once
// libpq without blocking a thread: a connection is opened with PQconnectStartParams and
// PQconnectPoll, and a statement, sent with a PQsend* call on a connection in non-blocking
// mode, is flushed and read with PQflush, PQconsumeInput and PQisBusy. Every wait is a wait on
// the connection's socket through the caller's Waits, so a request suspends where libpq's
// blocking calls would hold its thread. Errors read as the blocking calls would report them.
//
// Thread safety: a connection serves one caller at a time, as in libpq; the functions share
// nothing else.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/waits.hpp"
#include "vault/ledger/pg_failover.hpp"

struct pg_conn;
struct pg_result;

namespace flagvault::vault {

// A connection attempt that failed: libpq's whole message, worded as its default verbosity
// words it, and what it tells of the server.
struct PgConnectError {
  std::string text;
  std::string sqlstate;  // the code of the server's last refusal; empty when none refused
  PgLink link = PgLink::kConnectFailed;
};

// Opens a connection as PQconnectdbParams(keys, values, expandDbname) would, in non-blocking
// mode. Each host or address tried gets the connection's connect_timeout, read from PQconninfo
// (at least 2 s, none if 0), as in libpq's blocking connect; but one that runs out of time ends
// the whole attempt, where the blocking connect would go on to the next. The whole attempt
// also ends at `deadline`. A failure's text is libpq's whole message ("timeout expired" last
// when time ran out). Host names are resolved by libpq itself, which blocks for it. The
// connection comes back with libpq's default error verbosity and notice processor.
Result<pg_conn*, PgConnectError> pgConnect(Waits& waits, const char* const* keys,
                                           const char* const* values, bool expandDbname,
                                           Deadline deadline = kNoDeadline);

// libpq's message of a failed connection attempt made with PQERRORS_VERBOSE, split into the
// SQLSTATE of the server's last refusal (empty if none) and the message as the default
// verbosity words it: without the code after each refusal's severity and without the
// location line that follows the refusal. Only the message's layout is read, never its words:
// the server's are in its lc_messages.
struct PgWording {
  std::string text;
  std::string sqlstate;
};
PgWording pgDefaultWording(std::string_view verbose);

// Sends what libpq holds of the statement just queued by a PQsend* call. False: the
// connection failed (PQerrorMessage says why), or `deadline` passed first.
[[nodiscard]] bool pgFlush(Waits& waits, pg_conn* conn, Deadline deadline = kNoDeadline);

// The next result of the statement in progress, as PQgetResult returns it (null after the
// last one), once libpq has it. Fails with libpq's message when the connection fails in a
// way that would leave PQgetResult waiting, and with "timeout expired" when `deadline` passes
// first; the connection then stays busy, so it is not reused.
Result<pg_result*> pgNextResult(Waits& waits, pg_conn* conn, Deadline deadline = kNoDeadline);

// Every result of the statement in progress, as PQexec reads them: the last one (null if
// none), the others cleared. Fails as pgNextResult.
Result<pg_result*> pgLastResult(Waits& waits, pg_conn* conn, Deadline deadline = kNoDeadline);

}  // namespace flagvault::vault
