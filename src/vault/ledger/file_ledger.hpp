#pragma once
// The ledger file: a pool of SQLite connections to one database file (`db`), the creation of
// table `flags`, and the insert and select statements of the flag endpoints.
//
// Each running statement gets a connection of its own; connections meet through SQLite's file
// locks, but first the statements of this process take turns (phase_fair_lock.hpp): selects share a
// turn, each insert has one alone, in arrival order. So they wait on each other instead of
// polling the file lock. A select's cursor holds its connection and its read turn until it
// ends. After a statement fails, and at first, selects run alone too, until one succeeds alone:
// a failed write may have left a hot journal, and two connections that look for it at once can
// read the file half-written (recovering_, below).
//
// Every SQLite call runs on a small fixed set of worker threads (runtime/sync/worker_pool.hpp, made
// by the ledger's owner), never on the thread of the request, which waits meanwhile through its
// Waits. A statement's wait for the file lock is bounded by the busy time-out (5000 ms unless
// the owner says otherwise) counted from when the statement began, so
// the time it spent waiting for its turn and a worker counts against it: past it the statement
// fails with SQLite's own "database is locked". A statement whose time ran out in the queue
// still tries the lock once without waiting, so a burst of this process's own statements
// (which never hold the lock against each other) is served to its end, while another
// process's lock fails every statement within about 5 s.
//
// A select's rows are fetched on a worker in batches (at most 256 rows or 256 KiB each), and
// the cursor serves them one at a time, so a client with many flags costs few hops and the
// rows are never held whole twice.
//
// A write that succeeds is on the disk before it returns (LedgerSync::kExtra, the default): once
// its turn is over, the directory is synced, so the removal of its journal (its commit) survives
// a power loss; the next write goes on meanwhile.
//
// Error messages are SQLite's own message for the connection; for SQLITE_CANTOPEN, and for
// SQLITE_IOERR other than SQLITE_IOERR_NOMEM, with a non-zero system errno, followed by ": "
// and the system's message with a lower-case first letter ("unable to open database file:
// permission denied"). Codes: a primary key violation is kDuplicateFlag, SQLITE_BUSY and
// SQLITE_LOCKED kLocked, SQLITE_FULL kDiskFull, "no such table" kTableMissing.
//
// A probe reads table `flags` (one step of a select, no rows needed) in a read turn, so that the
// only lock it can meet is another process's; its turn, a worker and the file lock are waited
// for within its bound, and it ends its read before answering, leaving no lock and no journal.
// The destructor closes every connection (none may be in use then), so no journal and no
// lock stays beside the file once the ledger is gone.
//
// Thread safety: any thread (any request) may call any member; a cursor belongs to the
// request that selected and waits through its Waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync/idle_connections.hpp"
#include "vault/ledger/ledger.hpp"
#include "runtime/sync/phase_fair_lock.hpp"
#include "runtime/sync/worker_pool.hpp"

struct sqlite3;

namespace flagvault::vault {

struct PoolMetrics;  // ledger_metrics.hpp

// Closes a SQLite connection.
struct CloseSqlite {
  void operator()(sqlite3* conn) const noexcept;
};

// Workers a file ledger needs: one statement may sit in a busy wait or an fsync while another
// goes on; more would only queue for the one file lock and the one disk every statement shares.
inline constexpr std::size_t kFileLedgerWorkers = 2;

class FileLedger final : public SealableLedger {
 public:
  // Makes the pool for the file at `path`, whose SQLite calls run on `workers` (which must
  // outlive the ledger), each statement waiting for the file lock up to `busyTimeout` from
  // when it began, each connection syncing its commits as `sync` says. Opens no connection and
  // touches no file.
  FileLedger(std::string path, runtime::WorkerPool& workers,
             std::chrono::milliseconds busyTimeout = kBusyTimeout,
             LedgerSync sync = LedgerSync::kExtra);
  ~FileLedger() override;
  FileLedger(const FileLedger&) = delete;
  FileLedger& operator=(const FileLedger&) = delete;

