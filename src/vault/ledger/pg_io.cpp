#include "vault/ledger/pg_io.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

bool isCodeChar(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isNameChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

// Where the code of a refusal begins in a line worded by PQERRORS_VERBOSE: its severity, two
// spaces, five code characters, a colon and a space ("FATAL:  57P03: ..."); npos if none.
std::size_t codeAt(std::string_view line) {
  for (std::size_t colon = line.find(":  "); colon != line.npos;
       colon = line.find(":  ", colon + 1)) {
    const std::size_t code = colon + 3;
    if (line.size() >= code + 7 && line.substr(code + 5, 2) == ": " &&
        std::all_of(line.begin() + code, line.begin() + code + 5, isCodeChar)) {
      return code;
    }
  }
  return line.npos;
}

// Whether `line` is the location a verbose refusal ends with: a label, two spaces, then
// "routine, file:line" ("LOCATION:  auth_failed, auth.c:334"). Only its shape is read: the
// label is in libpq's language.
bool isLocation(std::string_view line) {
  const std::size_t colon = line.rfind(':');
  if (colon == line.npos || colon + 1 == line.size() ||
      !std::all_of(line.begin() + colon + 1, line.end(), isDigit)) {
    return false;
  }
  const std::size_t comma = line.rfind(", ", colon);
  if (comma == line.npos || comma == 0) return false;
  const std::size_t label = line.rfind("  ", comma - 1);
  if (label == line.npos || comma == label + 2) return false;
  const std::string_view file = line.substr(comma + 2, colon - comma - 2);
  const std::string_view routine = line.substr(label + 2, comma - label - 2);
  // A source file's name ("auth.c", "scan.l").
  return file.find('.') != file.npos && file.find_first_of(" ,") == file.npos &&
         std::all_of(routine.begin(), routine.end(), isNameChar);
}

// The root certificate that sslmode=verify-ca or verify-full needs is missing: a setting.
// libpq says so with no code, in words only, its own in this process's locale (never the
// server's), so this one case reads them.
bool rootCertificateMissing(std::string_view text) {
  const std::size_t named = text.find("root certificate file \"");
  return named != text.npos && text.find("\" does not exist", named) != text.npos;
}

// A notice the server sends as the session starts (a warning), worded as the default notice
// processor would print it.
void printNotice(void*, const char* message) {
  std::fputs(pgDefaultWording(message).text.c_str(), stderr);
}

// The failed attempt on `conn`, which it closes; `verbose`: libpq's message of it.
PgConnectError failure(PGconn* conn, const std::string& verbose) {
  PgWording wording = pgDefaultWording(verbose);
  PgConnectError error{std::move(wording.text), std::move(wording.sqlstate),
                       PgLink::kConnectFailed};
  if (error.sqlstate.empty()) {
    if (PQconnectionNeedsPassword(conn) != 0) {
      error.link = PgLink::kNeedsPassword;
    } else if (PQparameterStatus(conn, "server_version") != nullptr) {
      // The server reports its settings once the session is up: what failed after that is
      // libpq's own check of what the server may do now (target_session_attrs).
      error.link = PgLink::kSessionRejected;
    } else if (rootCertificateMissing(error.text)) {
      error.link = PgLink::kSettingRefused;
    }
  }
  PQfinish(conn);
  return error;
}

}  // namespace

PgWording pgDefaultWording(std::string_view verbose) {
  PgWording wording;
  bool refusal = false;  // within a refusal, before its location line
  while (!verbose.empty()) {
    const std::size_t end = verbose.find('\n');
    const std::string_view line = verbose.substr(0, end);
    const std::string_view ending = end == verbose.npos ? "" : "\n";
    verbose.remove_prefix(end == verbose.npos ? verbose.size() : end + 1);
    if (refusal) {
      // Its detail and hint read as in the default wording; its location is not there.
      if (isLocation(line)) {
        refusal = false;
      } else {
        wording.text.append(line).append(ending);
      }
      continue;
    }
    const std::size_t code = codeAt(line);
    if (code == line.npos) {
      wording.text.append(line).append(ending);
      continue;
    }
    wording.sqlstate = line.substr(code, 5);
    wording.text.append(line.substr(0, code)).append(line.substr(code + 7)).append(ending);
    refusal = true;
  }
  return wording;
}

Result<PGconn*, PgConnectError> pgConnect(Waits& waits, const char* const* keys,
                                          const char* const* values, bool expandDbname,
                                          Deadline until) {
  PGconn* conn = PQconnectStartParams(keys, values, expandDbname ? 1 : 0);
  if (conn == nullptr) return PgConnectError{"out of memory", "", PgLink::kConnectFailed};
  // Failed already: a parameter libpq refused (which the URI's check at start-up rules out but
  // for PG* variables), or a connection refused at once (a Unix socket that is not there).
  if (PQstatus(conn) == CONNECTION_BAD) return failure(conn, PQerrorMessage(conn));
  const Result<int> timeout = connectTimeout(conn);
  if (!timeout) {
    PQfinish(conn);
    return PgConnectError{timeout.error().text, "", PgLink::kSettingRefused};
  }
  // A refusal of the server's then carries its SQLSTATE, which the default wording leaves out.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  const PQnoticeProcessor printer = PQsetNoticeProcessor(conn, printNotice, nullptr);
  std::string tried = attempt(conn);
  Deadline deadline = deadlineAfter(timeout.value());
  // Until the first poll, libpq waits for the socket to take the connection request.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED) return failure(conn, PQerrorMessage(conn));
    if (polled == PGRES_POLLING_READING || polled == PGRES_POLLING_WRITING) {
      // The socket changes from one address to the next: asked again every time.
      const FdEvent event =
          polled == PGRES_POLLING_READING ? FdEvent::kReadable : FdEvent::kWritable;
      if (!waits.waitFd(PQsocket(conn), event, std::min(deadline, until))) {
        // libpq's blocking connect says the same after the host it was trying.
        return failure(conn, std::string(PQerrorMessage(conn)) + "timeout expired\n");
      }
    }
    polled = PQconnectPoll(conn);
    if (std::string now = attempt(conn); now != tried) {
      tried = std::move(now);
      deadline = deadlineAfter(timeout.value());
    }
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  PQsetNoticeProcessor(conn, printer, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) {
    PgConnectError error{PQerrorMessage(conn), "", PgLink::kConnectFailed};
    PQfinish(conn);
    return error;
  }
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
