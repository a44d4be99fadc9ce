#pragma once
// The PostgreSQL ledger: table `flags` in a database that several instances share, reached
// through libpq with the URI of FLAGVAULT_LEDGER, handed over as it is (so every libpq
// parameter and PG* variable works).
//
// The table has the file's three columns, plus `seq`, an identity column, and an index on
// (key_checksum, seq): a select reads only its client's rows, in `seq` order. Identity values
// are drawn at insert time, not at commit time, so the inserts of one key checksum take a
// transaction-scoped advisory lock on it first: its rows' order is their commit order, and a
// flag's number never changes once an answer has shown it. Inserts of other key checksums do
// not wait on each other, and selects wait on nothing (MVCC).
//
// Connections: at most `maxConnections`, opened when needed and kept. A statement waits up to
// 5 s for a free one, in arrival order, and for a lock (lock_timeout), then fails. A
// connection found broken leaves the pool; the next statement opens a new one, so the ledger
// heals by itself once the server is back.
//
// Waiting: every wait (a free connection, connecting, the server's answer, the cursor's rows)
// goes through the request's Waits, libpq being used in non-blocking mode (pg_io.hpp): a
// request suspends there and holds no thread. makeTable, at start-up, blocks its thread.
//
// Errors: as pg_results.hpp makes them, from the server's SQLSTATE and the connection's state,
// never from the server's words (pg_failover.hpp, pg_io.hpp). A connection that cannot be
// made is kConnectionLost, unless a server refused it for a wrong setting (the password, the
// database): kOther, which no retry mends. Nothing quotes the URI.
//
// Probes: `SELECT pg_is_in_recovery() OR transaction_read_only` on a pooled connection, once,
// with every wait (a place, connecting, the answer) ending within the caller's bound. A server
// that says it is starting, stopping or a standby, or any statement riding out a loss in its
// failover wait now, makes it kFailingOver; anything else that fails, kUnreachable.
//
// The destructor ends every pooled connection with PQfinish, which tells the server the session
// is over (none may be in use then).
//
// Thread safety: any thread may run statements at once; a cursor belongs to the request that
// selected, and waits through its Waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync/fair_semaphore.hpp"
#include "runtime/sync/idle_connections.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/ledger/pg_failover.hpp"
#include "vault/ledger/pg_uri.hpp"

struct pg_conn;

namespace flagvault::vault {

struct PoolMetrics;  // ledger_metrics.hpp

// A connection of the pool.
struct PgSession {
  pg_conn* conn = nullptr;
  bool prepared = false;  // the insert and select statements exist on it
};
struct CloseSession {
  void operator()(PgSession& session) const noexcept;
};

class PgLedger final : public SealableLedger {
 public:
  // Makes the pool. Opens no connection. A statement whose server is lost keeps trying on fresh
  // connections for up to `failoverWait` (0: it fails at once).
  PgLedger(std::string uri, std::size_t maxConnections,
           std::chrono::seconds failoverWait = kDefaultFailoverWait);
  ~PgLedger() override;
  PgLedger(const PgLedger&) = delete;
  PgLedger& operator=(const PgLedger&) = delete;

  // Makes the table and its index if missing, one instance at a time. A failure's text is
  // libpq's whole message on one line (host and port included, never the password), for the
  // fatal line.
  LedgerStatus makeTable() override;
  LedgerStatus insertFlag(Waits& waits, std::string_view flagChecksum,
                          std::string_view keyChecksum, std::string_view cipherText) override;
  LedgerResult<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) override;
  Readiness probe(Waits& waits, std::chrono::milliseconds within) override;
  // At start-up, on a pooled connection, blocking its thread.
  LedgerResult<std::vector<std::string>> readColumn(std::string_view sql) override;
  void selectSealedRows() override { sealedRows_ = true; }

  std::string_view kind() const override { return "postgresql"; }
  // Connections held by statements, the bound, and statements waiting for one.
  LedgerPool pool() const override {
    return {places_.taken(), places_.bound(), places_.waiting()};
  }
  void measure(metrics::Registry& registry) override;

  // `database "db" on host:port` of the connection makeTable used, for a debug notice.
  const std::string& where() const { return where_; }

