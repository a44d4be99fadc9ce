#pragma once
// The flag ledger as the endpoints see it: insert one flag, stream the flags of one key
// checksum oldest first, make the table at start-up. Two ledgers implement it: the SQLite file
// in the working directory (file_ledger.hpp), the default, and a PostgreSQL database shared by
// several instances (pg_ledger.hpp). FLAGVAULT_LEDGER chooses between them. A probe tells a
// readiness check whether the ledger would serve a statement now, within a bound of the caller's.
//
// Thread safety: a Ledger is shared by every request, on any thread; a Cursor belongs to the
// request that selected, and waits through its Waits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics.hpp"
#include "common/result.hpp"
#include "common/waits.hpp"
#include "runtime/sync/worker_pool.hpp"
#include "vault/ledger/ledger_error.hpp"

namespace flagvault::vault {

// Rows a cursor fetches per hop: few hops for a client with many flags, and never more than
// this held beside what the request has built from them.
inline constexpr std::size_t kBatchRows = 256;
inline constexpr std::size_t kBatchBytes = 256 * 1024;

// One hop's worth of a select's rows.
struct RowBatch {
  std::vector<LedgerResult<std::string>> rows;  // each row's `flag_enc`, or why it is unreadable
  bool last = false;                            // no rows follow these
  std::optional<LedgerError> failure;           // the fetch failed after these rows (last too)
};

// What a ledger's select streams, a batch at a time. Holds whatever the select needs (a
// connection, a turn) until it is closed.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Replaces `batch` with the next rows, at most kBatchRows or about kBatchBytes; called only
  // until a batch is the last. Waits through the selecting request's Waits.
  virtual void fetch(RowBatch& batch) = 0;
  // Gives back what the select holds. Never waits, allocates or throws: a destructor may run
  // it on a stack that is unwinding. Called once.
  virtual void close() noexcept = 0;
};

// The rows of one select, served one at a time from the batches of its source. Move-only;
// destroying it closes it.
class Cursor {
 public:
  // `first`: rows the select fetched as it started, if any.
  explicit Cursor(std::unique_ptr<RowSource> source, RowBatch first = {});
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { close(); }

  // Steps to the next row; false after the last row or on a failed fetch (then err() is set).
  bool next();
  // The current row's `flag_enc` as text, byte for byte; a NULL fails with kNullFlagEnc.
  // Valid until the next call of next() or close(): the rows are not copied again.
  const LedgerResult<std::string>& flagEnc() const;
  // The error the cursor ended on, if a fetch failed.
  const std::optional<LedgerError>& err() const { return err_; }
  // Ends the cursor and gives back what it holds. Closing an ended cursor does nothing.
  void close() noexcept;

 private:
  std::unique_ptr<RowSource> source_;
  RowBatch batch_;
  std::size_t served_ = 0;  // rows of batch_ served so far; the current one is the last of them
  bool current_ = false;
  std::optional<LedgerError> err_;
};

// A ledger's connections at one moment, for the metrics.
struct LedgerPool {
  std::size_t inUse = 0;    // held by statements
  std::size_t limit = 0;    // most it holds at once; 0: no bound of its own
  std::size_t waiting = 0;  // statements waiting for one (or for their turn)
};

// Whether a ledger would serve a statement now, as a probe found it.
enum class Readiness {
  kReady,
  kUnreachable,  // the database cannot be opened or reached, or did not answer in time
  kFailingOver,  // the server is starting, stopping or a standby, or statements ride out a loss
  kLocked,       // another process holds the ledger file (or its statements) past the bound
};

// The text a readiness check gives for `readiness`: "unreachable", "failing over", "locked";
// "ready" for kReady.
std::string_view readinessReason(Readiness readiness);

class Ledger {
 public:
  virtual ~Ledger() = default;

  // "file" or "postgresql": the label of its metrics.
  virtual std::string_view kind() const = 0;
  virtual LedgerPool pool() const { return {}; }
  // From now on counts its own waits (and its retries) in `registry`, which must outlive it.
  // Before it serves; a ledger that is not measured counts nothing.
  virtual void measure(metrics::Registry& registry) { (void)registry; }

