#pragma once
// What libpq's failures mean to the ledger's callers, and statements run on a connection held
// outside the pool's accounting (setting up a session, making the table). The one place where
// a libpq error becomes a LedgerError.
//
// Codes: a duplicate of flags_pkey kDuplicateFlag, 55P03 kLocked, 53100 kDiskFull, 42P01
// kTableMissing, anything after which another try may go through (pg_failover.hpp)
// kConnectionLost, the rest kOther. A server's failure has its primary message; a failure on
// the client's side has libpq's first line without the server's host and port.
//
// Thread safety: as libpq's, one connection serves one caller at a time.

#include <string>
#include <string_view>

#include "common/waits.hpp"
#include "vault/ledger/ledger_error.hpp"

struct pg_conn;
struct pg_result;

namespace flagvault::vault {

// libpq's message on one line: lines joined by a space, the indentation of its hints dropped.
std::string oneLine(std::string_view message);

// What a client may read of libpq's own message: its first line, without the host and port
// of "connection to server at "h" (addr), port 5432 failed: ".
std::string withoutServer(std::string_view message);

// A failure on the client's side: the connection could not be made or was lost, unless it is
// still fine (a statement libpq refused to send, say). `conn` may be null.
LedgerError clientError(pg_conn* conn, std::string_view message);

// The error of a failed statement; `result` may be null.
LedgerError resultError(pg_conn* conn, const pg_result* result);

// Reads the results of the statement just sent, as PQexec would, and checks the last one
// (rows allowed or not), each wait ending by `deadline`.
[[nodiscard]] LedgerStatus finish(Waits& waits, pg_conn* conn, bool rowsAllowed,
                                  Deadline deadline = kNoDeadline);

// Runs statements without parameters, as finish() reads them.
[[nodiscard]] LedgerStatus command(Waits& waits, pg_conn* conn, const char* sql,
                                   Deadline deadline = kNoDeadline);

}  // namespace flagvault::vault
