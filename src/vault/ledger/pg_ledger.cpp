#include "vault/ledger/pg_ledger.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/constants.hpp"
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
constexpr std::string_view kDuplicateFlag = "UNIQUE constraint failed: flags.flag_checksum";
constexpr std::string_view kDuplicateSqlState = "23505";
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
std::string clientText(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  if (message.starts_with("connection to server")) {
    const std::size_t cause = message.find("failed: ");
    if (cause != std::string_view::npos) message.remove_prefix(cause + 8);
  }
  if (message.empty()) return "ledger connection failed";
  return std::string(message);
}

// The error of a failed statement; `result` may be null.
Error resultError(PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    if (state != nullptr && state == kDuplicateSqlState && constraint != nullptr &&
        constraint == kPrimaryKeyName) {
      return Error{std::string(kDuplicateFlag)};
    }
    // A message from the server; one libpq made itself has no fields.
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        primary != nullptr && state != nullptr) {
      return Error{primary};
    }
    if (const char* own = PQresultErrorMessage(result); own != nullptr && *own != '\0') {
      return Error{clientText(own)};
    }
  }
  return Error{clientText(PQerrorMessage(conn))};
}

// Reads the results of the statement just sent, as PQexec would, and checks the last one.
Status finish(Waits& waits, PGconn* conn, bool rowsAllowed) {
  if (!pgFlush(waits, conn)) return resultError(conn, nullptr);
  Result<PGresult*> last = pgLastResult(waits, conn);
  if (!last) return Error{clientText(last.error().text)};
  PGresult* result = last.value();
  Status status;
  const ExecStatusType state = PQresultStatus(result);  // a null result: a fatal error
  if (state != PGRES_COMMAND_OK && !(rowsAllowed && state == PGRES_TUPLES_OK)) {
    status = resultError(conn, result);
  }
  PQclear(result);
  return status;
}

// Runs statements without parameters.
Status command(Waits& waits, PGconn* conn, const char* sql) {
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

// A select's connection, streamed a row at a time (single-row mode), so that a client with
// many flags is never held twice in memory.
class PgRows final : public RowSource {
 public:
  PgRows(PgLedger* ledger, Waits& waits) : ledger_(ledger), waits_(waits) {}
  ~PgRows() override { close(); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  void hold(PgLedger::Session session) { session_ = session; }

  bool next() override {
    PGconn* conn = session_.conn;
    if (conn == nullptr) return false;
    if (current_ != nullptr && ++row_ < PQntuples(current_)) return true;
    for (;;) {
      PQclear(std::exchange(current_, nullptr));
      row_ = 0;
      Result<PGresult*> result = pgNextResult(waits_, conn);
      if (!result) {
        err = Error{clientText(result.error().text)};
        break;
      }
      current_ = result.value();
      if (current_ == nullptr) break;
      const ExecStatusType status = PQresultStatus(current_);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        if (PQntuples(current_) > 0) return true;
        continue;  // the empty result that ends single-row mode
      }
      err = resultError(conn, current_);
      // What follows an error is read here, so that the connection can serve again.
      for (;;) {
        Result<PGresult*> rest = pgNextResult(waits_, conn);
        if (!rest || rest.value() == nullptr) break;
        PQclear(rest.value());
      }
      break;
    }
    close();
    return false;
  }

  Result<std::string> flagEnc() const override {
    if (current_ == nullptr || row_ >= PQntuples(current_)) {
      return Error{"cursor has no current row"};
    }
    if (PQgetisnull(current_, row_, 0) != 0) return Error{std::string(kNullFlagEncError)};
    return std::string(PQgetvalue(current_, row_, 0),
                       static_cast<std::size_t>(PQgetlength(current_, row_, 0)));
  }

  void close() override {
    if (session_.conn == nullptr) return;
    PQclear(std::exchange(current_, nullptr));
    // A cursor left before its last row still has rows on the way: its connection is closed
    // rather than drained (release() keeps only an idle one), so that ending a cursor never
    // waits; it may run in a destructor, on a stack that is unwinding.
    ledger_->release(std::exchange(session_, PgLedger::Session{}));
  }

 private:
  PgLedger* ledger_;
  Waits& waits_;  // the selecting request's
  PgLedger::Session session_;
  PGresult* current_ = nullptr;
  int row_ = 0;
};

// ---- PgLedger ----

PgLedger::PgLedger(std::string uri, std::size_t maxConnections)
    : uri_(std::move(uri)), places_(maxConnections) {
  // Handing a connection back never allocates.
  idle_.reserve(maxConnections);
}

PgLedger::~PgLedger() {
  for (Session& session : idle_) PQfinish(session.conn);
}

Result<PgLedger::Session> PgLedger::connect(Waits& waits) const {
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
  if (!opened) return opened.error();
  PGconn* conn = opened.value();
  // "relation already exists, skipping" and the like would reach standard error.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  if (Status set = command(waits, conn, kLockTimeoutSql.c_str()); !set) {
    PQfinish(conn);
    return set.error();
  }
  return Session{conn, false};
}

