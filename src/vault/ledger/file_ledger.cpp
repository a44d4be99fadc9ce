#include "vault/ledger/file_ledger.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/console.hpp"
#include "common/scope_exit.hpp"
#include "vault/ledger/ledger_metrics.hpp"

namespace flagvault::vault {

const std::string_view kCreateTableSql =
    "\n\tCREATE TABLE IF NOT EXISTS flags ("
    "\n\t\tflag_checksum TEXT PRIMARY KEY,"
    "\n\t\tkey_checksum TEXT,"
    "\n\t\tflag_enc TEXT"
    "\n\t);"
    "\n\t";

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)";
constexpr std::string_view kSelectSql = "SELECT flag_enc FROM flags WHERE key_checksum = ?";
// A sealed ledger opens each value with its row's flag tag, which comes first (the tags are
// hexadecimal: the first ':' ends it).
constexpr std::string_view kSealedSelectSql =
    "SELECT flag_checksum || ':' || flag_enc FROM flags WHERE key_checksum = ?";
// Reads the schema and the table's first page: the file is there, readable and has the table.
constexpr std::string_view kProbeSql = "SELECT 1 FROM flags LIMIT 1";

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// Idle connections kept for the next statement; one more handed back is closed.
constexpr std::size_t kMaxIdleConnections = 2;

// Bounds the busy wait of what runs next on `conn` by what is left before `deadline`. With
// nothing left the statement still tries the lock once, without waiting: the statements of
// this process take turns and never hold the lock against each other, so one that only queued
// behind them goes through, while one that meets another process's lock fails at once.
void boundBusyWait(sqlite3* conn, Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  sqlite3_busy_timeout(conn, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
}

// What a failed call's code means to the ledger's callers.
LedgerErrc ledgerCode(sqlite3* conn, int code, std::string_view message) {
  switch (code) {
    case SQLITE_CONSTRAINT:
      return sqlite3_extended_errcode(conn) == SQLITE_CONSTRAINT_PRIMARYKEY
                 ? LedgerErrc::kDuplicateFlag
                 : LedgerErrc::kOther;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return LedgerErrc::kLocked;
    case SQLITE_FULL:
      return LedgerErrc::kDiskFull;
    case SQLITE_ERROR:
      return message.starts_with("no such table") ? LedgerErrc::kTableMissing : LedgerErrc::kOther;
    default:
      return LedgerErrc::kOther;
  }
}

// The one conversion of a failed SQLite call on `conn` into a LedgerError; call it right after
// the call, before anything else touches the connection.
LedgerError sqliteError(sqlite3* conn) {
  std::string text = sqlite3_errmsg(conn);
  const int code = sqlite3_errcode(conn);
  const int sysErrno = sqlite3_system_errno(conn);
  const bool osFailure =
      code == SQLITE_CANTOPEN ||
      (code == SQLITE_IOERR && sqlite3_extended_errcode(conn) != SQLITE_IOERR_NOMEM);
  if (osFailure && sysErrno != 0) {
    text += ": ";
    text += systemMessage(sysErrno);
  }
  const LedgerErrc ledgerErrc = ledgerCode(conn, code, text);
  return {ledgerErrc, std::move(text)};
}

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// sqlite3_bind_text64 reads a null pointer as NULL; an empty text must stay TEXT.
LedgerStatus bindText(sqlite3* conn, sqlite3_stmt* stmt, int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return sqliteError(conn);
  }
  return LedgerStatus::success();
}

// Prepares the first statement of `sql`; `stmt` stays null when `sql` holds none (only white
// space or comments). `tail` receives the rest of the text.
LedgerStatus prepare(sqlite3* conn, std::string_view sql, Statement& stmt, const char** tail) {
  // A negative length would make SQLite read up to a terminator that a view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return LedgerError{LedgerErrc::kOther, sqlite3_errstr(SQLITE_TOOBIG)};
  }
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &prepared,
                                    tail);
  stmt.reset(prepared);
  if (rc != SQLITE_OK) return sqliteError(conn);
  return LedgerStatus::success();
}

// Steps `stmt` to its end, ignoring any rows.
LedgerStatus runToEnd(sqlite3* conn, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqliteError(conn);
  return LedgerStatus::success();
}

