#include "vault/ledger/pg_io.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace flagvault::vault {
namespace {

// connect_timeout as libpq's blocking connect reads it: an integer, blanks around it allowed,
// below 2 s raised to 2, 0 or less for no bound. A value it cannot read fails the connection
// with libpq's own words.
Result<int> connectTimeout(PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return Error{"out of memory"};
  const char* found = nullptr;
  std::string value;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) {
      value = option->val;
      found = value.c_str();
    }
  }
  PQconninfoFree(options);
  if (found == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(found, &end, 10);
  while (end != nullptr && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == found || errno != 0 || seconds < INT_MIN || seconds > INT_MAX || *end != '\0') {
    return Error{std::string(PQerrorMessage(conn)) + "invalid integer value \"" + value +
                 "\" for connection option \"connect_timeout\"\n"};
  }
  if (seconds <= 0) return 0;
  return seconds < 2 ? 2 : static_cast<int>(seconds);
}

// The host and address libpq is trying now; its time starts again when this changes.
std::string attempt(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* address = PQhostaddr(conn);
  const char* port = PQport(conn);
  return std::string(host != nullptr ? host : "") + '\n' + (address != nullptr ? address : "") +
         '\n' + (port != nullptr ? port : "");
}

Deadline deadlineAfter(int seconds) {
  return seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : kNoDeadline;
}

}  // namespace

Result<PGconn*> pgConnect(Waits& waits, const char* const* keys, const char* const* values,
                          bool expandDbname, Deadline until) {
  PGconn* conn = PQconnectStartParams(keys, values, expandDbname ? 1 : 0);
  if (conn == nullptr) return Error{"out of memory"};
  const auto fail = [conn](std::string text) {
    PQfinish(conn);
    return Error{std::move(text)};
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(PQerrorMessage(conn));
  const Result<int> timeout = connectTimeout(conn);
  if (!timeout) return fail(timeout.error().text);
  std::string tried = attempt(conn);
  Deadline deadline = deadlineAfter(timeout.value());
  // Until the first poll, libpq waits for the socket to take the connection request.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED) return fail(PQerrorMessage(conn));
    if (polled == PGRES_POLLING_READING || polled == PGRES_POLLING_WRITING) {
      // The socket changes from one address to the next: asked again every time.
      const FdEvent event =
          polled == PGRES_POLLING_READING ? FdEvent::kReadable : FdEvent::kWritable;
      if (!waits.waitFd(PQsocket(conn), event, std::min(deadline, until))) {
        // libpq's blocking connect says the same after the host it was trying.
        return fail(std::string(PQerrorMessage(conn)) + "timeout expired\n");
      }
    }
    polled = PQconnectPoll(conn);
    if (std::string now = attempt(conn); now != tried) {
      tried = std::move(now);
      deadline = deadlineAfter(timeout.value());
    }
  }
  if (PQsetnonblocking(conn, 1) != 0) return fail(PQerrorMessage(conn));
  return conn;
}

bool pgFlush(Waits& waits, PGconn* conn, Deadline deadline) {
  for (;;) {
    const int left = PQflush(conn);
    if (left == 0) return true;
    if (left < 0) return false;
    // libpq has read what the server sent before saying 1, and what it sends while this waits
    // for room is read next round: the server never waits on us while we wait on it.
    if (!waits.waitFd(PQsocket(conn), FdEvent::kWritable, deadline)) return false;
    if (PQconsumeInput(conn) == 0) return false;
  }
}

Result<PGresult*> pgNextResult(Waits& waits, PGconn* conn, Deadline deadline) {
  // A connection found closed leaves PQisBusy false: PQgetResult then returns the error at
  // once, as the blocking call would.
  while (PQisBusy(conn) != 0) {
    if (!waits.waitFd(PQsocket(conn), FdEvent::kReadable, deadline)) {
      return Error{"timeout expired"};
    }
    if (PQconsumeInput(conn) == 0 && PQisBusy(conn) != 0) return Error{PQerrorMessage(conn)};
  }
  return PQgetResult(conn);
}

Result<PGresult*> pgLastResult(Waits& waits, PGconn* conn, Deadline deadline) {
  PGresult* last = nullptr;
  for (;;) {
    Result<PGresult*> next = pgNextResult(waits, conn, deadline);
    if (!next) {
      PQclear(last);
      return next.error();
    }
    if (next.value() == nullptr) return last;
    PQclear(last);
    last = next.value();
    if (PQstatus(conn) == CONNECTION_BAD) return last;  // nothing more will come
  }
}

}  // namespace flagvault::vault