Status PgLedger::prepare(Waits& waits, Session& session) {
  if (session.prepared) return Status::success();
  const Oid types[] = {kTextOid, kTextOid, kTextOid};
  for (const auto& [name, sql, count] : {std::tuple{kInsertName, kInsertSql, 3},
                                         std::tuple{kSelectName, kSelectSql, 1}}) {
    if (PQsendPrepare(session.conn, name, sql, count, types) != 1) {
      return resultError(session.conn, nullptr);
    }
    if (Status status = finish(waits, session.conn, false); !status) return status;
  }
  session.prepared = true;
  return Status::success();
}

Result<PgLedger::Lease> PgLedger::acquire(Waits& waits) {
  const auto wait = std::chrono::milliseconds(constants::kBusyTimeoutMs);
  if (!places_.take(waits, Clock::now() + wait)) {
    return Error{"no ledger connection came free within " +
                 std::to_string(constants::kBusyTimeoutMs / 1000) + " s"};
  }
  Session session;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      session = idle_.back();
      idle_.pop_back();
    }
  }
  if (session.conn != nullptr) {
    if (stillOpen(session.conn)) return Lease(this, session);
    PQfinish(session.conn);  // its place goes to a new connection
  }
  // The place is given back on every way out, a failed allocation included.
  struct Place {
    FairSemaphore& places;
    bool kept = false;
    ~Place() {
      if (!kept) places.give();
    }
  } place{places_};
  Result<Session> fresh = connect(waits);
  if (!fresh) return fresh.error();
  place.kept = true;
  return Lease(this, fresh.value());
}

void PgLedger::release(Session session) {
  const bool keep = PQstatus(session.conn) == CONNECTION_OK &&
                    PQtransactionStatus(session.conn) == PQTRANS_IDLE;
  if (keep) {
    std::lock_guard lock(mutex_);
    idle_.push_back(session);
  } else {
    PQfinish(session.conn);
  }
  // After the connection is idle: whoever takes the place finds it there.
  places_.give();
}

Result<PgLedger::Lease> PgLedger::run(Waits& waits, const Statement& statement) {
  Result<Lease> lease = acquire(waits);
  if (!lease) return Error{clientText(lease.error().text)};
  Session& session = lease.value().session();
  if (Status prepared = prepare(waits, session); !prepared) return prepared.error();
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
  if (Status done = finish(waits, session.conn, false); !done) return done.error();
  return lease;
}

Status PgLedger::makeTable() {
  // At start-up, before any request: the thread may block.
  Waits& waits = blockingWaits();
  Result<Lease> lease = acquire(waits);
  if (!lease) return Error{oneLine(lease.error().text)};
  PGconn* conn = lease.value().conn();
  where_ = std::string("database \"") + PQdb(conn) + "\" on " + PQhost(conn) + ":" + PQport(conn);
  Status status = command(waits, conn, kCreateSql);
  if (!status) return Error{oneLine(status.error().text)};
  return status;
}

Status PgLedger::insertFlag(Waits& waits, std::string_view flagChecksum,
                            std::string_view keyChecksum, std::string_view cipherText) {
  // Binary parameters: the bytes as they are, with their length, no terminator needed.
  const char* values[] = {flagChecksum.data(), keyChecksum.data(), cipherText.data()};
  const int lengths[] = {static_cast<int>(flagChecksum.size()),
                         static_cast<int>(keyChecksum.size()),
                         static_cast<int>(cipherText.size())};
  Result<Lease> done = run(waits, {kInsertName, 3, values, lengths, false});
  if (!done) return done.error();
  return Status::success();
}

Result<Cursor> PgLedger::selectFlags(Waits& waits, std::string_view keyChecksum) {
  auto rows = std::make_unique<PgRows>(this, waits);
  const char* values[] = {keyChecksum.data()};
  const int lengths[] = {static_cast<int>(keyChecksum.size())};
  Result<Lease> lease = run(waits, {kSelectName, 1, values, lengths, true});
  if (!lease) return lease.error();
  rows->hold(lease.value().take());
  return Cursor(std::move(rows));
}

}  // namespace flagvault::vault