// Runs every statement in `sql` in turn, without parameters.
LedgerStatus execAll(sqlite3* conn, std::string_view sql) {
  while (!sql.empty()) {
    Statement stmt;
    const char* tail = nullptr;
    if (LedgerStatus prepared = prepare(conn, sql, stmt, &tail); !prepared) return prepared;
    if (stmt == nullptr) break;
    if (LedgerStatus ran = runToEnd(conn, stmt.get()); !ran) return ran;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
  return LedgerStatus::success();
}

// The connection's `synchronous` level. FULL syncs a journal's records before the header that
// counts them (NORMAL writes both, then syncs once: a header that reached the disk ahead of its
// records can be replayed over a good file). What FULL leaves out is a sync of the directory
// once the journal is removed, which is the commit: the ledger does that itself (write()).
std::string_view syncLevel(LedgerSync sync) {
  return sync == LedgerSync::kNormal ? "NORMAL" : "FULL";
}

LedgerResult<sqlite3*> openConnection(const std::string& path, LedgerSync sync,
                                      Deadline deadline) {
  if (sqlite3_threadsafe() == 0) {
    return LedgerError{LedgerErrc::kOther,
                       "sqlite library was not compiled for thread-safe operation"};
  }
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr) != SQLITE_OK) {
    LedgerError error = sqliteError(conn);  // a null handle (no memory) reads as "out of memory"
    sqlite3_close_v2(conn);
    return error;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(conn, sqlite3_close_v2);
  const std::string settings[] = {
      "PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count()) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = " + std::string(syncLevel(sync)) + ";",
  };
  for (const std::string& sql : settings) {
    if (LedgerStatus status = execAll(conn, sql); !status) return status.error();
    // The settings may read the file, and so meet another process's lock.
    boundBusyWait(conn, deadline);
  }
  return closer.release();
}

// The directory that holds the file at `path`.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs `directory`, so that the entries removed from it (a commit's journal) stay removed
// through a power loss; the system's errno when it cannot.
int syncDirectoryOnce(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int failure = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return failure;
}

// The commit is already in the file when this runs: a failure here leaves a flag stored whose
// answer would be an error. So it tries again, briefly, until `deadline` (and at least three
// times): a passing fault then costs a moment, and only a disk that keeps failing gets the error.
LedgerStatus syncDirectory(const std::string& directory, Deadline deadline) {
  std::chrono::milliseconds pause{1};
  int failure = 0;
  for (int attempt = 1;; ++attempt) {
    failure = syncDirectoryOnce(directory);
    if (failure == 0) return LedgerStatus::success();
    if (attempt >= 3 && Clock::now() + pause > deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return LedgerError{LedgerErrc::kOther,
                     std::string(sqlite3_errstr(SQLITE_IOERR)) + ": " + systemMessage(failure)};
}

}  // namespace

// ---- FileRows ----

// A select's statement, its connection and its read turn. The statement and the connection
// are touched only by jobs on a worker, which fill the cursor's batch while it waits.
class FileRows final : public RowSource {
 public:
  FileRows(FileLedger& ledger, Waits& waits) : ledger_(ledger), waits_(waits) {}
  ~FileRows() override { close(); }
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // Takes over a read's turn just begun, then prepares and binds the select and fetches its
  // first rows into `first`, in one hop. Fails when the select cannot start; it then holds
  // nothing once closed.
  LedgerStatus start(std::string_view keyChecksum, Deadline deadline, FileLedger::Turn turn,
                     RowBatch& first) {
    turn_ = turn;
    LedgerStatus status;
    auto work = [&] {
      status = prepareAndFetch(keyChecksum, deadline, first);
      ledger_.settle(turn_, status && first.failure ? LedgerStatus(*first.failure) : status);
    };
    ledger_.workers_.run(waits_, work);
    return status;
  }

  void fetch(RowBatch& batch) override {
    // The statement holds the shared lock from its first row: this hop never waits for it.
    auto work = [&] {
      fill(batch);
      if (batch.failure) ledger_.settle(turn_, *batch.failure);
    };
    ledger_.workers_.run(waits_, work, /*ahead=*/true);
  }

  void close() noexcept override {
    if (conn_ != nullptr) {
      // On the calling thread: ending a statement and handing its connection back only lets
      // go of the shared lock, with no disk wait, and between two batches no job of this
      // select is on a worker. So ending never waits, never allocates and never throws.
      stmt_.reset();
      ledger_.idle_.putBack(std::exchange(conn_, nullptr));
    }
    ledger_.endTurn(std::exchange(turn_, FileLedger::Turn::kNone));
  }

 private:
  // On a worker.
  LedgerStatus prepareAndFetch(std::string_view keyChecksum, Deadline deadline,
                               RowBatch& first) {
    LedgerResult<sqlite3*> acquired = ledger_.acquire(deadline);
    if (!acquired) return acquired.error();
    sqlite3* conn = acquired.value();
    ScopeExit back([&] { ledger_.idle_.putBack(conn); });  // unless the select takes it over
    boundBusyWait(conn, deadline);
    Statement stmt;
    LedgerStatus status =
        prepare(conn, ledger_.sealedRows_ ? kSealedSelectSql : kSelectSql, stmt, nullptr);
    if (status) status = bindText(conn, stmt.get(), 1, keyChecksum);
    if (!status) return status;
    back.dismiss();
    stmt_ = std::move(stmt);
    conn_ = conn;
    fill(first);
    return LedgerStatus::success();
  }

  // On a worker: the next rows, up to a batch, and whether the statement has ended.
  void fill(RowBatch& batch) {
    batch.rows.clear();
    std::size_t bytes = 0;
    while (batch.rows.size() < kBatchRows && bytes < kBatchBytes) {
      const int rc = sqlite3_step(stmt_.get());
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) batch.failure = sqliteError(conn_);
        batch.last = true;
        return;
      }
      batch.rows.push_back(currentValue());
      if (batch.rows.back()) bytes += batch.rows.back().value().size();
    }
  }

  LedgerResult<std::string> currentValue() const {
    if (sqlite3_column_type(stmt_.get(), 0) == SQLITE_NULL) {
      return LedgerError{LedgerErrc::kNullFlagEnc, "flag_enc is NULL"};
    }
    const unsigned char* text = sqlite3_column_text(stmt_.get(), 0);
    if (text == nullptr) {
      // A non-NULL value without text means the conversion ran out of memory.
      if (sqlite3_errcode(conn_) == SQLITE_NOMEM) return sqliteError(conn_);
      return std::string();
    }
    const int size = sqlite3_column_bytes(stmt_.get(), 0);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }

  FileLedger& ledger_;
  Waits& waits_;
  FileLedger::Turn turn_ = FileLedger::Turn::kNone;
  // Written by the jobs.
  sqlite3* conn_ = nullptr;
  Statement stmt_;
};