  std::string_view kind() const override { return "file"; }
  // Statements holding a turn, and waiting for one.
  LedgerPool pool() const override;
  void measure(metrics::Registry& registry) override;

  // Runs the 113-byte creation statement; blocks the calling thread (start-up).
  LedgerStatus makeTable() override;
  // Runs `sql` (no parameters, no rows) on a pooled connection, in a write turn; blocks the
  // calling thread.
  LedgerStatus exec(std::string_view sql);
  // Runs `sql` (no parameters) likewise and gives its first column's values as text.
  LedgerResult<std::vector<std::string>> readColumn(std::string_view sql) override;
  void selectSealedRows() override { sealedRows_ = true; }
  // INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)
  LedgerStatus insertFlag(Waits& waits, std::string_view flagChecksum,
                          std::string_view keyChecksum, std::string_view cipherText) override;
  // SELECT flag_enc FROM flags WHERE key_checksum = ?; fails only when it cannot be prepared
  // or bound, no connection can be opened, or its wait runs out. Inserts wait while the cursor
  // is open.
  LedgerResult<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) override;
  // kReady when the read goes through; kLocked when the file lock, or the statements of this
  // process ahead of it (held by that lock or a stalled disk), hold it past `within`;
  // kUnreachable when the file cannot be opened or read, or has no table `flags`.
  Readiness probe(Waits& waits, std::chrono::milliseconds within) override;

  // Idle connections held now (at most 2).
  std::size_t idleCount() const;
  // Reads and writes waiting for their turn at this moment.
  std::size_t waitingForTurn() const { return turnLock_.waiting(); }

 private:
  friend class FileRows;
  // These run on a worker.
  LedgerResult<sqlite3*> acquire(Deadline deadline);
  // Runs `use(conn)` on a pooled connection whose busy wait is bounded by `deadline`, and
  // hands the connection back however it ends.
  template <class Use>
  LedgerStatus onConnection(Deadline deadline, Use use);
  // Runs `work(deadline)` on a worker in a write turn; the statement's deadline counts from
  // now, so the wait for the turn and the worker counts against it.
  template <class Work>
  LedgerStatus write(Waits& waits, Work work);
  // A statement asked for its turn at `asked` and holds it now.
  void turnWaited(Clock::time_point asked);
  // The turn a statement holds: shared with other reads, or alone (a write's).
  enum class Turn { kNone, kShared, kAlone };
  // Waits for a read's turn (a select's, a probe's): shared, unless the ledger is recovering,
  // then alone. kNone when `deadline` passes first.
  Turn beginReadTurn(Waits& waits, Deadline deadline);
  void endTurn(Turn turn);
  // Records how a statement that held `turn` ended, on the worker that ran it: a failure
  // (other than a lock not had or a duplicate flag) sets recovering_, a success alone clears it.
  void settle(Turn turn, const LedgerStatus& status);

  std::string path_;
  const std::string directory_;  // path_'s, synced after each commit
  const std::chrono::milliseconds busyTimeout_;
  const LedgerSync sync_;
  bool sealedRows_ = false;
  runtime::IdleConnections<sqlite3*, CloseSqlite> idle_;
  runtime::PhaseFairLock turnLock_;
  std::atomic<std::size_t> turnsHeld_{0};
  // A hot journal may be beside the file: a statement failed since the last one that ran alone
  // and succeeded (and, from the start, a crash may have left one). Reads then run alone, as
  // writes do, because SQLite's unix VFS mistakes one connection's failed try for the
  // exclusive lock (to roll a hot journal back while another connection of this process holds
  // a shared lock) for a writer's reserved lock: a third connection that looks for a hot journal
  // at that moment takes it for a live one, reads the half-written file, and may later write
  // pages from that read into a commit of its own.
  std::atomic<bool> recovering_{true};
  runtime::WorkerPool& workers_;
  std::unique_ptr<const PoolMetrics> metrics_;  // set before it serves, when measured
};

// The 113-byte creation statement of table `flags`.
extern const std::string_view kCreateTableSql;

}  // namespace flagvault::vault
