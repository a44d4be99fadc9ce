#pragma once
// The flag ledger as the endpoints see it: insert one flag, stream the flags of one key
// checksum oldest first, make the table at start-up. Two ledgers implement it: the SQLite file
// in the working directory (file_ledger.hpp), the default, and a PostgreSQL database shared by
// several instances (pg_ledger.hpp). FLAGVAULT_LEDGER chooses between them.
//
// Thread safety: a Ledger is shared by every request, on any thread; a Cursor belongs to the
// request that selected, and waits through its Waits.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/waits.hpp"

namespace flagvault::vault {

// The error text of a row whose `flag_enc` is NULL, whatever the ledger.
inline constexpr std::string_view kNullFlagEncError =
    "sql: Scan error on column index 0, name \"flag_enc\": converting NULL to string is "
    "unsupported";

// What a ledger's select streams. Holds whatever the select needs (a connection, a turn) until
// it ends, after its last row or a failed fetch, or is closed. close() is safe to call again,
// and the destructor of an implementation closes it.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Steps to the next row; false after the last row or on a failed fetch (then sets err).
  virtual bool next() = 0;
  // The current row's `flag_enc` as text, byte for byte; a NULL fails with kNullFlagEncError.
  virtual Result<std::string> flagEnc() const = 0;
  virtual void close() = 0;

  std::optional<Error> err;
};

// The rows of one select. Move-only; destroying it closes it.
class Cursor {
 public:
  explicit Cursor(std::unique_ptr<RowSource> rows) : rows_(std::move(rows)) {}
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&& other) noexcept {
    if (this != &other) {
      close();
      rows_ = std::move(other.rows_);
    }
    return *this;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() = default;

  bool next() { return rows_ != nullptr && rows_->next(); }
  Result<std::string> flagEnc() const {
    if (rows_ == nullptr) return Error{"cursor has no current row"};
    return rows_->flagEnc();
  }
  // The error the cursor ended on, if a fetch failed.
  const std::optional<Error>& err() const {
    static const std::optional<Error> none;
    return rows_ != nullptr ? rows_->err : none;
  }
  // Ends the cursor and gives back what it holds. Closing an ended cursor does nothing.
  void close() {
    if (rows_ != nullptr) rows_->close();
  }

 private:
  std::unique_ptr<RowSource> rows_;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  // Makes table `flags` (and what the ledger needs beside it) if missing.
  virtual Status makeTable() = 0;
  // Stores one row; succeeds only once it is durable. A flag checksum already stored fails
  // with exactly "UNIQUE constraint failed: flags.flag_checksum".
  // Every wait of the statement (its turn, a connection, the database) goes through `waits`.
  virtual Status insertFlag(Waits& waits, std::string_view flagChecksum,
                            std::string_view keyChecksum, std::string_view cipherText) = 0;
  // The `flag_enc` of every row of `keyChecksum`, oldest first. Fails only when the select
  // cannot start; a failure at a row ends the cursor with err(). The owner reads the cursor to
  // its end (or closes it) before it waits on anything else: it may hold other statements back.
  // The cursor waits through `waits` too, so it belongs to the request that selected.
  virtual Result<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) = 0;
};

// Runs makeTable; on failure writes the error's text as a fatal log line and ends the process
// with status 1. Called once at start-up.
void createTable(Ledger& db);

// The ledger chosen by the environment.
inline constexpr std::string_view kLedgerVariable = "FLAGVAULT_LEDGER";
inline constexpr std::string_view kLedgerConnectionsVariable = "FLAGVAULT_LEDGER_CONNECTIONS";
// Connections a PostgreSQL ledger opens at most, unless FLAGVAULT_LEDGER_CONNECTIONS says.
inline constexpr std::size_t kDefaultLedgerConnections = 16;
inline constexpr std::size_t kMaxLedgerConnections = 1000;

struct LedgerSetting {
  std::string uri;  // empty: the ledger file
  std::size_t connections = kDefaultLedgerConnections;
};

// Reads the two variables (null: unset). An error's text is one line that names the variable
// and never repeats the URI, which may hold a password.
Result<LedgerSetting> ledgerSetting(const char* ledger, const char* connections);

// Makes the chosen ledger. Opens no connection.
std::unique_ptr<Ledger> openLedger(const LedgerSetting& setting);

}  // namespace flagvault::vault
