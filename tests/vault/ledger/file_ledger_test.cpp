#include "vault/ledger/file_ledger.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/constants.hpp"
#include "frame/io/coroutine.hpp"

namespace flagvault::vault {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDuplicateFlag = "UNIQUE constraint failed: flags.flag_checksum";
constexpr const char* kNullScan =
    "sql: Scan error on column index 0, name \"flag_enc\": converting NULL to string is "
    "unsupported";

// A connection of the test's own, outside the pool, to look at or lock the file.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawConnection() { sqlite3_close_v2(conn_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(const char* sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(conn_, sql, nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
  }

  // The first column of every row of `sql`, as text ("<null>" for NULL).
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      values.push_back(text == nullptr
                           ? std::string("<null>")
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
    }
    sqlite3_finalize(stmt);
    return values;
  }

 private:
  sqlite3* conn_ = nullptr;
};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ledger_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "specimen_ledger.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every flag_enc the ledger gives for `key`; fails the test on any error.
  static std::vector<std::string> selectAll(Ledger& ledger, std::string_view key) {
    std::vector<std::string> values;
    Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), key);
    EXPECT_TRUE(cursor.ok()) << cursor.error().text;
    if (!cursor) return values;
    while (cursor.value().next()) {
      Result<std::string> value = cursor.value().flagEnc();
      EXPECT_TRUE(value.ok()) << value.error().text;
      if (value) values.push_back(value.value());
    }
    EXPECT_FALSE(cursor.value().err().has_value()) << cursor.value().err()->text;
    return values;
  }

  fs::path dir_;
  std::string path_;
};

using Rows = std::vector<std::string>;

TEST_F(LedgerTest, CreateTableMakesFileAndTableWithExactSchema) {
  FileLedger ledger(path_);
  EXPECT_FALSE(fs::exists(path_)) << "opening the handle must not touch the file";
  EXPECT_EQ(ledger.idleCount(), 0u);

  createTable(ledger);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(ledger.idleCount(), 1u) << "the first connection goes back to the pool";
  EXPECT_EQ(selectAll(ledger, "any key"), Rows{});

  EXPECT_EQ(kCreateTableSql.size(), 113u);
  EXPECT_TRUE(kCreateTableSql.starts_with("\n\tCREATE TABLE IF NOT EXISTS flags ("));
  EXPECT_TRUE(kCreateTableSql.ends_with("\n\t);\n\t"));
  RawConnection raw(path_);
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE type = 'table'"),
            Rows{"CREATE TABLE flags (\n\t\tflag_checksum TEXT PRIMARY KEY,\n\t\tkey_checksum "
                 "TEXT,\n\t\tflag_enc TEXT\n\t)"});
  // Delete journal mode by default: no journal or log left beside the file.
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), Rows{"delete"});
}

TEST_F(LedgerTest, CreateTableOnExistingLedgerKeepsRows) {
  {
    FileLedger first(path_);
    createTable(first);
    ASSERT_TRUE(first.insertFlag(blockingWaits(), "f1", "k", "c1").ok());
  }
  FileLedger second(path_);
  createTable(second);
  EXPECT_EQ(selectAll(second, "k"), Rows{"c1"});
}

TEST_F(LedgerTest, TextsRoundTripByteForByte) {
  FileLedger ledger(path_);
  createTable(ledger);
  struct Case {
    const char* name;
    std::string flag, key, cipher;
  };
  const Case cases[] = {
      {"base64 cipher text", "f-b64", "k-b64", "aGVsbG8gd29ybGQ="},
      {"empty cipher text", "f-empty", "k-empty", ""},
      {"embedded NUL and non-ASCII", "f-nul", "k-nul", std::string("a\0b\xC3\xA9\xFF", 6)},
      {"key with embedded NUL", "f-keynul", std::string("k\0x", 3), "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), c.flag, c.key, c.cipher).ok());
    EXPECT_EQ(selectAll(ledger, c.key), Rows{c.cipher});
  }
  // The key is matched in full, not up to its NUL.
  EXPECT_EQ(selectAll(ledger, "k"), Rows{});

  // Empty views (null data pointers) are bound as empty TEXT, never NULL: a select for the
  // empty key finds the row again, and SQLite holds three text values.
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), std::string_view{}, std::string_view{}, std::string_view{}).ok());
  EXPECT_EQ(selectAll(ledger, std::string_view{}), Rows{""});
  RawConnection raw(path_);
  EXPECT_EQ(raw.column("SELECT typeof(flag_checksum) || typeof(key_checksum) || typeof(flag_enc) "
                       "FROM flags WHERE flag_checksum IN ('', 'f-empty')"),
            (Rows{"texttexttext", "texttexttext"}));
}

