#pragma once
// The flag ledger: a pool of SQLite connections to one database file (`db`), the creation of
// table `flags`, and the insert and select statements of the flag endpoints.
//
// Thread safety: a Ledger is shared by every connection thread. Each running statement gets a
// connection of its own; connections meet through SQLite's file locks (busy time-out 5000 ms,
// for other processes), but first the statements of this process take turns (turns.hpp):
// selects share a turn, each insert has one alone, in arrival order. So they wait on each
// other instead of polling the file lock, and only another process holding the file can make
// a statement fail with "database is locked". A Cursor belongs to one thread.
//
// Error texts are SQLite's own message for the connection; for SQLITE_CANTOPEN, and for
// SQLITE_IOERR other than SQLITE_IOERR_NOMEM, with a non-zero system errno, followed by ": "
// and the system's message with a lower-case first letter ("unable to open database file:
// permission denied").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/turns.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace flagvault::vault {

class Ledger;

// Streams the rows of one select. Holds its connection, its read turn and SQLite's shared
// lock until it ends (after the last row or a failed step) or is closed; then the connection goes back to
// the pool at once. Move-only. Destroying it closes it.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // Steps to the next row. False when the cursor has ended: after its last row, or when the
  // step failed (the error is then kept in err()).
  bool next();
  // The current row's `flag_enc` as text, byte for byte. A NULL value fails with
  // `sql: Scan error on column index 0, name "flag_enc": converting NULL to string is
  // unsupported`.
  Result<std::string> flagEnc() const;
  // The error the cursor ended on, if a step failed.
  const std::optional<Error>& err() const { return err_; }
  // Ends the cursor and gives its connection back. Closing an ended cursor does nothing.
  void close();

 private:
  friend class Ledger;
  Cursor(Ledger* ledger, sqlite3* conn, sqlite3_stmt* stmt);

  Ledger* ledger_ = nullptr;
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> err_;
};

class Ledger {
 public:
  // Makes the pool for the file at `path`. Opens no connection and touches no file.
  explicit Ledger(std::string path);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Runs `sql` (no parameters, no rows) on a pooled connection, in a write turn.
  Status exec(std::string_view sql);
  // INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)
  Status insertFlag(std::string_view flagChecksum, std::string_view keyChecksum,
                    std::string_view cipherText);
  // SELECT flag_enc FROM flags WHERE key_checksum = ?; fails only when it cannot be prepared
  // or bound, or no connection can be opened. A failure at the first row ends the cursor.
  // Inserts wait while the cursor is open, so its owner reads it to its end (or closes it)
  // before it waits on anything else.
  Result<Cursor> selectFlags(std::string_view keyChecksum);

  // Idle connections held now (at most 2).
  std::size_t idleCount() const;

 private:
  friend class Cursor;
  Result<sqlite3*> acquire();
  void release(sqlite3* conn);

  std::string path_;
  mutable std::mutex mutex_;
  std::vector<sqlite3*> idle_;
  Turns turns_;
};

// The 113-byte creation statement of table `flags`.
extern const std::string_view kCreateTableSql;

// Runs the creation statement on `db`. On failure writes the error's text as a fatal log line
// and ends the process with status 1. Called once at start-up.
void createTable(Ledger& db);

}  // namespace flagvault::vault