// ---- Ledger ----

void CloseSqlite::operator()(sqlite3* conn) const noexcept { sqlite3_close_v2(conn); }

FileLedger::FileLedger(std::string path, runtime::WorkerPool& workers,
                       std::chrono::milliseconds busyTimeout, LedgerSync sync)
    : path_(std::move(path)), directory_(directoryOf(path_)), busyTimeout_(busyTimeout),
      sync_(sync), idle_(kMaxIdleConnections), workers_(workers) {}

FileLedger::~FileLedger() = default;

LedgerResult<sqlite3*> FileLedger::acquire(Deadline deadline) {
  if (std::optional<sqlite3*> idle = idle_.take()) return *idle;
  // Opening runs three statements; outside the set's lock, so other statements go on.
  return openConnection(path_, sync_, deadline);
}

std::size_t FileLedger::idleCount() const { return idle_.size(); }

LedgerPool FileLedger::pool() const {
  return {turnsHeld_.load(std::memory_order_relaxed), 0, turnLock_.waiting()};
}

void FileLedger::measure(metrics::Registry& registry) {
  metrics_ = std::make_unique<PoolMetrics>(registry, kind(), /*retries=*/false);
}

void FileLedger::turnWaited(Clock::time_point asked) {
  turnsHeld_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_ != nullptr) {
    metrics_->waitSeconds.observe(std::chrono::duration<double>(Clock::now() - asked).count());
  }
}

FileLedger::Turn FileLedger::beginReadTurn(Waits& waits, Deadline deadline) {
  if (!turnLock_.beginRead(waits, deadline)) return Turn::kNone;
  // Looked at once the turn is held: a write that failed did so in its turn, before this one.
  if (!recovering_.load(std::memory_order_acquire)) return Turn::kShared;
  turnLock_.endRead();
  return turnLock_.beginWrite(waits, deadline) ? Turn::kAlone : Turn::kNone;
}

void FileLedger::endTurn(Turn turn) {
  if (turn == Turn::kNone) return;
  turnsHeld_.fetch_sub(1, std::memory_order_relaxed);
  if (turn == Turn::kShared) {
    turnLock_.endRead();
  } else {
    turnLock_.endWrite();
  }
}

void FileLedger::settle(Turn turn, const LedgerStatus& status) {
  if (status || status.error().code == LedgerErrc::kDuplicateFlag) {
    // It went through SQLite's look for a hot journal, alone: any there was is rolled back.
    if (turn == Turn::kAlone) recovering_.store(false, std::memory_order_release);
  } else if (status.error().code != LedgerErrc::kLocked) {
    // A lock that was not had leaves no journal; any other failure may have.
    recovering_.store(true, std::memory_order_release);
  }
}

template <class Use>
LedgerStatus FileLedger::onConnection(Deadline deadline, Use use) {
  LedgerResult<sqlite3*> acquired = acquire(deadline);
  if (!acquired) return acquired.error();
  sqlite3* conn = acquired.value();
  ScopeExit back([&] { idle_.putBack(conn); });
  boundBusyWait(conn, deadline);
  return use(conn);
}

