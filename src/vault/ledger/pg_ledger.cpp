#include "vault/ledger/pg_ledger.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/constants.hpp"
#include "common/scope_exit.hpp"
#include "vault/ledger/pg_io.hpp"

namespace flagvault::vault {
namespace {

// The two-key advisory lock under which instances make the table one at a time; the
// one-key locks of the inserts live in a separate key space.
constexpr const char* kCreateSql = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(1718378855, 1);
CREATE TABLE IF NOT EXISTS flags (
  flag_checksum TEXT PRIMARY KEY,
  key_checksum TEXT,
  flag_enc TEXT,
  seq BIGINT GENERATED ALWAYS AS IDENTITY
);
CREATE INDEX IF NOT EXISTS flags_key_checksum_seq ON flags (key_checksum, seq);
COMMIT;
)sql";

// One statement, so one round trip and its own transaction: the lock on the key checksum is
// taken before the row draws its `seq`, and held until the commit.
constexpr const char* kInsertName = "flagvault_insert";
constexpr const char* kInsertSql =
    "WITH turn AS (SELECT pg_advisory_xact_lock(hashtextextended($2::text, 0))) "
    "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
    "SELECT $1::text, $2::text, $3::text FROM turn";
constexpr const char* kSelectName = "flagvault_select";
constexpr const char* kSelectSql =
    "SELECT flag_enc FROM flags WHERE key_checksum = $1::text ORDER BY seq";

constexpr Oid kTextOid = 25;
constexpr std::string_view kPrimaryKeyName = "flags_pkey";

const std::string kLockTimeoutSql =
    "SET lock_timeout = " + std::to_string(constants::kBusyTimeoutMs);

// libpq's message on one line: lines joined by a space, the indentation of its hints dropped.
std::string oneLine(std::string_view message) {
  std::string line;
  bool space = false;
  for (char ch : message) {
    if (ch == '\n' || ch == '\t' || ch == '\r') {
      space = !line.empty();
      continue;
    }
    if (space) line.push_back(' ');
    space = false;
    line.push_back(ch);
  }
  return line;
}

// What a client may read of libpq's own message: its first line, without the host and port
// of "connection to server at "h" (addr), port 5432 failed: ".
std::string withoutServer(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  if (message.starts_with("connection to server")) {
    const std::size_t cause = message.find("failed: ");
    if (cause != std::string_view::npos) message.remove_prefix(cause + 8);
  }
  if (message.empty()) return "ledger connection failed";
  return std::string(message);
}

// A failure on the client's side: the connection could not be made or was lost, unless it is
// still fine (a statement libpq refused to send, say).
LedgerError clientError(PGconn* conn, std::string_view message) {
  const bool lost = conn == nullptr || PQstatus(conn) == CONNECTION_BAD;
  return {lost ? LedgerErrc::kConnectionLost : LedgerErrc::kOther, withoutServer(message)};
}

// What the server's SQLSTATE means to the ledger's callers.
LedgerErrc ledgerCode(std::string_view state, const char* constraint) {
  if (state == "23505") {
    return constraint != nullptr && constraint == kPrimaryKeyName ? LedgerErrc::kDuplicateFlag
                                                                   : LedgerErrc::kOther;
  }
  if (state == "55P03") return LedgerErrc::kLocked;      // lock_not_available
  if (state == "53100") return LedgerErrc::kDiskFull;    // disk_full
  if (state == "42P01") return LedgerErrc::kTableMissing;  // undefined_table
  // Connection exceptions, and the server shutting the session down or starting up.
  if (state.starts_with("08") || state.starts_with("57P")) return LedgerErrc::kConnectionLost;
  return LedgerErrc::kOther;
}

// The error of a failed statement; `result` may be null.
LedgerError resultError(PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // A message from the server; one libpq made itself has no fields.
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        primary != nullptr && state != nullptr) {
      return {ledgerCode(state, PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME)), primary};
    }
    if (const char* own = PQresultErrorMessage(result); own != nullptr && *own != '\0') {
      return clientError(conn, own);
    }
  }
  return clientError(conn, PQerrorMessage(conn));
}

// Reads the results of the statement just sent, as PQexec would, and checks the last one.
LedgerStatus finish(Waits& waits, PGconn* conn, bool rowsAllowed) {
  if (!pgFlush(waits, conn)) return resultError(conn, nullptr);
  Result<PGresult*> last = pgLastResult(waits, conn);
  if (!last) return clientError(conn, last.error().text);
  PGresult* result = last.value();
  LedgerStatus status;
  const ExecStatusType state = PQresultStatus(result);  // a null result: a fatal error
  if (state != PGRES_COMMAND_OK && !(rowsAllowed && state == PGRES_TUPLES_OK)) {
    status = resultError(conn, result);
  }
  PQclear(result);
  return status;
}