TEST_F(LedgerTest, RowsOfOneKeyComeBackOldestFirst) {
  FileLedger ledger(path_);
  createTable(ledger);
  const std::pair<const char*, const char*> inserts[] = {
      {"kA", "A"}, {"kB", "x"}, {"kA", "B"}, {"kB", "y"}, {"kC", "z"}, {"kA", "C"},
  };
  int n = 0;
  for (const auto& [key, cipher] : inserts) {
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "flag" + std::to_string(n++), key, cipher).ok());
  }
  EXPECT_EQ(selectAll(ledger, "kA"), (Rows{"A", "B", "C"}));
  EXPECT_EQ(selectAll(ledger, "kB"), (Rows{"x", "y"}));
  // Keys compare byte for byte.
  EXPECT_EQ(selectAll(ledger, "ka"), Rows{});
  EXPECT_EQ(selectAll(ledger, "kA "), Rows{});
}

TEST_F(LedgerTest, DuplicateFlagChecksumFailsAndKeepsFirstRow) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k1", "first").ok());

  struct Case {
    const char* name;
    const char* key;
  };
  for (const Case& c : {Case{"same key", "k1"}, Case{"other key", "k2"}}) {
    SCOPED_TRACE(c.name);
    Status status = ledger.insertFlag(blockingWaits(), "f", c.key, "second");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, kDuplicateFlag);
  }
  EXPECT_EQ(selectAll(ledger, "k1"), Rows{"first"});
  EXPECT_EQ(selectAll(ledger, "k2"), Rows{});
  // The failed statements' connection went back to the pool and still works.
  EXPECT_EQ(ledger.idleCount(), 1u);
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "g", "k2", "third").ok());
  EXPECT_EQ(selectAll(ledger, "k2"), Rows{"third"});
}

// Statement errors on one pooled connection, in order: the system message follows only an
// open or I/O failure, never an SQL error that comes after one on the same connection.
TEST_F(LedgerTest, StatementErrorsUseSystemMessageOnlyForOpenFailures) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_EQ(ledger.idleCount(), 1u);
  const std::string missing = (dir_ / "missing" / "other.db").string();
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"attach in a missing directory", "ATTACH '" + missing + "' AS other",
       "unable to open database: " + missing + ": no such file or directory"},
      {"SQL error after it", "INSERT INTO nosuch VALUES (1)", "no such table: nosuch"},
      {"second statement of a text", "SELECT 1; SELECT nosuch FROM flags",
       "no such column: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = ledger.exec(c.sql);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(ledger.idleCount(), 1u) << "the connection goes back to the pool";
  }
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(selectAll(ledger, "k"), Rows{"c"});
}

TEST_F(LedgerTest, NullFlagEncFailsToScan) {
  FileLedger ledger(path_);
  createTable(ledger);
  RawConnection raw(path_);
  raw.exec("INSERT INTO flags VALUES ('f1', 'k', NULL), ('f2', 'k', 'after')");

  Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  Cursor& rows = cursor.value();
  EXPECT_FALSE(rows.flagEnc().ok()) << "no row before the first next()";
  ASSERT_TRUE(rows.next());
  Result<std::string> value = rows.flagEnc();
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().text, kNullScan);
  // A failed scan does not end the cursor.
  ASSERT_TRUE(rows.next());
  ASSERT_TRUE(rows.flagEnc().ok());
  EXPECT_EQ(rows.flagEnc().value(), "after");
  EXPECT_FALSE(rows.next());
  EXPECT_FALSE(rows.err().has_value());
  EXPECT_FALSE(rows.flagEnc().ok()) << "no row after the end";
}

