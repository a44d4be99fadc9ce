#pragma once
// libpq without blocking a thread: a connection is opened with PQconnectStartParams and
// PQconnectPoll, and a statement, sent with a PQsend* call on a connection in non-blocking
// mode, is flushed and read with PQflush, PQconsumeInput and PQisBusy. Every wait is a wait on
// the connection's socket through the caller's Waits, so a request suspends where libpq's
// blocking calls would hold its thread. Errors read as the blocking calls would report them.
//
// Thread safety: a connection serves one caller at a time, as in libpq; the functions share
// nothing else.

#include "common/result.hpp"
#include "common/waits.hpp"

struct pg_conn;
struct pg_result;

namespace flagvault::vault {

// Opens a connection as PQconnectdbParams(keys, values, expandDbname) would, in non-blocking mode. Each
// host or address tried gets the connection's connect_timeout, read from PQconninfo (at
// least 2 s, none if 0), as in libpq's blocking connect; but one that runs out of time ends
// the whole attempt, where the blocking connect would go on to the next. The whole attempt
// also ends at `deadline`. A failure's text is libpq's whole message ("timeout expired" last
// when time ran out). Host names are resolved by libpq itself, which blocks for it.
Result<pg_conn*> pgConnect(Waits& waits, const char* const* keys, const char* const* values,
                           bool expandDbname, Deadline deadline = kNoDeadline);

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
