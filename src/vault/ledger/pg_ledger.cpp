#include "vault/ledger/pg_ledger.hpp"

#include <libpq-fe.h>
#include <openssl/rand.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/scope_exit.hpp"
#include "vault/ledger/ledger_metrics.hpp"
#include "vault/ledger/pg_failover.hpp"
#include "vault/ledger/pg_io.hpp"
#include "vault/ledger/pg_results.hpp"
#include "vault/ledger/pg_rows.hpp"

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
ALTER TABLE flags ADD COLUMN IF NOT EXISTS attempt TEXT;
COMMIT;
)sql";

// One statement, so one round trip and its own transaction: the lock on the key checksum is
// taken before the row draws its `seq`, and held until the commit.
constexpr const char* kInsertName = "flagvault_insert";
constexpr const char* kInsertSql =
    "WITH turn AS (SELECT pg_advisory_xact_lock(hashtextextended($2::text, 0))) "
    "INSERT INTO flags (flag_checksum, key_checksum, flag_enc, attempt) "
    "SELECT $1::text, $2::text, $3::text, $4::text FROM turn";
// Whose attempt stored a flag: read after an insert whose outcome was lost with its connection.
constexpr const char* kAttemptName = "flagvault_attempt";
constexpr const char* kAttemptSql = "SELECT attempt FROM flags WHERE flag_checksum = $1::text";
constexpr const char* kSelectName = "flagvault_select";
constexpr const char* kSelectSql =
    "SELECT flag_enc FROM flags WHERE key_checksum = $1::text ORDER BY seq";
// The select of a sealed ledger, prepared beside the other on every connection (the
// connections of start-up serve before the ledger is known to be sealed).
constexpr const char* kSealedSelectName = "flagvault_select_sealed";
constexpr const char* kSealedSelectSql =
    "SELECT flag_checksum || ':' || flag_enc FROM flags WHERE key_checksum = $1::text ORDER BY seq";

constexpr Oid kTextOid = 25;

const std::string kLockTimeoutSql =
    "SET lock_timeout = " + std::to_string(kBusyTimeout.count());

void ignoreNotice(void*, const char*) {}

// True on a standby, or on a server that takes no writes now: only a failover mends either.
constexpr const char* kProbeSql =
    "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only')::boolean";

// A fresh token for one insert: 128 random bits in hex, so that no other attempt ever has it.
std::string attemptToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;  // only should OpenSSL's generator fail
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