TEST_F(LedgerTest, PoolKeepsAtMostTwoIdleConnections) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_EQ(ledger.idleCount(), 1u);
  {
    std::vector<Cursor> open;
    for (int i = 0; i < 3; ++i) {
      Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
      ASSERT_TRUE(cursor.ok()) << cursor.error().text;
      open.push_back(std::move(cursor).value());
    }
    EXPECT_EQ(ledger.idleCount(), 0u) << "each open cursor holds a connection of its own";
    for (Cursor& c : open) c.close();
    EXPECT_EQ(ledger.idleCount(), 2u) << "the third connection handed back is closed";
  }
  EXPECT_EQ(ledger.idleCount(), 2u) << "destroying closed cursors gives nothing back again";
}

TEST_F(LedgerTest, CursorGivesItsConnectionBackOnceWhenItEnds) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  ASSERT_EQ(ledger.idleCount(), 1u);

  Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  Cursor moved = std::move(cursor).value();
  EXPECT_EQ(ledger.idleCount(), 0u);
  ASSERT_TRUE(moved.next());
  EXPECT_EQ(ledger.idleCount(), 0u) << "held while rows remain";
  EXPECT_FALSE(moved.next());
  EXPECT_EQ(ledger.idleCount(), 1u) << "given back at the end, before close()";
  EXPECT_FALSE(moved.next());
  moved.close();
  cursor.value().close();  // the moved-from shell owns nothing
  EXPECT_EQ(ledger.idleCount(), 1u) << "an ended cursor gives nothing back again";

  // Assigning over an open cursor closes it first.
  Result<Cursor> first = ledger.selectFlags(blockingWaits(), "k");
  Result<Cursor> second = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ledger.idleCount(), 0u);
  first.value() = std::move(second).value();
  EXPECT_EQ(ledger.idleCount(), 1u);
  ASSERT_TRUE(first.value().next());
  EXPECT_EQ(first.value().flagEnc().value(), "c");
}

TEST_F(LedgerTest, LockedLedgerFailsAfterBusyTimeout) {
  FileLedger ledger(path_);
  createTable(ledger);
  RawConnection locker(path_);
  locker.exec("BEGIN EXCLUSIVE");

  // Both statements wait out the busy time-out together.
  Status inserted;
  std::optional<Error> selectError;
  auto started = std::chrono::steady_clock::now();
  std::thread insertThread([&] { inserted = ledger.insertFlag(blockingWaits(), "f", "k", "c"); });
  std::thread selectThread([&] {
    Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
    if (!cursor) {
      selectError = cursor.error();  // failed at preparation
      return;
    }
    EXPECT_FALSE(cursor.value().next());
    selectError = cursor.value().err();  // or at the first row
  });
  insertThread.join();
  selectThread.join();
  auto waited = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().text, "database is locked");
  ASSERT_TRUE(selectError.has_value());
  EXPECT_EQ(selectError->text, "database is locked");
  EXPECT_GE(waited, std::chrono::seconds(4)) << "the busy time-out was not applied";

  locker.exec("ROLLBACK");
  EXPECT_EQ(selectAll(ledger, "k"), Rows{}) << "the failed insert wrote nothing";
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(selectAll(ledger, "k"), Rows{"c"});
}

// A statement's whole wait (its turn and the file lock) is bounded from when it began: an
// insert and a select side by side, while another process holds the file for longer than the
// bound, both fail before that process lets go.
TEST_F(LedgerTest, LockedLedgerBoundsEachStatementsWholeWait) {
  FileLedger ledger(path_);
  createTable(ledger);
  RawConnection locker(path_);
  locker.exec("BEGIN EXCLUSIVE");

  std::mutex mutex;
  Rows events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  // The other process's hold: longer than the bound, over after it.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    locker.exec("ROLLBACK");
    record("released");
  });
  boost::asio::io_context loop;
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    Status inserted = ledger.insertFlag(waits, "f", "k", "c");
    record("insert: " + (inserted ? std::string("stored") : inserted.error().text));
  });
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    Result<Cursor> cursor = ledger.selectFlags(waits, "k");
    if (!cursor) {
      record("select: " + cursor.error().text);  // failed at preparation
      return;
    }
    const bool row = cursor.value().next();
    const std::optional<Error>& err = cursor.value().err();
    record("select: " + (row ? std::string("a row") : err ? err->text : std::string("no rows")));
  });
  loop.run();
  holder.join();

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "released") << "a statement waited past its bound";
  std::sort(events.begin(), events.begin() + 2);
  EXPECT_EQ(events[0], "insert: database is locked");
  EXPECT_EQ(events[1], "select: database is locked");
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(selectAll(ledger, "k"), Rows{"c"});
}

