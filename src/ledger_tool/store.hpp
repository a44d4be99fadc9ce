#pragma once
// Where flagvault-ledger reads and rewrites rows: the ledger file (SQLite) or a PostgreSQL
// ledger. Every call blocks; every failure throws Failure, whose text never quotes a URI
// (it may hold a password).
//
// Durability: the file's transactions are synced as the service syncs its own (FULL, then the
// directory); PostgreSQL's commits are its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flagvault::tool {

struct Failure {
  std::string text;
};

struct StoredRow {
  std::int64_t id = 0;  // rowid in the file, seq in PostgreSQL: the rows' order
  std::string flagChecksum, keyChecksum, flagEnc;
  bool nullEnc = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // What messages call it: the file's path, or "the PostgreSQL ledger".
  virtual const std::string& name() const = 0;
  // Starts a transaction. `write`: it holds the ledger's writers back until it ends (the
  // service's inserts wait), so what it reads stays what it rewrites.
  virtual void begin(bool write) = 0;
  // Ends the transaction durably.
  virtual void commit() = 0;
  // The seal mark's value; empty when the ledger has none.
  virtual std::string mark() = 0;
  // The rows other than the mark, in their order. With `notUnder`, only sealed rows that name
  // another key than it; `limit` 0 is no limit.
  virtual std::vector<StoredRow> rows(std::optional<std::uint32_t> notUnder = {},
                                      std::size_t limit = 0) = 0;
  // How many rows are sealed with key `id`.
  virtual std::int64_t countUnder(std::uint32_t id) = 0;
  // Rewrites the three columns of the row with `row.id`.
  virtual void update(const StoredRow& row) = 0;
  virtual void putMark(std::string_view value) = 0;
  virtual void dropMark() = 0;
  // Outside a transaction: rewrites the storage without the space of older row versions,
  // where what was rewritten may linger.
  virtual void compact() = 0;
};

// A URI: postgresql:// or postgres://.
bool isPostgresUri(std::string_view ledger);

// `ledger`: a PostgreSQL URI, else the path of a ledger file, which must exist.
std::unique_ptr<Store> openStore(const std::string& ledger);
std::unique_ptr<Store> openFileStore(const std::string& path);
std::unique_ptr<Store> openPgStore(const std::string& uri);

// Syncs the directory that holds `path`, so that an entry made or removed there survives a
// power loss.
void syncDirectoryOf(const std::string& path);

}  // namespace flagvault::tool