 private:
  friend class PgRows;
  // A connection taken from the pool, with its place: both go back (the connection is closed
  // if broken) when the lease ends, whatever way the statement ends.
  class Lease {
   public:
    Lease(PgLedger* ledger, PgSession session) : ledger_(ledger), session_(session) {}
    Lease(Lease&& other) noexcept
        : ledger_(other.ledger_), session_(std::exchange(other.session_, PgSession{})) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (session_.conn != nullptr) ledger_->release(session_);
    }
    PgSession& session() { return session_; }
    pg_conn* conn() const { return session_.conn; }
    // Hands the connection over to whoever gives it back instead.
    PgSession take() { return std::exchange(session_, PgSession{}); }

   private:
    PgLedger* ledger_;
    PgSession session_;
  };

  // A prepared statement with its parameters, binary, and what it gives back.
  struct Statement {
    const char* name;
    int count;
    const char* const* values;
    const int* lengths;
    bool streamed;  // rows read by a cursor, one at a time
  };

  // Paces the tries of one statement through a failover, as its PgFailover rules: the pauses
  // go through the request's Waits, each retry is counted in the retries metric, and the
  // statement counts in `inFailover` (what probes read) while it fails over.
  class Retries {
   public:
    // `retried`, if any, counts each try again.
    Retries(Waits& waits, std::chrono::seconds wait, std::atomic<std::size_t>& inFailover,
            metrics::Counter* retried);
    ~Retries() { ended(); }
    Retries(const Retries&) = delete;
    Retries& operator=(const Retries&) = delete;
    // After a failed try: true once the pause is over and another try should go; false when
    // `error` is not a lost connection or the wait is over.
    bool again(const LedgerError& error);
    // A try went through: the statement no longer rides out a loss (its budget stays spent).
    void ended();

   private:
    // Brings `inFailover` in line with whether this statement fails over now.
    void publish();

    Waits& waits_;
    PgFailover failover_;
    std::atomic<std::size_t>& inFailover_;
    metrics::Counter* retried_;
    bool counted_ = false;  // in `inFailover`
  };

  // A healthy connection: an idle one, or a new one. Waits up to 5 s for a place (one of at
  // most the bound in use), and no longer than `deadline` for a place and a new connection
  // together. A failure's text is libpq's whole message; `verdict` (if given) is set to what
  // the refusal means when a connection could not be made.
  LedgerResult<Lease> acquire(Waits& waits, Deadline deadline = kNoDeadline,
                              PgVerdict* verdict = nullptr);
  // Keeps a healthy, idle connection for the next statement, closes any other, and gives its
  // place back.
  void release(PgSession session) noexcept;
  // A new connection: libpq's own for one host; for several, each host in turn from the one
  // that served last, each with its own connect_timeout, keeping the last host's error (and
  // setting `verdict`, if given, to what its refusal means).
  LedgerResult<PgSession> connect(Waits& waits, Deadline deadline, PgVerdict* verdict);
  // Sets up a connection just opened (closes it on failure).
  static LedgerResult<PgSession> session(Waits& waits, pg_conn* conn, Deadline deadline);
  static LedgerStatus prepare(Waits& waits, PgSession& session);
  // Runs `statement` on a leased connection: the one place where a statement meets a
  // connection and where its failures get the client's text, with the lease still at hand to
  // tell a lost connection (CONNECTION_BAD) from the server's refusal. A command is read to
  // its end; a streamed statement comes back with its rows pending on the lease.
  // `sent` (if given) is set once the server may have the statement, whatever the outcome.
  LedgerResult<Lease> run(Waits& waits, const Statement& statement, bool* sent = nullptr);
  // One probe, its waits ending by `deadline`.
  Readiness probeOnce(Waits& waits, Deadline deadline);
  // The token of the row of `flagChecksum`: empty when there is none or it has none.
  LedgerResult<std::string> attemptOf(Waits& waits, std::string_view flagChecksum);

  const std::string uri_;
  const std::chrono::seconds failoverWait_;
  const std::vector<PgParams> targets_;
  std::atomic<std::size_t> preferred_{0};  // the target that gave the last connection
  std::atomic<std::size_t> failingOver_{0};  // statements riding out a loss now
  runtime::FairSemaphore places_;  // one per connection in use
  std::string where_;
  bool sealedRows_ = false;  // set before anything is served
  runtime::IdleConnections<PgSession, CloseSession> idle_;  // each put back by a place's holder
  std::unique_ptr<const PoolMetrics> metrics_;  // set before it serves, when measured
};

}  // namespace flagvault::vault