// An open cursor holds inserts back: they wait for their turn instead of meeting the file
// lock, and run once it ends.
TEST_F(LedgerTest, AnOpenCursorHoldsInsertsBack) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f1", "k", "c1"));
  Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(cursor.value().next());

  boost::asio::io_context loop;
  std::optional<Status> inserted;
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    inserted = ledger.insertFlag(waits, "f2", "k", "c2");
  });
  while (ledger.waitingForTurn() == 0) ASSERT_NE(loop.run_one(), 0u) << "the insert never waited";
  EXPECT_FALSE(inserted.has_value());
  ASSERT_TRUE(cursor.value().next());
  EXPECT_EQ(cursor.value().flagEnc().value(), "c1");
  EXPECT_FALSE(inserted.has_value()) << "the insert ran while a select of this process was reading";
  EXPECT_FALSE(cursor.value().next());
  loop.run();
  ASSERT_TRUE(inserted.has_value());
  ASSERT_TRUE(inserted->ok()) << inserted->error().text;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1", "c2"}));
}

// Statements of this process never hold the lock against each other: an insert held back by
// a cursor for longer than the busy time-out waits for its turn, then goes through.
TEST_F(LedgerTest, AnInsertHeldBackByACursorPastTheBusyTimeOutStillGoesThrough) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());

  boost::asio::io_context loop;
  std::optional<Status> inserted;
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    inserted = ledger.insertFlag(waits, "f1", "k", "c1");
  });
  // Past the busy time-out, the insert still waits for its turn behind the open cursor.
  loop.run_for(std::chrono::milliseconds(constants::kBusyTimeoutMs + 500));
  EXPECT_FALSE(inserted.has_value());
  EXPECT_EQ(ledger.waitingForTurn(), 1u);

  ASSERT_TRUE(cursor.value().next());
  EXPECT_EQ(cursor.value().flagEnc().value(), "c0");
  EXPECT_FALSE(cursor.value().next());  // ends the cursor and its turn
  loop.run();
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->ok()) << inserted->error().text;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1"}));
}

// Two requests on one loop thread: one holds a cursor open and waits for something else, the
// other's insert waits for its turn. Neither holds the thread, so both finish.
TEST_F(LedgerTest, RequestsOnOneLoopThreadWaitBySuspending) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));

  boost::asio::io_context loop;
  std::shared_ptr<Wakeup> go;
  Rows seen;
  std::optional<Status> inserted;
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    Result<Cursor> cursor = ledger.selectFlags(waits, "k");
    ASSERT_TRUE(cursor.ok());
    go = waits.wakeup();
    waits.wait(*go, kNoDeadline);
    while (cursor.value().next()) seen.push_back(cursor.value().flagEnc().value());
  });
  frame::spawnCoroutine(loop, [&](frame::Yield yield) {
    frame::LoopWaits waits(yield);
    inserted = ledger.insertFlag(waits, "f1", "k", "c1");
  });
  while (go == nullptr || ledger.waitingForTurn() == 0) {
    ASSERT_NE(loop.run_one(), 0u) << "a request ended before both waited";
  }
  EXPECT_FALSE(inserted.has_value());
  go->raise();
  loop.run();
  EXPECT_EQ(seen, Rows{"c0"});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->ok()) << inserted->error().text;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1"}));
}