// Whether an idle connection can take a statement. The server says nothing to an idle
// session except when it ends it ("terminating connection due to administrator command", then
// the end of the stream), so anything to read means the connection is gone or going: a new one
// serves the statement instead of it failing.
bool stillOpen(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd waiting{PQsocket(conn), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

// What a failed connection attempt means to the statement that needed it.
LedgerErrc connectCode(PgVerdict verdict) {
  return pgRetryable(verdict) ? LedgerErrc::kConnectionLost : LedgerErrc::kOther;
}

PgVerdict verdictOf(const PgConnectError& error) {
  return pgVerdict({error.sqlstate, error.link});
}

}  // namespace

void PgLedger::measure(metrics::Registry& registry) {
  metrics_ = std::make_unique<PoolMetrics>(registry, kind(), /*retries=*/true);
}

// ---- Retries ----

PgLedger::Retries::Retries(Waits& waits, std::chrono::seconds wait,
                           std::atomic<std::size_t>& inFailover, metrics::Counter* retried)
    : waits_(waits), failover_(wait), inFailover_(inFailover), retried_(retried) {}

bool PgLedger::Retries::again(const LedgerError& error) {
  // The code already holds the verdict: a lost connection, or a server that cannot serve now.
  const PgVerdict verdict =
      error.code == LedgerErrc::kConnectionLost ? PgVerdict::kLost : PgVerdict::kFinal;
  const PgFailover::Next next = failover_.failed(verdict, Clock::now());
  publish();
  if (!next.again) return false;
  if (retried_ != nullptr) retried_->add();
  waits_.pause(next.at);
  return true;
}

void PgLedger::Retries::ended() {
  failover_.succeeded();
  publish();
}

void PgLedger::Retries::publish() {
  if (failover_.failingOver() == counted_) return;
  counted_ = failover_.failingOver();
  if (counted_) {
    inFailover_.fetch_add(1, std::memory_order_relaxed);
  } else {
    inFailover_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// ---- PgLedger ----

void CloseSession::operator()(PgSession& session) const noexcept { PQfinish(session.conn); }

PgLedger::PgLedger(std::string uri, std::size_t maxConnections,
                   std::chrono::seconds failoverWait)
    : uri_(std::move(uri)),
      failoverWait_(failoverWait),
      targets_(pgConnectionTargets(uri_)),
      places_(maxConnections),
      idle_(maxConnections) {}

PgLedger::~PgLedger() = default;

LedgerResult<PgSession> PgLedger::connect(Waits& waits, Deadline deadline, PgVerdict* verdict) {
  // Ours first: the URI's parameters come after them and win; PG* variables fill what both
  // leave out.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const char* value) {
    keys.push_back(key);
    values.push_back(value);
  };
  // Without a bound libpq waits for ever on a host that drops packets.
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) add("connect_timeout", "5");
  add("fallback_application_name", "flagvault");
  // A server machine that is lost, not closed, answers nothing: keepalives and the TCP user
  // time-out turn that silence into a lost connection within seconds (TCP only).
  add("keepalives", "1");
  add("keepalives_idle", "5");
  add("keepalives_interval", "2");
  add("keepalives_count", "3");
  add("tcp_user_timeout", "10000");
  const std::size_t ours = keys.size();
  if (targets_.empty()) {
    add("dbname", uri_.c_str());
    add(nullptr, nullptr);
    Result<PGconn*, PgConnectError> opened =
        pgConnect(waits, keys.data(), values.data(), true, deadline);
    if (!opened) {
      const PgVerdict refusal = verdictOf(opened.error());
      if (verdict != nullptr) *verdict = refusal;
      return LedgerError{connectCode(refusal), opened.error().text};
    }
    return session(waits, opened.value(), deadline);
  }
  // Several hosts: each is tried in turn with a time of its own, from the one that served
  // last, so that a host that answers nothing (a frozen machine) costs one time-out, not every
  // attempt; libpq's own list would end the attempt at the first host that times out.
  const std::size_t first = preferred_.load(std::memory_order_relaxed);
  LedgerError last{LedgerErrc::kConnectionLost, "ledger connection failed"};
  bool reachable = false;  // a host refused for a wrong setting, not for its state
  PgVerdict refusal = PgVerdict::kLost;  // the last host's
  for (std::size_t n = 0; n < targets_.size(); ++n) {
    const std::size_t index = (first + n) % targets_.size();
    keys.resize(ours);
    values.resize(ours);
    for (const auto& [key, value] : targets_[index]) add(key.c_str(), value.c_str());
    add(nullptr, nullptr);
    Result<PGconn*, PgConnectError> opened =
        pgConnect(waits, keys.data(), values.data(), false, deadline);
    if (opened) {
      preferred_.store(index, std::memory_order_relaxed);
      return session(waits, opened.value(), deadline);
    }
    last.message = opened.error().text;
    refusal = verdictOf(opened.error());
    reachable = reachable || !pgRetryable(refusal);
  }
  // Every host failed: a wrong setting if one of them said so, since no failover mends it.
  if (reachable) last.code = LedgerErrc::kOther;
  if (verdict != nullptr) *verdict = refusal;
  return last;
}

LedgerResult<PgSession> PgLedger::session(Waits& waits, PGconn* conn, Deadline deadline) {
  // "relation already exists, skipping" and the like would reach standard error.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  if (LedgerStatus set = command(waits, conn, kLockTimeoutSql.c_str(), deadline); !set) {
    PQfinish(conn);
    return set.error();
  }
  return PgSession{conn, false};
}

