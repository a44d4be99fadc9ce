#include "vault/file_ledger.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "common/constants.hpp"
#include "frame/log.hpp"
#include "frame/polling.hpp"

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
    text += frame::systemMessage(sysErrno);
  }
  return Error{std::move(text)};
}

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
Status prepare(sqlite3* conn, std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
  *stmt = nullptr;
  // A negative length would make SQLite read up to a terminator that a view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error{sqlite3_errstr(SQLITE_TOOBIG)};
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), stmt, tail) !=
      SQLITE_OK) {
    return sqliteError(conn);
  }
  return Status::success();
}

// Steps `stmt` to its end, ignoring any rows, and finalises it.
Status runToEnd(sqlite3* conn, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  Status status;
  if (rc != SQLITE_DONE) status = sqliteError(conn);
  sqlite3_finalize(stmt);
  return status;
}

// Runs every statement in `sql` in turn, without parameters.
Status execAll(sqlite3* conn, std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (Status prepared = prepare(conn, sql, &stmt, &tail); !prepared) return prepared;
    if (stmt == nullptr) break;
    if (Status ran = runToEnd(conn, stmt); !ran) return ran;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
  return Status::success();
}

Result<sqlite3*> openConnection(const std::string& path) {
  if (sqlite3_threadsafe() == 0) {
    return Error{"sqlite library was not compiled for thread-safe operation"};
  }
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr) != SQLITE_OK) {
    Error error = sqliteError(conn);  // a null handle (no memory) reads as "out of memory"
    sqlite3_close_v2(conn);
    return error;
  }
  const std::string settings[] = {
      "PRAGMA busy_timeout = " + std::to_string(constants::kBusyTimeoutMs) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  for (const std::string& sql : settings) {
    if (Status status = execAll(conn, sql); !status) {
      sqlite3_close_v2(conn);
      return status.error();
    }
  }
  return conn;
}

}  // namespace

// ---- FileRows ----

// A select's statement, its connection and its read turn.
class FileRows final : public RowSource {
 public:
  explicit FileRows(FileLedger* ledger) : ledger_(ledger) {}
  ~FileRows() override { close(); }
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // Takes over a prepared statement, its connection and the read turn.
  void hold(sqlite3* conn, sqlite3_stmt* stmt) {
    conn_ = conn;
    stmt_ = stmt;
  }

  bool next() override {
    if (stmt_ == nullptr) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err = sqliteError(conn_);
    close();
    return false;
  }

  Result<std::string> flagEnc() const override {
    if (stmt_ == nullptr || sqlite3_data_count(stmt_) == 0) {
      return Error{"cursor has no current row"};
    }
    if (sqlite3_column_type(stmt_, 0) == SQLITE_NULL) return Error{std::string(kNullFlagEncError)};
    const unsigned char* text = sqlite3_column_text(stmt_, 0);
    if (text == nullptr) {
      // A non-NULL value without text means the conversion ran out of memory.
      if (sqlite3_errcode(conn_) == SQLITE_NOMEM) return sqliteError(conn_);
      return std::string();
    }
    const int size = sqlite3_column_bytes(stmt_, 0);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }

  void close() override {
    if (stmt_ == nullptr) return;
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    ledger_->release(std::exchange(conn_, nullptr));
    ledger_->turns_.endRead();
  }

 private:
  FileLedger* ledger_;
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---- Ledger ----

FileLedger::FileLedger(std::string path) : path_(std::move(path)) {
  // Handing a connection back never allocates, so a cursor always ends its turn.
  idle_.reserve(constants::kMaxIdleConnections);
}

FileLedger::~FileLedger() {
  for (sqlite3* conn : idle_) sqlite3_close_v2(conn);
}

Result<sqlite3*> FileLedger::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* conn = idle_.back();
      idle_.pop_back();
      return conn;
    }
  }
  // Opening runs three statements; do it outside the lock so other statements go on.
  return openConnection(path_);
}

void FileLedger::release(sqlite3* conn) {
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

Status FileLedger::exec(std::string_view sql) {
  Turns::WriteTurn turn(turns_);
  Result<sqlite3*> conn = acquire();
  if (!conn) return conn.error();
  Status status = execAll(conn.value(), sql);
  release(conn.value());
  return status;
}

Status FileLedger::insertFlag(Waits& /*waits*/, std::string_view flagChecksum, std::string_view keyChecksum,
                          std::string_view cipherText) {
  frame::handOffPollingIfAlone();  // the turn, the file lock and the disk
  Turns::WriteTurn turn(turns_);  // whatever way the insert ends, the next turn comes

  Result<sqlite3*> acquired = acquire();
  if (!acquired) return acquired.error();
  sqlite3* conn = acquired.value();

  sqlite3_stmt* stmt = nullptr;
  Status status = prepare(conn, kInsertSql, &stmt, nullptr);
  if (status) status = bindText(conn, stmt, 1, flagChecksum);
  if (status) status = bindText(conn, stmt, 2, keyChecksum);
  if (status) status = bindText(conn, stmt, 3, cipherText);
  if (status) {
    status = runToEnd(conn, stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  release(conn);
  return status;
}

Result<Cursor> FileLedger::selectFlags(Waits& /*waits*/, std::string_view keyChecksum) {
  // Made before the turn is taken, so that a failed allocation leaves no turn behind.
  auto rows = std::make_unique<FileRows>(this);
  frame::handOffPollingIfAlone();  // the turn, the file lock and the disk, until the cursor ends
  turns_.beginRead();
  // Until the cursor takes them over, the turn and the connection are given back on every way
  // out, a failed allocation included.
  struct Held {
    FileLedger& ledger;
    sqlite3* conn = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool kept = false;
    ~Held() {
      if (kept) return;
      sqlite3_finalize(stmt);
      if (conn != nullptr) ledger.release(conn);
      ledger.turns_.endRead();
    }
  } held{*this};
  Result<sqlite3*> acquired = acquire();
  if (!acquired) return acquired.error();
  held.conn = acquired.value();
  Status status = prepare(held.conn, kSelectSql, &held.stmt, nullptr);
  if (status) status = bindText(held.conn, held.stmt, 1, keyChecksum);
  if (!status) return status.error();
  held.kept = true;
  rows->hold(held.conn, held.stmt);
  return Cursor(std::move(rows));
}

Status FileLedger::makeTable() { return exec(kCreateTableSql); }

}  // namespace flagvault::vault