// A loop destroyed while a request holds a cursor unwinds the request's stack: the cursor
// still gives back its connection and its turn.
TEST_F(LedgerTest, ACursorOfAnUnwoundRequestGivesBackItsConnectionAndTurn) {
  FileLedger ledger(path_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  bool holding = false, returned = false;
  {
    boost::asio::io_context loop;
    frame::spawnCoroutine(loop, [&](frame::Yield yield) {
      frame::LoopWaits waits(yield);
      Result<Cursor> cursor = ledger.selectFlags(waits, "k");
      ASSERT_TRUE(cursor.ok());
      auto never = waits.wakeup();
      holding = true;
      waits.wait(*never, kNoDeadline);
      returned = true;
    });
    while (!holding) ASSERT_NE(loop.run_one(), 0u);
    EXPECT_EQ(ledger.idleCount(), 0u);
  }
  EXPECT_FALSE(returned);
  EXPECT_EQ(ledger.idleCount(), 1u);
  EXPECT_EQ(ledger.waitingForTurn(), 0u);
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f1", "k", "c1").ok());
}

// Rows come from the worker in batches bounded by rows and by bytes; the cursor serves them
// in order and holds its connection until the last one.
TEST_F(LedgerTest, ManyRowsComeBackInOrderAcrossBatches) {
  FileLedger ledger(path_);
  createTable(ledger);
  struct Case {
    const char* name;
    const char* key;
    int rows;
    std::size_t padding;  // bytes after each row's number
  };
  const Case cases[] = {
      {"many short rows", "short", 600, 0},
      {"few long rows", "long", 7, 100 * 1024},
  };
  RawConnection raw(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(c.rows - 1) + ") INSERT INTO flags SELECT '" + c.key + "' || i, '" +
        c.key + "', printf('%04d', i) || substr(hex(zeroblob(" + std::to_string(c.padding) +
        ")), 1, " + std::to_string(c.padding) + ") FROM n";
    raw.exec(sql.c_str());

    Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), c.key);
    ASSERT_TRUE(cursor.ok());
    int n = 0;
    for (; cursor.value().next(); ++n) {
      EXPECT_EQ(ledger.idleCount(), 0u) << "held while rows remain";
      char number[8];
      std::snprintf(number, sizeof number, "%04d", n);
      EXPECT_EQ(cursor.value().flagEnc().value(), number + std::string(c.padding, '0'));
    }
    EXPECT_EQ(n, c.rows);
    EXPECT_FALSE(cursor.value().err().has_value());
    EXPECT_EQ(ledger.idleCount(), 1u);
  }
}

// A cursor closed or destroyed before its end, in the middle of a batch or between two, gives
// back its connection and its read turn: an insert goes at once.
TEST_F(LedgerTest, ACursorLeftEarlyGivesBackItsConnectionAndTurn) {
  FileLedger ledger(path_);
  createTable(ledger);
  RawConnection raw(path_);
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
           "INSERT INTO flags SELECT 'f' || i, 'k', i FROM n");
  struct Case {
    const char* name;
    int rowsRead;
    bool destroy;
  };
  const Case cases[] = {
      {"closed before its first row", 0, false},
      {"closed in a batch", 100, false},
      {"closed at the end of a batch", 256, false},
      {"destroyed in the second batch", 300, true},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
      ASSERT_TRUE(cursor.ok());
      for (int i = 0; i < c.rowsRead; ++i) ASSERT_TRUE(cursor.value().next());
      EXPECT_EQ(ledger.idleCount(), 0u);
      if (!c.destroy) {
        cursor.value().close();
        EXPECT_FALSE(cursor.value().next());
      }
    }
    EXPECT_EQ(ledger.idleCount(), 1u);
    const std::string flag = "new " + std::to_string(stored++);
    Status inserted = ledger.insertFlag(blockingWaits(), flag, "other", "x");
    EXPECT_TRUE(inserted.ok()) << inserted.error().text;
  }
}

