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
#include "vault/ledger/pg_io.hpp"
#include "vault/ledger/ledger_metrics.hpp"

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
constexpr std::string_view kPrimaryKeyName = "flags_pkey";

const std::string kLockTimeoutSql =
    "SET lock_timeout = " + std::to_string(kBusyTimeout.count());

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
  // Connection exceptions, the server shutting the session down or starting up, and a server
  // that no longer takes writes (a primary demoted under the session): another server must
  // take the statement.
  if (state.starts_with("08") || state.starts_with("57P") || state == "25006") {
    return LedgerErrc::kConnectionLost;
  }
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
LedgerStatus finish(Waits& waits, PGconn* conn, bool rowsAllowed,
                    Deadline deadline = kNoDeadline) {
  if (!pgFlush(waits, conn, deadline)) return resultError(conn, nullptr);
  Result<PGresult*> last = pgLastResult(waits, conn, deadline);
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
LedgerStatus command(Waits& waits, PGconn* conn, const char* sql,
                     Deadline deadline = kNoDeadline) {
  if (PQsendQuery(conn, sql) != 1) return resultError(conn, nullptr);
  return finish(waits, conn, true, deadline);
}

void ignoreNotice(void*, const char*) {}

// `text` cut at each comma.
std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    items.push_back(text.substr(start, comma - start));
  }
  items.push_back(text.substr(start));
  return items;
}

// What a failed connection attempt means: the server could not be reached or cannot take a
// session now (a failover under way), or a setting is wrong (a password, a database, a user),
// which no retry mends. libpq gives no code for the server's refusal, only its text.
LedgerErrc connectCode(std::string_view message) {
  for (std::string_view wrongSetting :
       {"authentication failed", "does not exist", "no pg_hba.conf entry", "permission denied",
        "password", "invalid "}) {
    if (message.find(wrongSetting) != std::string_view::npos) return LedgerErrc::kOther;
  }
  return LedgerErrc::kConnectionLost;
}

// Whether a refused connection's text is the server saying it cannot take a session now because
// it is starting, stopping or in recovery (SQLSTATE 57P03), or is a standby where only a primary
// will do (target_session_attrs): a failover under way, or a server on its way back.
bool cannotConnectNow(std::string_view message) {
  for (std::string_view state :
       {"the database system is starting up", "the database system is shutting down",
        "the database system is in recovery mode", "the database system is not yet accepting",
        "the database system is not accepting", "server is in hot standby mode",
        "session is read-only"}) {
    if (message.find(state) != std::string_view::npos) return true;
  }
  return false;
}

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

}  // namespace

namespace {

// Whether `word` is a parameter libpq knows.
bool libpqKeyword(std::string_view word) {
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> names;
    PQconninfoOption* defaults = PQconndefaults();
    for (PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
      names.emplace_back(o->keyword);
    }
    PQconninfoFree(defaults);
    return names;
  }();
  return std::find(keywords.begin(), keywords.end(), word) != keywords.end();
}

// libpq's complaint about a URI, on one line, with every quoted part that is not a parameter
// name or a single character left out: libpq quotes what it could not read, which may be the
// password or the whole URI.
std::string withoutQuotedText(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t open = message.find('"', at);
    const std::size_t close = open == message.npos ? message.npos : message.find('"', open + 1);
    if (close == message.npos) {
      out.append(message.substr(at));
      break;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(at, open - at));
    out.append(quoted.size() <= 1 || libpqKeyword(quoted) ? "\"" + std::string(quoted) + "\""
                                                          : std::string("\"...\""));
    at = close + 1;
  }
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return out;
}

