// The ledger file, through SQLite: the service's settings for a write (FULL, then the directory
// synced after the commit, which is the journal's removal), and secure_delete, so that a row
// rewritten leaves no older image in the pages it frees.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "ledger_tool/store.hpp"
#include "vault/seal/sealed_ledger.hpp"

namespace flagvault::tool {
namespace {

struct CloseDb {
  // With the v2 close, a connection that still has unfinalized statements is released only when
  // the last of them is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The text call comes before the byte count because it may convert the value, and the count then
// refers to that UTF-8 form. NULL comes back as an empty string.
std::string column(sqlite3_stmt* stmt, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return text == nullptr
             ? std::string()
             : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// One connection serves the whole object. Errors leave through fail() as a Failure carrying the
// path, and transactions are left to the caller through begin() and commit().
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {
    sqlite3* db = nullptr;
    // Without the create flag, a missing file is an error rather than a new empty database.
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Owned before the check, since a failed open usually still yields a handle, which fail()
    // reads the message from and which must be closed.
    db_.reset(db);
    if (rc != SQLITE_OK) fail("open");
    exec("PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;");
    Statement table =
        prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'flags'");
    if (sqlite3_step(table.get()) != SQLITE_ROW) {
      throw Failure{path_ + ": the file has no table flags: not a flagvault ledger"};
    }
  }

  const std::string& name() const override { return path_; }

  // IMMEDIATE takes the write lock here, so waiting for another writer happens before any row is
  // read.
  void begin(bool write) override { exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }

  void commit() override {
    exec("COMMIT");
    syncDirectoryOf(path_);
  }

  std::string mark() override {
    Statement stmt = prepare("SELECT flag_enc FROM flags WHERE flag_checksum = ?");
    bind(stmt.get(), 1, vault::kSealMark);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? column(stmt.get(), 0) : std::string();
  }

  std::vector<StoredRow> rows(std::optional<std::uint32_t> notUnder,
                              std::size_t limit) override {
    Statement stmt = prepare(
        "SELECT rowid, flag_checksum, key_checksum, flag_enc FROM flags WHERE flag_checksum <> ?1 "
        "AND (?2 IS NULL OR (flag_enc LIKE 'fv1:%' AND flag_enc NOT LIKE ?2)) ORDER BY rowid "
        "LIMIT ?3");
    bind(stmt.get(), 1, vault::kSealMark);
    // Left unbound, ?2 is NULL and the filter is off. With id 7 the pattern is "fv1:7:%": rows
    // starting "fv1:12:" are returned, while those without the "fv1:" prefix are skipped.
    if (notUnder) bind(stmt.get(), 2, "fv1:" + std::to_string(*notUnder) + ":%");
    // SQLite takes a negative LIMIT as no limit, so 0 returns every matching row.
    sqlite3_bind_int64(stmt.get(), 3, limit == 0 ? -1 : static_cast<sqlite3_int64>(limit));
    std::vector<StoredRow> out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(stmt.get(), 0), column(stmt.get(), 1),
                     column(stmt.get(), 2), column(stmt.get(), 3),
                     sqlite3_column_type(stmt.get(), 3) == SQLITE_NULL});
    }
    // Any other code means the scan broke off, and a partial list must not pass for a complete
    // one.
    if (rc != SQLITE_DONE) fail("select");
    return out;
  }

  std::int64_t countUnder(std::uint32_t id) override {
    Statement stmt = prepare("SELECT count(*) FROM flags WHERE flag_enc LIKE ?");
    // The colon after the id keeps 1 from also counting rows of 12.
    bind(stmt.get(), 1, "fv1:" + std::to_string(id) + ":%");
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) fail("count");
    return sqlite3_column_int64(stmt.get(), 0);
  }

  void update(const StoredRow& row) override {
    // Prepared on first use and kept, as one run may rewrite many rows.
    if (!update_) {
      update_ = prepare(
          "UPDATE flags SET flag_checksum = ?, key_checksum = ?, flag_enc = ? WHERE rowid = ?");
    }
    bind(update_.get(), 1, row.flagChecksum);
    bind(update_.get(), 2, row.keyChecksum);
    bind(update_.get(), 3, row.flagEnc);
    sqlite3_bind_int64(update_.get(), 4, row.id);
    run(update_.get());
  }

  void putMark(std::string_view value) override {
    // The mark fills both checksum columns, which is how rows() can leave this row out.
    Statement stmt = prepare("INSERT INTO flags VALUES (?1, ?1, ?2)");
    bind(stmt.get(), 1, vault::kSealMark);
    bind(stmt.get(), 2, value);
    run(stmt.get());
  }

  void dropMark() override {
    Statement stmt = prepare("DELETE FROM flags WHERE flag_checksum = ?");
    bind(stmt.get(), 1, vault::kSealMark);
    run(stmt.get());
  }

  void compact() override {
    // VACUUM fails while a statement is active or a transaction is open, so call this outside
    // begin() and commit().
    update_.reset();
    exec("VACUUM");
    syncDirectoryOf(path_);
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  Statement prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare");
    return Statement(stmt);
  }

  void bind(sqlite3_stmt* stmt, int index, std::string_view text) {
    // A null pointer would bind SQL NULL, so an empty view is passed as "". SQLITE_TRANSIENT makes
    // SQLite copy the text, which lets callers pass temporaries.
    if (sqlite3_bind_text64(stmt, index, text.data() != nullptr ? text.data() : "", text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      fail("bind");
    }
  }

  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("step");
    // A stepped statement must be reset before it can be bound again, which the kept update relies
    // on.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // The message is that of the connection's latest call, so call this before any other SQLite
  // call.
  [[noreturn]] void fail(std::string_view what) {
    throw Failure{path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_.get())};
  }

  std::string path_;
  std::unique_ptr<sqlite3, CloseDb> db_;
  // Declared after db_, so it is finalized before the connection closes.
  Statement update_;
};

}  // namespace

std::unique_ptr<Store> openFileStore(const std::string& path) {
  return std::make_unique<FileStore>(path);
}

}  // namespace flagvault::tool
