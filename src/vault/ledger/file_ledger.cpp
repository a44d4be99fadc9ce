#include "vault/ledger/file_ledger.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/console.hpp"
#include "common/constants.hpp"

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

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// Two workers: one statement may sit in a busy wait or an fsync while another goes on; more
// would only queue for the one file lock and the one disk that every statement shares.
constexpr std::size_t kWorkerThreads = 2;
// Rows a cursor fetches per hop to a worker: few hops for a client with many flags, and never
// more than this held beside what the request has built from them.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
// How long a statement may wait for the file lock, counted from when it began: its turn and a
// worker come first and count against it.
constexpr std::chrono::milliseconds kStatementWait{constants::kBusyTimeoutMs};

// What SQLite itself says of a lock held past the busy time-out.
Error lockedError() { return Error{sqlite3_errstr(SQLITE_BUSY)}; }

// Bounds the busy wait of what runs next on `conn` by what is left before `deadline`. With
// nothing left the statement still tries the lock once, without waiting: the statements of
// this process take turns and never hold the lock against each other, so one that only queued
// behind them goes through, while one that meets another process's lock fails at once.
void boundBusyWait(sqlite3* conn, Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  sqlite3_busy_timeout(conn, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
}

// The one conversion of a failed SQLite call on `conn` into our Error; call it right after
// the call, before anything else touches the connection.
Error sqliteError(sqlite3* conn) {
  std::string text = sqlite3_errmsg(conn);
  const int code = sqlite3_errcode(conn);
  const int sysErrno = sqlite3_system_errno(conn);
  const bool osFailure =
      code == SQLITE_CANTOPEN ||
      (code == SQLITE_IOERR && sqlite3_extended_errcode(conn) != SQLITE_IOERR_NOMEM);
  if (osFailure && sysErrno != 0) {
    text += ": ";
    text += flagvault::systemMessage(sysErrno);
  }
  return Error{std::move(text)};
}

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// sqlite3_bind_text64 reads a null pointer as NULL; an empty text must stay TEXT.
Status bindText(sqlite3* conn, sqlite3_stmt* stmt, int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return sqliteError(conn);
  }
  return Status::success();
}

// Prepares the first statement of `sql`; `stmt` stays null when `sql` holds none (only white
// space or comments). `tail` receives the rest of the text.
Status prepare(sqlite3* conn, std::string_view sql, Statement& stmt, const char** tail) {
  // A negative length would make SQLite read up to a terminator that a view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error{sqlite3_errstr(SQLITE_TOOBIG)};
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &prepared,
                                    tail);
  stmt.reset(prepared);
  if (rc != SQLITE_OK) return sqliteError(conn);
  return Status::success();
}

// Steps `stmt` to its end, ignoring any rows.
Status runToEnd(sqlite3* conn, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqliteError(conn);
  return Status::success();
}

// Runs every statement in `sql` in turn, without parameters.
Status execAll(sqlite3* conn, std::string_view sql) {
  while (!sql.empty()) {
    Statement stmt;
    const char* tail = nullptr;
    if (Status prepared = prepare(conn, sql, stmt, &tail); !prepared) return prepared;
    if (stmt == nullptr) break;
    if (Status ran = runToEnd(conn, stmt.get()); !ran) return ran;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
  return Status::success();
}

Result<sqlite3*> openConnection(const std::string& path, Deadline deadline) {
  if (sqlite3_threadsafe() == 0) {
    return Error{"sqlite library was not compiled for thread-safe operation"};
  }
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr) != SQLITE_OK) {
    Error error = sqliteError(conn);  // a null handle (no memory) reads as "out of memory"
    sqlite3_close_v2(conn);
    return error;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(conn, sqlite3_close_v2);
  const std::string settings[] = {
      "PRAGMA busy_timeout = " + std::to_string(constants::kBusyTimeoutMs) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  for (const std::string& sql : settings) {
    if (Status status = execAll(conn, sql); !status) return status.error();
    // The settings may read the file, and so meet another process's lock.
    boundBusyWait(conn, deadline);
  }
  return closer.release();
}

}  // namespace