// Parameters whose values libpq checks only as it connects (version 15's sets). Checked here
// so that a mistake in one is a mistake in the settings, not a failed connection.
struct Choices {
  std::string_view keyword;
  std::vector<std::string_view> values;
};
const std::vector<Choices>& checkedChoices() {
  static const std::vector<Choices> choices = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"target_session_attrs",
       {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"ssl_min_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
      {"ssl_max_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
  };
  return choices;
}

std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::string_view v : values) {
    if (v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::size_t listLength(std::string_view list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// Each of a comma-separated list of ports is empty (the default) or 1 to 65535.
bool portsReadable(std::string_view ports) {
  for (std::size_t at = 0; at <= ports.size();) {
    std::size_t end = ports.find(',', at);
    if (end == ports.npos) end = ports.size();
    const std::string_view port = ports.substr(at, end - at);
    if (!port.empty()) {
      if (port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) return false;
      const int number = std::stoi(std::string(port));
      if (number < 1 || number > 65535) return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> pgUriProblem(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    std::string reason =
        message != nullptr ? withoutQuotedText(message) : std::string("out of memory");
    PQfreemem(message);
    return reason;
  }
  ScopeExit freeOptions([options] { PQconninfoFree(options); });
  auto value = [options](std::string_view keyword) -> const char* {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (keyword == o->keyword) return o->val;
    }
    return nullptr;
  };
  // The values are not quoted back: a mistyped separator can put the password in one.
  for (const Choices& choice : checkedChoices()) {
    const char* given = value(choice.keyword);
    if (given != nullptr &&
        std::find(choice.values.begin(), choice.values.end(), given) == choice.values.end()) {
      return "invalid " + std::string(choice.keyword) + " value: choose one of " +
             joined(choice.values);
    }
  }
  if (const char* ports = value("port"); ports != nullptr) {
    if (!portsReadable(ports)) return std::string("invalid port number: 1 to 65535");
    const char* hosts = value("host") != nullptr ? value("host") : value("hostaddr");
    const std::size_t hostCount = hosts != nullptr ? listLength(hosts) : 1;
    if (listLength(ports) != 1 && listLength(ports) != hostCount) {
      return "could not match " + std::to_string(listLength(ports)) + " port numbers to " +
             std::to_string(hostCount) + " hosts";
    }
  }
  return std::nullopt;
}

// ---- Retries ----

PgLedger::Retries::Retries(Waits& waits, std::chrono::seconds wait,
                           std::atomic<std::size_t>& inFailover)
    : waits_(waits), wait_(wait), inFailover_(inFailover) {}

bool PgLedger::Retries::again(const LedgerError& error) {
  if (error.code != LedgerErrc::kConnectionLost || wait_.count() == 0) {
    ended();
    return false;
  }
  const Deadline now = Clock::now();
  if (!started_) {
    giveUp_ = now + wait_;
    started_ = true;
  }
  if (now >= giveUp_) {
    ended();
    return false;
  }
  if (!std::exchange(counted_, true)) inFailover_.fetch_add(1, std::memory_order_relaxed);
  static metrics::Counter& retried = statementRetries("postgresql");
  retried.add();
  const Deadline until = std::min(giveUp_, now + pause_);
  waits_.pause(until);
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(1000));
  return true;
}

void PgLedger::Retries::ended() {
  if (std::exchange(counted_, false)) inFailover_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- PgRows ----

// A select's connection, its rows streamed in single-row mode, so that a client with many
// flags is never held whole by libpq beside the cursor's batch. Should the server go away
// between two rows, the select runs again on a fresh connection and goes on after the rows
// already served: a client's rows only ever grow at their end (`seq` order), so they are the
// same rows.
class PgRows final : public RowSource {
 public:
  PgRows(PgLedger* ledger, Waits& waits, std::string_view keyChecksum)
      : ledger_(ledger),
        waits_(waits),
        key_(keyChecksum),
        retries_(waits, ledger->failoverWait_, ledger->failingOver_) {}
  ~PgRows() override { close(); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  // Sends the select, through a failover if there is one.
  LedgerStatus start() {
    for (;;) {
      LedgerStatus sent = send();
      if (sent) retries_.ended();
      if (sent || !retries_.again(sent.error())) return sent;
    }
  }

  void fetch(RowBatch& batch) override {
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

  void close() noexcept override {
    if (session_.conn == nullptr) return;
    // A cursor left before its last row still has rows on the way: its connection is closed
    // rather than drained (release() keeps only an idle one), so that ending a cursor never
    // waits.
    ledger_->release(std::exchange(session_, PgSession{}));
  }

 private:
  // Sends the select on a connection of the pool (a broken one held so far goes first), to go
  // on after the rows served so far.
  LedgerStatus send() {
    close();
    const char* values[] = {key_.data()};
    const int lengths[] = {static_cast<int>(key_.size())};
    LedgerResult<PgLedger::Lease> lease = ledger_->run(
        waits_, {ledger_->sealedRows_ ? kSealedSelectName : kSelectName, 1, values, lengths, true});
    if (!lease) return lease.error();
    session_ = lease.value().take();
    skip_ = served_;
    return LedgerStatus::success();
  }

  // Reads results into `batch` until it is full, no more rows are at hand, or the rows end
  // (then `last`); a failure the server reports ends the rows as well. Fails only when the
  // connection failed, with the rows read so far kept.
  LedgerStatus readInto(RowBatch& batch, std::size_t& bytes) {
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

  static LedgerResult<std::string> value(const PGresult* result, int row) {
    if (PQgetisnull(result, row, 0) != 0) {
      return LedgerError{LedgerErrc::kNullFlagEnc, "flag_enc is NULL"};
    }
    return std::string(PQgetvalue(result, row, 0),
                       static_cast<std::size_t>(PQgetlength(result, row, 0)));
  }

  PgLedger* ledger_;
  Waits& waits_;  // the selecting request's
  const std::string key_;
  PgLedger::Retries retries_;  // one failover budget for the whole select
  PgSession session_;
  std::size_t served_ = 0;  // rows handed to the cursor
  std::size_t skip_ = 0;    // rows to pass over after the select ran again
};

// ---- PgLedger ----

void CloseSession::operator()(PgSession& session) const noexcept { PQfinish(session.conn); }

PgLedger::PgLedger(std::string uri, std::size_t maxConnections,
                   std::chrono::seconds failoverWait)
    : uri_(std::move(uri)),
      failoverWait_(failoverWait),
      targets_(connectionTargets(uri_)),
      places_(maxConnections),
      idle_(maxConnections) {}

PgLedger::~PgLedger() = default;

std::vector<PgLedger::Params> PgLedger::connectionTargets(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return {};
  Params shared;
  std::vector<std::string> hosts, addresses, ports;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "host") {
      hosts = commaList(option->val);
    } else if (keyword == "hostaddr") {
      addresses = commaList(option->val);
    } else if (keyword == "port") {
      ports = commaList(option->val);
    } else {
      shared.emplace_back(option->keyword, option->val);
    }
  }
  PQconninfoFree(options);
  const std::size_t count = std::max(hosts.size(), addresses.size());
  // One host, or lists libpq itself would refuse: the URI goes to libpq as it is.
  if (count < 2 || (!hosts.empty() && hosts.size() != count) ||
      (!addresses.empty() && addresses.size() != count) ||
      (ports.size() > 1 && ports.size() != count)) {
    return {};
  }
  std::vector<Params> targets(count, shared);
  for (std::size_t i = 0; i < count; ++i) {
    if (!hosts.empty()) targets[i].emplace_back("host", hosts[i]);
    if (!addresses.empty()) targets[i].emplace_back("hostaddr", addresses[i]);
    if (!ports.empty()) targets[i].emplace_back("port", ports.size() == 1 ? ports[0] : ports[i]);
  }
  return targets;
}

LedgerResult<PgSession> PgLedger::connect(Waits& waits, Deadline deadline) {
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
    Result<PGconn*> opened = pgConnect(waits, keys.data(), values.data(), true, deadline);
    if (!opened) return LedgerError{connectCode(opened.error().text), opened.error().text};
    return session(waits, opened.value(), deadline);
  }
  // Several hosts: each is tried in turn with a time of its own, from the one that served
  // last, so that a host that answers nothing (a frozen machine) costs one time-out, not every
  // attempt; libpq's own list would end the attempt at the first host that times out.
  const std::size_t first = preferred_.load(std::memory_order_relaxed);
  LedgerError last{LedgerErrc::kConnectionLost, "ledger connection failed"};
  bool reachable = false;  // a host refused for a wrong setting, not for its state
  for (std::size_t n = 0; n < targets_.size(); ++n) {
    const std::size_t index = (first + n) % targets_.size();
    keys.resize(ours);
    values.resize(ours);
    for (const auto& [key, value] : targets_[index]) add(key.c_str(), value.c_str());
    add(nullptr, nullptr);
    Result<PGconn*> opened = pgConnect(waits, keys.data(), values.data(), false, deadline);
    if (opened) {
      preferred_.store(index, std::memory_order_relaxed);
      return session(waits, opened.value(), deadline);
    }
    last.message = opened.error().text;
    reachable = reachable || connectCode(last.message) == LedgerErrc::kOther;
  }
  // Every host failed: a wrong setting if one of them said so, since no failover mends it.
  if (reachable) last.code = LedgerErrc::kOther;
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

LedgerResult<PgLedger::Lease> PgLedger::acquire(Waits& waits, Deadline deadline) {
  const auto wait = kBusyTimeout;
  const Clock::time_point asked = Clock::now();
  const bool took = places_.take(waits, std::min(asked + wait, deadline));
  static metrics::Histogram& waited = poolWaitSeconds("postgresql");
  waited.observe(std::chrono::duration<double>(Clock::now() - asked).count());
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
  LedgerResult<PgSession> fresh = connect(waits, deadline);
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
  Retries retries(waits, failoverWait_, failingOver_);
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
  auto rows = std::make_unique<PgRows>(this, waits, keyChecksum);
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
  LedgerResult<Lease> lease = acquire(waits, deadline);
  if (!lease) {
    return cannotConnectNow(lease.error().message) ? Readiness::kFailingOver
                                                   : Readiness::kUnreachable;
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
    // The server is shutting down (57P01, 57P02) or cannot serve the session now (57P03).
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const std::string_view code = state != nullptr ? state : "";
    return code == "57P01" || code == "57P02" || code == "57P03" ? Readiness::kFailingOver
                                                                 : Readiness::kUnreachable;
  }
  return std::string_view(PQgetvalue(result.get(), 0, 0)) == "t" ? Readiness::kFailingOver
                                                                  : Readiness::kReady;
}

}  // namespace flagvault::vault