LedgerStatus PgLedger::prepare(Waits& waits, PgSession& session) {
  if (session.prepared) return LedgerStatus::success();
  const Oid types[] = {kTextOid, kTextOid, kTextOid, kTextOid};
  for (const auto& [name, sql, count] : {std::tuple{kInsertName, kInsertSql, 4},
                                         std::tuple{kSelectName, kSelectSql, 1},
                                         std::tuple{kSealedSelectName, kSealedSelectSql, 1},
                                         std::tuple{kAttemptName, kAttemptSql, 1}}) {
    if (PQsendPrepare(session.conn, name, sql, count, types) != 1) {
      return resultError(session.conn, nullptr);
    }
    if (LedgerStatus status = finish(waits, session.conn, false); !status) return status;
  }
  session.prepared = true;
  return LedgerStatus::success();
}

LedgerResult<PgLedger::Lease> PgLedger::acquire(Waits& waits, Deadline deadline,
                                                PgVerdict* verdict) {
  const auto wait = kBusyTimeout;
  const Clock::time_point asked = Clock::now();
  const bool took = places_.take(waits, std::min(asked + wait, deadline));
  if (metrics_ != nullptr) {
    metrics_->waitSeconds.observe(std::chrono::duration<double>(Clock::now() - asked).count());
  }
  if (!took) {
    return LedgerError{LedgerErrc::kOther, "no ledger connection came free within " +
                                               std::to_string(kBusyTimeout.count() / 1000) +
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
  LedgerResult<PgSession> fresh = connect(waits, deadline, verdict);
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

LedgerResult<PgLedger::Lease> PgLedger::run(Waits& waits, const Statement& statement,
                                            bool* sent) {
  LedgerResult<Lease> lease = acquire(waits);
  if (!lease) {
    const LedgerError& error = lease.error();
    return LedgerError{error.code, withoutServer(error.message)};
  }
  PgSession& session = lease.value().session();
  if (LedgerStatus prepared = prepare(waits, session); !prepared) return prepared.error();
  const int formats[] = {1, 1, 1, 1};
  // From here on the server may have the statement, whatever becomes of its answer.
  if (sent != nullptr) *sent = true;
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
  // At start-up, before any request: the thread may block. A server that cannot be reached
  // ends the start at once, so that a wrong setting shows at once.
  Waits& waits = blockingWaits();
  LedgerResult<Lease> lease = acquire(waits);
  if (!lease) return LedgerError{lease.error().code, oneLine(lease.error().message)};
  PGconn* conn = lease.value().conn();
  where_ = std::string("database \"") + PQdb(conn) + "\" on " + PQhost(conn) + ":" + PQport(conn);
  LedgerStatus status = command(waits, conn, kCreateSql);
  if (!status) return LedgerError{status.error().code, oneLine(status.error().message)};
  return status;
}

LedgerResult<std::vector<std::string>> PgLedger::readColumn(std::string_view sql) {
  LedgerResult<Lease> lease = acquire(blockingWaits());
  if (!lease) return LedgerError{lease.error().code, oneLine(lease.error().message)};
  PGconn* conn = lease.value().conn();
  // PQexec blocks whatever the connection's mode: fine before anything is served.
  PGresult* result = PQexec(conn, std::string(sql).c_str());
  ScopeExit clear([result] { PQclear(result); });
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    LedgerError error = resultError(conn, result);
    return LedgerError{error.code, oneLine(error.message)};
  }
  std::vector<std::string> values;
  for (int row = 0; row < PQntuples(result); ++row) {
    values.emplace_back(PQgetvalue(result, row, 0),
                        static_cast<std::size_t>(PQgetlength(result, row, 0)));
  }
  return values;
}

LedgerStatus PgLedger::insertFlag(Waits& waits, std::string_view flagChecksum,
                                  std::string_view keyChecksum, std::string_view cipherText) {
  const std::string token = attemptToken();
  // Binary parameters: the bytes as they are, with their length, no terminator needed.
  const char* values[] = {flagChecksum.data(), keyChecksum.data(), cipherText.data(),
                          token.data()};
  const int lengths[] = {static_cast<int>(flagChecksum.size()),
                         static_cast<int>(keyChecksum.size()),
                         static_cast<int>(cipherText.size()), static_cast<int>(token.size())};
  Retries retries(waits, failoverWait_, failingOver_,
                  metrics_ != nullptr ? metrics_->retries : nullptr);
  bool unknown = false;  // a try was sent and its answer lost: the row may be stored
  for (;;) {
    bool sent = false;
    LedgerResult<Lease> done = run(waits, {kInsertName, 4, values, lengths, false}, &sent);
    LedgerStatus status = done ? LedgerStatus::success() : LedgerStatus(done.error());
    if (!status && status.error().code == LedgerErrc::kDuplicateFlag && unknown) {
      // Told from the data, never guessed: the row holding this request's token is its own.
      LedgerResult<std::string> owner = attemptOf(waits, flagChecksum);
      if (!owner) {
        status = owner.error();
      } else if (owner.value() == token) {
        return LedgerStatus::success();
      }
    }
    if (status || !retries.again(status.error())) return status;
    unknown = unknown || sent;
  }
}

LedgerResult<std::string> PgLedger::attemptOf(Waits& waits, std::string_view flagChecksum) {
  const char* values[] = {flagChecksum.data()};
  const int lengths[] = {static_cast<int>(flagChecksum.size())};
  LedgerResult<Lease> lease = run(waits, {kAttemptName, 1, values, lengths, true});
  if (!lease) return lease.error();
  PGconn* conn = lease.value().conn();
  std::string token;  // empty: no row, or one without a token (moved from a file)
  std::optional<LedgerError> failure;
  for (;;) {
    Result<PGresult*> next = pgNextResult(waits, conn);
    if (!next) return clientError(conn, next.error().text);
    if (next.value() == nullptr) break;
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(next.value(), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      if (PQntuples(result.get()) > 0 && PQgetisnull(result.get(), 0, 0) == 0) {
        token = PQgetvalue(result.get(), 0, 0);
      }
    } else if (!failure) {
      failure = resultError(conn, result.get());
    }
  }
  if (failure) return *failure;
  return token;
}

LedgerResult<Cursor> PgLedger::selectFlags(Waits& waits, std::string_view keyChecksum) {
  auto rows = std::make_unique<PgRows>(this, waits, keyChecksum,
                                       sealedRows_ ? kSealedSelectName : kSelectName);
  if (LedgerStatus started = rows->start(); !started) return started.error();
  return Cursor(std::move(rows));
}

Readiness PgLedger::probe(Waits& waits, std::chrono::milliseconds within) {
  // A statement riding out a loss has seen the server go; one more try would tell less.
  if (failingOver_.load(std::memory_order_relaxed) > 0) return Readiness::kFailingOver;
  const Readiness answer = probeOnce(waits, Clock::now() + within);
  // A loss that a statement met while the probe ran is a failover under way, not an outage.
  if (answer == Readiness::kUnreachable && failingOver_.load(std::memory_order_relaxed) > 0) {
    return Readiness::kFailingOver;
  }
  return answer;
}

Readiness PgLedger::probeOnce(Waits& waits, Deadline deadline) {
  PgVerdict refusal = PgVerdict::kLost;  // stays so unless a server refused the connection
  LedgerResult<Lease> lease = acquire(waits, deadline, &refusal);
  if (!lease) {
    return refusal == PgVerdict::kNotNow ? Readiness::kFailingOver : Readiness::kUnreachable;
  }
  // Cut off before its answer, the connection is busy and so closed, not kept, as it goes back.
  PGconn* conn = lease.value().conn();
  if (PQsendQuery(conn, kProbeSql) != 1 || !pgFlush(waits, conn, deadline)) {
    return Readiness::kUnreachable;
  }
  Result<PGresult*> last = pgLastResult(waits, conn, deadline);
  if (!last) return Readiness::kUnreachable;
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(last.value(), PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    // The server is shutting down or cannot serve the session now.
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const PgFailure failure{state != nullptr ? state : "",
                            PQstatus(conn) == CONNECTION_BAD ? PgLink::kBroken : PgLink::kOpen};
    return pgVerdict(failure) == PgVerdict::kNotNow ? Readiness::kFailingOver
                                                    : Readiness::kUnreachable;
  }
  return std::string_view(PQgetvalue(result.get(), 0, 0)) == "t" ? Readiness::kFailingOver
                                                                  : Readiness::kReady;
}

}  // namespace flagvault::vault