// ---- FileRows ----

// A select's statement, its connection and its read turn. The statement and the connection
// are touched only by jobs on a worker; the batch is filled there while the owner waits, and
// served from here.
class FileRows final : public RowSource {
 public:
  FileRows(FileLedger& ledger, Waits& waits) : ledger_(ledger), waits_(waits) {}
  ~FileRows() override { close(); }
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // Takes over a read turn just begun, then prepares and binds the select and fetches its
  // first rows. Fails when the select cannot start; the cursor then holds nothing once closed.
  Status start(std::string_view keyChecksum, Deadline deadline) {
    turn_ = true;
    Status status;
    auto work = [&] { status = prepareAndFetch(keyChecksum, deadline); };
    ledger_.workers_.run(waits_, kNoDeadline, work);
    return status;
  }

  bool next() override {
    current_ = false;
    if (conn_ == nullptr) return false;
    if (served_ == batch_.size() && !finished_) {
      // The statement holds the shared lock from its first row: this hop never waits for it.
      auto work = [this] { fetch(); };
      ledger_.workers_.run(waits_, kNoDeadline, work, {}, /*ahead=*/true);
    }
    if (served_ < batch_.size()) {
      ++served_;
      current_ = true;
      return true;
    }
    err = std::move(failure_);
    close();
    return false;
  }

  Result<std::string> flagEnc() const override {
    if (!current_) return Error{"cursor has no current row"};
    return batch_[served_ - 1];
  }

  void close() override {
    current_ = false;
    if (conn_ != nullptr) {
      // On the calling thread: ending a statement and handing its connection back only lets
      // go of the shared lock, with no disk wait, and between two batches no job of this
      // cursor is on a worker. So ending never waits, never allocates and never throws, also
      // when a destructor runs it on a stack that is unwinding.
      stmt_.reset();
      ledger_.release(std::exchange(conn_, nullptr));
    }
    std::vector<Result<std::string>>().swap(batch_);
    if (std::exchange(turn_, false)) ledger_.turnLock_.endRead();
  }

 private:
  // On a worker.
  Status prepareAndFetch(std::string_view keyChecksum, Deadline deadline) {
    Result<sqlite3*> acquired = ledger_.acquire(deadline);
    if (!acquired) return acquired.error();
    // Given back here unless the cursor takes it over.
    struct Back {
      FileLedger& ledger;
      sqlite3* conn;
      ~Back() {
        if (conn != nullptr) ledger.release(conn);
      }
    } back{ledger_, acquired.value()};
    boundBusyWait(back.conn, deadline);
    Statement stmt;
    Status status = prepare(back.conn, kSelectSql, stmt, nullptr);
    if (status) status = bindText(back.conn, stmt.get(), 1, keyChecksum);
    if (!status) return status;
    stmt_ = std::move(stmt);
    conn_ = std::exchange(back.conn, nullptr);
    fetch();
    return Status::success();
  }

  // On a worker: the next rows, up to a batch, and whether the statement has ended.
  void fetch() {
    batch_.clear();
    served_ = 0;
    std::size_t bytes = 0;
    while (batch_.size() < kBatchRows && bytes < kBatchBytes) {
      const int rc = sqlite3_step(stmt_.get());
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) failure_ = sqliteError(conn_);
        finished_ = true;
        return;
      }
      batch_.push_back(currentValue());
      if (batch_.back()) bytes += batch_.back().value().size();
    }
  }

  Result<std::string> currentValue() const {
    if (sqlite3_column_type(stmt_.get(), 0) == SQLITE_NULL) {
      return Error{std::string(kNullFlagEncError)};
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
  bool turn_ = false;
  // Written by the jobs.
  sqlite3* conn_ = nullptr;
  Statement stmt_;
  std::vector<Result<std::string>> batch_;
  bool finished_ = false;  // the statement has reached its end or failed
  std::optional<Error> failure_;
  // Served here.
  std::size_t served_ = 0;
  bool current_ = false;
};

// ---- Ledger ----

namespace {

// Ends a write turn on every way out.
struct WriteTurnEnd {
  PhaseFairLock& turns;
  ~WriteTurnEnd() { turns.endWrite(); }
};

}  // namespace

FileLedger::FileLedger(std::string path) : path_(std::move(path)), workers_(kWorkerThreads) {
  // Handing a connection back never allocates, so a cursor always ends its turn.
  idle_.reserve(constants::kMaxIdleConnections);
}

FileLedger::~FileLedger() {
  for (sqlite3* conn : idle_) sqlite3_close_v2(conn);
}

Result<sqlite3*> FileLedger::acquire(Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* conn = idle_.back();
      idle_.pop_back();
      return conn;
    }
  }
  // Opening runs three statements; do it outside the lock so other statements go on.
  return openConnection(path_, deadline);
}