// Runs statements without parameters.
LedgerStatus command(Waits& waits, PGconn* conn, const char* sql) {
  if (PQsendQuery(conn, sql) != 1) return resultError(conn, nullptr);
  return finish(waits, conn, true);
}

void ignoreNotice(void*, const char*) {}

// Whether an idle connection can take a statement. The server says nothing to an idle
// session except when it ends it ("terminating connection due to administrator command", then
// the end of the stream), so anything to read means the connection is gone or going: a new one
// serves the statement instead of it failing.
bool stillOpen(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd waiting{PQsocket(conn), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

}  // namespace

bool pgUriReadable(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

// ---- PgRows ----

// A select's connection, its rows streamed in single-row mode, so that a client with many
// flags is never held whole by libpq beside the cursor's batch.
class PgRows final : public RowSource {
 public:
  PgRows(PgLedger* ledger, Waits& waits) : ledger_(ledger), waits_(waits) {}
  ~PgRows() override { close(); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  void hold(PgSession session) { session_ = session; }

  void fetch(RowBatch& batch) override {
    batch.rows.clear();
    PGconn* conn = session_.conn;
    std::size_t bytes = 0;
    for (;;) {
      Result<PGresult*> next = pgNextResult(waits_, conn);
      if (!next) {
        batch.failure = clientError(conn, next.error().text);
        batch.last = true;
        return;
      }
      std::unique_ptr<PGresult, void (*)(PGresult*)> result(next.value(), PQclear);
      if (result == nullptr) {
        batch.last = true;
        return;
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
        batch.failure = resultError(conn, result.get());
        result.reset();
        // What follows an error is read here, so that the connection can serve again.
        for (;;) {
          Result<PGresult*> rest = pgNextResult(waits_, conn);
          if (!rest || rest.value() == nullptr) break;
          PQclear(rest.value());
        }
        batch.last = true;
        return;
      }
      for (int row = 0; row < PQntuples(result.get()); ++row) {
        batch.rows.push_back(value(result.get(), row));
        if (batch.rows.back()) bytes += batch.rows.back().value().size();
      }
      // Rows already at hand join the batch; for more, the cursor comes back.
      if (!batch.rows.empty() &&
          (batch.rows.size() >= kBatchRows || bytes >= kBatchBytes || PQisBusy(conn) != 0)) {
        return;
      }
    }
  }

  void close() noexcept override {
    if (session_.conn == nullptr) return;
    // A cursor left before its last row still has rows on the way: its connection is closed
    // rather than drained (release() keeps only an idle one), so that ending a cursor never
    // waits.
    ledger_->release(std::exchange(session_, PgSession{}));
  }

 private:
  static LedgerResult<std::string> value(const PGresult* result, int row) {
    if (PQgetisnull(result, row, 0) != 0) {
      return LedgerError{LedgerErrc::kNullFlagEnc, "flag_enc is NULL"};
    }
    return std::string(PQgetvalue(result, row, 0),
                       static_cast<std::size_t>(PQgetlength(result, row, 0)));
  }

  PgLedger* ledger_;
  Waits& waits_;  // the selecting request's
  PgSession session_;
};

// ---- PgLedger ----

void CloseSession::operator()(PgSession& session) const noexcept { PQfinish(session.conn); }

PgLedger::PgLedger(std::string uri, std::size_t maxConnections)
    : uri_(std::move(uri)), places_(maxConnections), idle_(maxConnections) {}

PgLedger::~PgLedger() = default;

LedgerResult<PgSession> PgLedger::connect(Waits& waits) const {
  // The URI's parameters come after ours and win; PG* variables fill what both leave out.
  const char* keys[4];
  const char* values[4];
  int n = 0;
  // Without a bound libpq waits for ever on a host that drops packets.
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keys[n] = "connect_timeout";
    values[n++] = "5";
  }
  keys[n] = "fallback_application_name";
  values[n++] = "flagvault";
  keys[n] = "dbname";
  values[n++] = uri_.c_str();
  keys[n] = nullptr;
  values[n] = nullptr;
  Result<PGconn*> opened = pgConnect(waits, keys, values);
  if (!opened) return LedgerError{LedgerErrc::kConnectionLost, opened.error().text};
  PGconn* conn = opened.value();
  // "relation already exists, skipping" and the like would reach standard error.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  if (LedgerStatus set = command(waits, conn, kLockTimeoutSql.c_str()); !set) {
    PQfinish(conn);
    return set.error();
  }
  return PgSession{conn, false};
}

LedgerStatus PgLedger::prepare(Waits& waits, PgSession& session) {
  if (session.prepared) return LedgerStatus::success();
  const Oid types[] = {kTextOid, kTextOid, kTextOid};
  for (const auto& [name, sql, count] : {std::tuple{kInsertName, kInsertSql, 3},
                                         std::tuple{kSelectName, kSelectSql, 1}}) {
    if (PQsendPrepare(session.conn, name, sql, count, types) != 1) {
      return resultError(session.conn, nullptr);
    }
    if (LedgerStatus status = finish(waits, session.conn, false); !status) return status;
  }
  session.prepared = true;
  return LedgerStatus::success();
}

LedgerResult<PgLedger::Lease> PgLedger::acquire(Waits& waits) {
  const auto wait = std::chrono::milliseconds(constants::kBusyTimeoutMs);
  if (!places_.take(waits, Clock::now() + wait)) {
    return LedgerError{LedgerErrc::kOther, "no ledger connection came free within " +
                                               std::to_string(constants::kBusyTimeoutMs / 1000) +
                                               " s"};
  }
  // The place is given back on every way out, a failed allocation included.
  ScopeExit place([this] { places_.give(); });
  if (std::optional<PgSession> idle = idle_.take()) {
    if (stillOpen(idle->conn)) {
      place.dismiss();
      return Lease(this, *idle);
    }
    idle_.close(*idle);  // its place goes to a new connection
  }
  LedgerResult<PgSession> fresh = connect(waits);
  if (!fresh) return fresh.error();
  place.dismiss();
  return Lease(this, fresh.value());
}

void PgLedger::release(PgSession session) noexcept {
  if (PQstatus(session.conn) == CONNECTION_OK &&
      PQtransactionStatus(session.conn) == PQTRANS_IDLE) {
    idle_.putBack(session);
  } else {
    idle_.close(session);
  }
  // After the connection is idle: whoever takes the place finds it there.
  places_.give();
}

LedgerResult<PgLedger::Lease> PgLedger::run(Waits& waits, const Statement& statement) {
  LedgerResult<Lease> lease = acquire(waits);
  if (!lease) {
    const LedgerError& error = lease.error();
    return LedgerError{error.code, withoutServer(error.message)};
  }
  PgSession& session = lease.value().session();
  if (LedgerStatus prepared = prepare(waits, session); !prepared) return prepared.error();
  const int formats[] = {1, 1, 1};
  if (PQsendQueryPrepared(session.conn, statement.name, statement.count, statement.values,
                          statement.lengths, formats, 0) != 1) {
    return resultError(session.conn, nullptr);
  }
  if (statement.streamed) {
    PQsetSingleRowMode(session.conn);  // refused, the rows come in one result: also fine
    if (!pgFlush(waits, session.conn)) return resultError(session.conn, nullptr);
    return lease;
  }
  if (LedgerStatus done = finish(waits, session.conn, false); !done) return done.error();
  return lease;
}

LedgerStatus PgLedger::makeTable() {
  // At start-up, before any request: the thread may block.
  Waits& waits = blockingWaits();
  LedgerResult<Lease> lease = acquire(waits);
  if (!lease) return LedgerError{lease.error().code, oneLine(lease.error().message)};
  PGconn* conn = lease.value().conn();
  where_ = std::string("database \"") + PQdb(conn) + "\" on " + PQhost(conn) + ":" + PQport(conn);
  LedgerStatus status = command(waits, conn, kCreateSql);
  if (!status) return LedgerError{status.error().code, oneLine(status.error().message)};
  return status;
}

LedgerStatus PgLedger::insertFlag(Waits& waits, std::string_view flagChecksum,
                            std::string_view keyChecksum, std::string_view cipherText) {
  // Binary parameters: the bytes as they are, with their length, no terminator needed.
  const char* values[] = {flagChecksum.data(), keyChecksum.data(), cipherText.data()};
  const int lengths[] = {static_cast<int>(flagChecksum.size()),
                         static_cast<int>(keyChecksum.size()),
                         static_cast<int>(cipherText.size())};
  LedgerResult<Lease> done = run(waits, {kInsertName, 3, values, lengths, false});
  if (!done) return done.error();
  return LedgerStatus::success();
}

LedgerResult<Cursor> PgLedger::selectFlags(Waits& waits, std::string_view keyChecksum) {
  auto rows = std::make_unique<PgRows>(this, waits);
  const char* values[] = {keyChecksum.data()};
  const int lengths[] = {static_cast<int>(keyChecksum.size())};
  LedgerResult<Lease> lease = run(waits, {kSelectName, 1, values, lengths, true});
  if (!lease) return lease.error();
  rows->hold(lease.value().take());
  return Cursor(std::move(rows));
}

}  // namespace flagvault::vault
