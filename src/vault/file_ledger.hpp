#pragma once
// The ledger file: a pool of SQLite connections to one database file (`db`), the creation of
// table `flags`, and the insert and select statements of the flag endpoints.
//
// Each running statement gets a connection of its own; connections meet through SQLite's file
// locks (busy time-out 5000 ms, for other processes), but first the statements of this process
// take turns (turns.hpp): selects share a turn, each insert has one alone, in arrival order. So
// they wait on each other instead of polling the file lock, and only another process holding
// the file can make a statement fail with "database is locked". A select's cursor holds its
// connection, its read turn and SQLite's shared lock until it ends.
//
// Error texts are SQLite's own message for the connection; for SQLITE_CANTOPEN, and for
// SQLITE_IOERR other than SQLITE_IOERR_NOMEM, with a non-zero system errno, followed by ": "
// and the system's message with a lower-case first letter ("unable to open database file:
// permission denied").

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/ledger.hpp"
#include "vault/turns.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace flagvault::vault {

class FileLedger final : public Ledger {
 public:
  // Makes the pool for the file at `path`. Opens no connection and touches no file.
  explicit FileLedger(std::string path);
  ~FileLedger() override;
  FileLedger(const FileLedger&) = delete;
  FileLedger& operator=(const FileLedger&) = delete;

  // Runs the 113-byte creation statement.
  Status makeTable() override;
  // Runs `sql` (no parameters, no rows) on a pooled connection, in a write turn.
  Status exec(std::string_view sql);
  // INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)
  Status insertFlag(Waits& waits, std::string_view flagChecksum, std::string_view keyChecksum,
                    std::string_view cipherText) override;
  // SELECT flag_enc FROM flags WHERE key_checksum = ?; fails only when it cannot be prepared
  // or bound, or no connection can be opened. Inserts wait while the cursor is open.
  Result<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) override;

  // Idle connections held now (at most 2).
  std::size_t idleCount() const;

 private:
  friend class FileRows;
  Result<sqlite3*> acquire();
  void release(sqlite3* conn);

  std::string path_;
  mutable std::mutex mutex_;
  std::vector<sqlite3*> idle_;
  Turns turns_;
};

// The 113-byte creation statement of table `flags`.
extern const std::string_view kCreateTableSql;

}  // namespace flagvault::vault