void FileLedger::release(sqlite3* conn) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < constants::kMaxIdleConnections) {
      idle_.push_back(conn);
      return;
    }
  }
  sqlite3_close_v2(conn);
}

std::size_t FileLedger::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

template <class Use>
Status FileLedger::onConnection(Deadline deadline, Use use) {
  Result<sqlite3*> acquired = acquire(deadline);
  if (!acquired) return acquired.error();
  sqlite3* conn = acquired.value();
  struct Back {
    FileLedger& ledger;
    sqlite3* conn;
    ~Back() { ledger.release(conn); }
  } back{*this, conn};
  boundBusyWait(conn, deadline);
  return use(conn);
}

Status FileLedger::execNow(Deadline deadline, std::string_view sql) {
  return onConnection(deadline, [&](sqlite3* conn) { return execAll(conn, sql); });
}

Status FileLedger::insertNow(Deadline deadline, std::string_view flagChecksum,
                             std::string_view keyChecksum, std::string_view cipherText) {
  return onConnection(deadline, [&](sqlite3* conn) {
    Statement stmt;
    Status status = prepare(conn, kInsertSql, stmt, nullptr);
    if (status) status = bindText(conn, stmt.get(), 1, flagChecksum);
    if (status) status = bindText(conn, stmt.get(), 2, keyChecksum);
    if (status) status = bindText(conn, stmt.get(), 3, cipherText);
    if (status) status = runToEnd(conn, stmt.get());
    return status;
  });
}

Status FileLedger::exec(std::string_view sql) {
  Waits& waits = blockingWaits();
  const Deadline deadline = Clock::now() + kStatementWait;
  if (!turnLock_.beginWrite(waits, kNoDeadline)) return lockedError();
  WriteTurnEnd turn{turnLock_};
  Status status;
  auto work = [&] { status = execNow(deadline, sql); };
  workers_.run(waits, kNoDeadline, work);
  return status;
}

Status FileLedger::insertFlag(Waits& waits, std::string_view flagChecksum,
                              std::string_view keyChecksum, std::string_view cipherText) {
  const Deadline deadline = Clock::now() + kStatementWait;
  if (!turnLock_.beginWrite(waits, kNoDeadline)) return lockedError();
  WriteTurnEnd turn{turnLock_};  // whatever way the insert ends, the next turn comes
  Status status;
  auto work = [&] { status = insertNow(deadline, flagChecksum, keyChecksum, cipherText); };
  workers_.run(waits, kNoDeadline, work);
  return status;
}

Result<Cursor> FileLedger::selectFlags(Waits& waits, std::string_view keyChecksum) {
  const Deadline deadline = Clock::now() + kStatementWait;
  // Made before the turn is taken, so that a failed allocation leaves no turn behind; from
  // the turn on, destroying it gives back whatever it holds.
  auto rows = std::make_unique<FileRows>(*this, waits);
  if (!turnLock_.beginRead(waits, kNoDeadline)) return lockedError();
  if (Status started = rows->start(keyChecksum, deadline); !started) return started.error();
  return Cursor(std::move(rows));
}

Status FileLedger::makeTable() { return exec(kCreateTableSql); }

}  // namespace flagvault::vault