// Selects among back-to-back inserts of the same process: neither kind ever meets the file
// lock held by the other, so none fails, and every select sees a prefix of one writer's rows.
TEST_F(LedgerTest, ConcurrentSelectsAndInsertsNeverFailOnTheLock) {
  FileLedger ledger(path_);
  createTable(ledger);
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kPerWriter = 60;
  std::atomic<int> writersLeft{kWriters};
  std::vector<Rows> failures(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Status status = ledger.insertFlag(blockingWaits(), std::to_string(w) + "/" + std::to_string(i),
                                          "key " + std::to_string(w), std::to_string(i));
        if (!status) failures[w].push_back(status.error().text);
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Rows& mine = failures[kWriters + r];
      while (writersLeft > 0) {
        Result<Cursor> cursor = ledger.selectFlags(blockingWaits(), "key " + std::to_string(r % kWriters));
        if (!cursor) {
          mine.push_back(cursor.error().text);
          continue;
        }
        for (int i = 0; cursor.value().next(); ++i) {
          if (cursor.value().flagEnc().value() != std::to_string(i)) mine.push_back("out of order");
        }
        if (cursor.value().err()) mine.push_back(cursor.value().err()->text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < failures.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(failures[t], Rows{});
  }
}

TEST_F(LedgerTest, UnopenableFileReportsSystemMessage) {
  fs::create_directory(dir_ / "a_directory");
  {
    std::ofstream(dir_ / "not_a_database") << "this is not an SQLite file, only some text.....";
  }
  struct Case {
    const char* name;
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {"missing directory", dir_ / "missing" / "specimen_ledger.db",
       "unable to open database file: no such file or directory"},
      {"directory as file", dir_ / "a_directory",
       "unable to open database file: is a directory"},
      // Opens, then the settings fail: the error is SQLite's alone, with no system suffix.
      {"not a database", dir_ / "not_a_database", "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLedger ledger(c.path.string());
    Status inserted = ledger.insertFlag(blockingWaits(), "f", "k", "c");
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().text, c.error);
    Result<Cursor> selected = ledger.selectFlags(blockingWaits(), "k");
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().text, c.error);
    EXPECT_EQ(ledger.idleCount(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LedgerTest, CreateTableFailureIsFatal) {
  const std::string path = (dir_ / "missing" / "specimen_ledger.db").string();
  // Made in the child that the death test forks: a fork keeps no thread but its caller's, and
  // the ledger's workers must be there.
  auto makeAndCreate = [&] {
    FileLedger ledger(path);
    createTable(ledger);
  };
  // POSIX regular expressions: no \d; [^\n]* keeps it to one line.
  EXPECT_EXIT(makeAndCreate(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "unable to open database file: no such file or directory\n$");
}

TEST_F(LedgerTest, ConcurrentInsertsAllSucceed) {
  FileLedger ledger(path_);
  createTable(ledger);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ledger, &failures, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = std::to_string(t) + "/" + std::to_string(i);
        Status status = ledger.insertFlag(blockingWaits(), "flag " + id, "key " + std::to_string(t), id);
        if (!status) failures[t].push_back(status.error().text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(failures[t], Rows{});
    Rows expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(std::to_string(t) + "/" + std::to_string(i));
    EXPECT_EQ(selectAll(ledger, "key " + std::to_string(t)), expected);
  }
  EXPECT_LE(ledger.idleCount(), 2u);
  RawConnection raw(path_);
  EXPECT_EQ(raw.column("SELECT count(*) FROM flags"), Rows{std::to_string(kThreads * kPerThread)});
}

// Inserts that queue for their turn: each caller gets the outcome of its own insert (a
// duplicate is refused, the rest stored) and the rows of one writer keep its order.
TEST_F(LedgerTest, ConcurrentInsertsEachGetTheirOwnOutcome) {
  FileLedger ledger(path_);
  createTable(ledger);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 24;
  for (int n = 0; n < kThreads * kPerThread; n += 3) {
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "taken " + std::to_string(n), "earlier", "x"));
  }
  std::vector<Rows> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ledger, &outcomes, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        const std::string flag = n % 3 == 0 ? "taken " + std::to_string(n) : "new " + std::to_string(n);
        Status status = ledger.insertFlag(blockingWaits(), flag, "key " + std::to_string(t), std::to_string(n));
        outcomes[t].push_back(status ? "ok" : status.error().text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    Rows expectedOutcomes;
    Rows expectedRows;
    for (int i = 0; i < kPerThread; ++i) {
      const int n = t * kPerThread + i;
      if (n % 3 == 0) {
        expectedOutcomes.push_back("UNIQUE constraint failed: flags.flag_checksum");
      } else {
        expectedOutcomes.push_back("ok");
        expectedRows.push_back(std::to_string(n));
      }
    }
    EXPECT_EQ(outcomes[t], expectedOutcomes);
    EXPECT_EQ(selectAll(ledger, "key " + std::to_string(t)), expectedRows);
  }
}

}  // namespace
}  // namespace flagvault::vault