template <class Work>
LedgerStatus FileLedger::write(Waits& waits, Work work) {
  const Clock::time_point asked = Clock::now();
  // The wait for the turn and a worker counts against the statement's busy time-out.
  const Deadline deadline = asked + busyTimeout_;
  LedgerStatus status;
  {
    turnLock_.beginWrite(waits);
    turnWaited(asked);
    ScopeExit turn([this] { endTurn(Turn::kAlone); });  // whatever way it ends, the next comes
    auto job = [&] {
      status = work(deadline);
      settle(Turn::kAlone, status);
    };
    workers_.run(waits, job);
  }
  // The commit is the removal of the journal, and it survives a power loss only once the
  // directory is synced: until then the journal may come back and roll the write back. Synced
  // after the turn, so the next write goes on meanwhile (and its own sync of the directory,
  // after making its journal, may well cover this one); the caller answers only after it.
  if (status && sync_ == LedgerSync::kExtra) {
    auto job = [&] { status = syncDirectory(directory_, deadline); };
    workers_.run(waits, job);
  }
  return status;
}

LedgerStatus FileLedger::exec(std::string_view sql) {
  return write(blockingWaits(), [&](Deadline deadline) {
    return onConnection(deadline, [&](sqlite3* conn) { return execAll(conn, sql); });
  });
}

LedgerStatus FileLedger::insertFlag(Waits& waits, std::string_view flagChecksum,
                                    std::string_view keyChecksum, std::string_view cipherText) {
  return write(waits, [&](Deadline deadline) {
    return onConnection(deadline, [&](sqlite3* conn) {
      Statement stmt;
      LedgerStatus status = prepare(conn, kInsertSql, stmt, nullptr);
      if (status) status = bindText(conn, stmt.get(), 1, flagChecksum);
      if (status) status = bindText(conn, stmt.get(), 2, keyChecksum);
      if (status) status = bindText(conn, stmt.get(), 3, cipherText);
      if (status) status = runToEnd(conn, stmt.get());
      return status;
    });
  });
}

LedgerResult<Cursor> FileLedger::selectFlags(Waits& waits, std::string_view keyChecksum) {
  const Clock::time_point asked = Clock::now();
  const Deadline deadline = asked + busyTimeout_;
  // Made before the turn is taken, so that a failed allocation leaves no turn behind; from
  // the turn on, destroying it gives back whatever it holds.
  auto rows = std::make_unique<FileRows>(*this, waits);
  const Turn turn = beginReadTurn(waits, kNoDeadline);
  turnWaited(asked);
  RowBatch first;
  if (LedgerStatus started = rows->start(keyChecksum, deadline, turn, first); !started) {
    return started.error();
  }
  return Cursor(std::move(rows), std::move(first));
}

LedgerStatus FileLedger::makeTable() { return exec(kCreateTableSql); }

LedgerResult<std::vector<std::string>> FileLedger::readColumn(std::string_view sql) {
  std::vector<std::string> values;
  LedgerStatus status = write(blockingWaits(), [&](Deadline deadline) {
    return onConnection(deadline, [&](sqlite3* conn) {
      Statement stmt;
      if (LedgerStatus prepared = prepare(conn, sql, stmt, nullptr); !prepared) return prepared;
      int rc;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        values.emplace_back(text != nullptr ? text : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
      }
      if (rc != SQLITE_DONE) return LedgerStatus(sqliteError(conn));
      return LedgerStatus::success();
    });
  });
  if (!status) return status.error();
  return values;
}

Readiness FileLedger::probe(Waits& waits, std::chrono::milliseconds within) {
  const Clock::time_point asked = Clock::now();
  const Deadline deadline = asked + within;
  // A turn that does not come in time is held by statements that the file lock (or the disk)
  // holds that long: a statement asked now would wait as long.
  const Turn turn = beginReadTurn(waits, deadline);
  if (turn == Turn::kNone) return Readiness::kLocked;
  turnWaited(asked);
  ScopeExit ending([this, turn] { endTurn(turn); });
  LedgerStatus status;
  auto work = [&] {
    status = onConnection(deadline, [](sqlite3* conn) {
      // Finalized before the connection goes back: the read's shared lock ends with it.
      Statement stmt;
      LedgerStatus read = prepare(conn, kProbeSql, stmt, nullptr);
      if (!read) return read;
      const int rc = sqlite3_step(stmt.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return LedgerStatus(sqliteError(conn));
      return LedgerStatus::success();
    });
    settle(turn, status);
  };
  // Ahead of waiting jobs, as the probe's turn holds writes back; both workers held past the
  // deadline are statements in a busy wait on the file lock.
  if (!workers_.runBy(waits, work, deadline, /*ahead=*/true)) return Readiness::kLocked;
  if (status) return Readiness::kReady;
  return status.error().code == LedgerErrc::kLocked ? Readiness::kLocked
                                                     : Readiness::kUnreachable;
}

}  // namespace flagvault::vault