  // Makes table `flags` (and what the ledger needs beside it) if missing.
  virtual LedgerStatus makeTable() = 0;
  // Stores one row; succeeds only once it is durable. A flag checksum already stored fails
  // with kDuplicateFlag. Every wait of the statement (its turn, a connection, the database)
  // goes through `waits`.
  virtual LedgerStatus insertFlag(Waits& waits, std::string_view flagChecksum,
                            std::string_view keyChecksum, std::string_view cipherText) = 0;
  // The `flag_enc` of every row of `keyChecksum`, oldest first. Fails only when the select
  // cannot start; a failure at a row ends the cursor with err(). The owner reads the cursor to
  // its end (or closes it) before it waits on anything else: it may hold other statements back.
  // The cursor waits through `waits` too, so it belongs to the request that selected.
  virtual LedgerResult<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) = 0;
  // Runs one cheap read and says whether the ledger would serve a statement now. Every wait
  // (its turn, a connection, the database) goes through `waits` and all of them together end
  // within about `within`; it holds what it takes only for its read, so a client's statement
  // never waits on it for long. It never retries: a readiness check asks again by itself.
  virtual Readiness probe(Waits& waits, std::chrono::milliseconds within) = 0;
};

// A ledger that a sealed layer (vault/seal) can sit on: both ledgers are.
class SealableLedger : public Ledger {
 public:
  // Start-up only, blocking its thread: the first column of every row of `sql` as text (NULL
  // as empty), for the sealed layer's checks. `sql` is the same for both ledgers.
  virtual LedgerResult<std::vector<std::string>> readColumn(std::string_view sql) = 0;
  // From now on a select gives each row as "<flag_checksum>:<flag_enc>", which a sealed
  // ledger needs to open the value. Called at start-up, before any select.
  virtual void selectSealedRows() = 0;
};

// Runs makeTable; on failure writes the error's message as a fatal log line and ends the process
// with status 1. Called once at start-up.
void createTable(Ledger& db);

// The ledger file, resolved against the working directory at every connection.
inline constexpr std::string_view kLedgerPath = "./specimen_ledger.db";
// How long a statement waits for a lock (the file's, or a PostgreSQL row's) or a pooled
// connection before it fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The ledger chosen by the environment.
inline constexpr std::string_view kLedgerVariable = "FLAGVAULT_LEDGER";
inline constexpr std::string_view kLedgerConnectionsVariable = "FLAGVAULT_LEDGER_CONNECTIONS";
inline constexpr std::string_view kLedgerFailoverWaitVariable = "FLAGVAULT_LEDGER_FAILOVER_WAIT";
inline constexpr std::string_view kLedgerSyncVariable = "FLAGVAULT_LEDGER_SYNC";
// Connections a PostgreSQL ledger opens at most, unless FLAGVAULT_LEDGER_CONNECTIONS says.
inline constexpr std::size_t kDefaultLedgerConnections = 16;
inline constexpr std::size_t kMaxLedgerConnections = 1000;

// How long a PostgreSQL ledger's statement keeps trying, on fresh connections, once its server
// is lost (a failover), unless FLAGVAULT_LEDGER_FAILOVER_WAIT says; 0 fails it at once.
inline constexpr std::chrono::seconds kDefaultFailoverWait{30};
inline constexpr std::chrono::seconds kMaxFailoverWait{600};

// How the ledger file syncs a commit to the disk.
enum class LedgerSync {
  // A commit is on the disk before the statement ends, the removal of its journal included, so
  // a power loss takes back no acknowledged flag: SQLite's `synchronous = FULL` (a journal's
  // records are synced before the header that counts them), and the directory synced after the
  // commit, which is what SQLite's EXTRA adds, done outside the ledger's write turn.
  kExtra,
  // SQLite's `synchronous = NORMAL`: faster; a power loss just after a commit may bring its
  // journal back and roll the acknowledged flag back, or leave a journal whose header outran
  // its records.
  kNormal,
};

struct LedgerSetting {
  std::string uri;  // empty: the ledger file
  std::size_t connections = kDefaultLedgerConnections;
  std::chrono::seconds failoverWait = kDefaultFailoverWait;
  LedgerSync sync = LedgerSync::kExtra;  // the ledger file's only
};

// Reads the four variables (null: unset). An error's text is one line that names the variable
// and never repeats the URI, which may hold a password.
Result<LedgerSetting> ledgerSetting(const char* ledger, const char* connections,
                                    const char* failoverWait, const char* sync = nullptr);

// Makes the chosen ledger. Opens no connection. The ledger file runs its statements on
// `fileWorkers` (made by the caller when the setting names no URI; they must outlive the
// ledger).
std::unique_ptr<Ledger> openLedger(const LedgerSetting& setting, runtime::WorkerPool* fileWorkers);

}  // namespace flagvault::vault
