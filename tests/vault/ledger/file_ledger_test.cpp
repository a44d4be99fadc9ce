#include "vault/ledger/file_ledger.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gate.hpp"
#include "runtime/loops/coroutine.hpp"
#include "ledger_fixtures.hpp"

namespace flagvault::vault {
namespace {

using namespace fixtures;

class FileLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ledger_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "specimen_ledger.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every flag_enc the ledger gives for `key`, errors as readAll writes them.
  static Rows selectAll(Ledger& ledger, std::string_view key) {
    return readAll(ledger, blockingWaits(), key);
  }

  fs::path dir_;
  std::string path_;
  runtime::WorkerPool workers_{kFileLedgerWorkers};
};

// A busy time-out short enough that the tests that wait it out stay quick.
constexpr std::chrono::milliseconds kShortBusy{500};


TEST_F(FileLedgerTest, CreateTableMakesFileAndTableWithExactSchema) {
  FileLedger ledger(path_, workers_);
  EXPECT_FALSE(fs::exists(path_)) << "opening the handle must not touch the file";
  EXPECT_EQ(ledger.idleCount(), 0u);

  createTable(ledger);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(ledger.idleCount(), 1u) << "the first connection goes back to the pool";
  EXPECT_EQ(selectAll(ledger, "any key"), Rows{});

  EXPECT_EQ(kCreateTableSql.size(), 113u);
  EXPECT_TRUE(kCreateTableSql.starts_with("\n\tCREATE TABLE IF NOT EXISTS flags ("));
  EXPECT_TRUE(kCreateTableSql.ends_with("\n\t);\n\t"));
  SqliteSessionForTest raw(path_);
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE type = 'table'"),
            Rows{"CREATE TABLE flags (\n\t\tflag_checksum TEXT PRIMARY KEY,\n\t\tkey_checksum "
                 "TEXT,\n\t\tflag_enc TEXT\n\t)"});
  // Delete journal mode by default: no journal or log left beside the file.
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), Rows{"delete"});
}

TEST_F(FileLedgerTest, CreateTableOnExistingLedgerKeepsRows) {
  {
    FileLedger first(path_, workers_);
    createTable(first);
    ASSERT_TRUE(first.insertFlag(blockingWaits(), "f1", "k", "c1").ok());
  }
  FileLedger second(path_, workers_);
  createTable(second);
  EXPECT_EQ(selectAll(second, "k"), Rows{"c1"});
}

// What only the file can hold: NULs inside a text, kept byte for byte, and empty views bound
// as empty TEXT, never NULL.
TEST_F(FileLedgerTest, EmbeddedNulsAndEmptyViewsStayText) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  struct Case {
    const char* name;
    std::string flag, key, cipher;
  };
  const Case cases[] = {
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

  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), std::string_view{}, std::string_view{}, std::string_view{}).ok());
  EXPECT_EQ(selectAll(ledger, std::string_view{}), Rows{""});
  SqliteSessionForTest raw(path_);
  EXPECT_EQ(raw.column("SELECT typeof(flag_checksum) || typeof(key_checksum) || typeof(flag_enc) "
                       "FROM flags WHERE flag_checksum = ''"),
            Rows{"texttexttext"});
}

// Statement errors on one pooled connection, in order: the system message follows only an
// open or I/O failure, never an SQL error that comes after one on the same connection.
TEST_F(FileLedgerTest, StatementErrorsUseSystemMessageOnlyForOpenFailures) {
  FileLedger ledger(path_, workers_);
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
    LedgerStatus status = ledger.exec(c.sql);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(ledger.idleCount(), 1u) << "the connection goes back to the pool";
  }
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(selectAll(ledger, "k"), Rows{"c"});
}

TEST_F(FileLedgerTest, PoolKeepsAtMostTwoIdleConnections) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_EQ(ledger.idleCount(), 1u);
  {
    std::vector<Cursor> open;
    for (int i = 0; i < 3; ++i) {
      LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
      ASSERT_TRUE(cursor.ok()) << cursor.error().message;
      open.push_back(std::move(cursor).value());
    }
    EXPECT_EQ(ledger.idleCount(), 0u) << "each open cursor holds a connection of its own";
    for (Cursor& c : open) c.close();
    EXPECT_EQ(ledger.idleCount(), 2u) << "the third connection handed back is closed";
  }
  EXPECT_EQ(ledger.idleCount(), 2u) << "destroying closed cursors gives nothing back again";
}

TEST_F(FileLedgerTest, CursorGivesItsConnectionBackOnceWhenItEnds) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  ASSERT_EQ(ledger.idleCount(), 1u);

  LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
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
  LedgerResult<Cursor> first = ledger.selectFlags(blockingWaits(), "k");
  LedgerResult<Cursor> second = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ledger.idleCount(), 0u);
  first.value() = std::move(second).value();
  EXPECT_EQ(ledger.idleCount(), 1u);
  ASSERT_TRUE(first.value().next());
  EXPECT_EQ(first.value().flagEnc().value(), "c");
}

TEST_F(FileLedgerTest, LockedLedgerFailsAfterBusyTimeout) {
  FileLedger ledger(path_, workers_, kShortBusy);
  createTable(ledger);
  SqliteSessionForTest locker(path_);
  locker.exec("BEGIN EXCLUSIVE");

  // Both statements wait out the busy time-out together.
  LedgerStatus inserted;
  std::optional<LedgerError> selectError;
  auto started = std::chrono::steady_clock::now();
  std::thread insertThread([&] { inserted = ledger.insertFlag(blockingWaits(), "f", "k", "c"); });
  std::thread selectThread([&] {
    LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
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
  EXPECT_EQ(inserted.error().code, LedgerErrc::kLocked);
  EXPECT_EQ(clientText(inserted.error()), "database is locked");
  ASSERT_TRUE(selectError.has_value());
  EXPECT_EQ(selectError->code, LedgerErrc::kLocked);
  EXPECT_EQ(clientText(*selectError), "database is locked");
  EXPECT_GE(waited, kShortBusy * 4 / 5) << "the busy time-out was not applied";

  locker.exec("ROLLBACK");
  EXPECT_EQ(selectAll(ledger, "k"), Rows{}) << "the failed insert wrote nothing";
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(selectAll(ledger, "k"), Rows{"c"});
}

// A statement's whole wait (its turn and the file lock) is bounded from when it began: an
// insert and a select side by side, while another process holds the file, both fail before
// that process lets go. The holder lets go once both have answered; were a wait unbounded,
// it would let go at its own deadline and the statements would then succeed.
TEST_F(FileLedgerTest, LockedLedgerBoundsEachStatementsWholeWait) {
  FileLedger ledger(path_, workers_, kShortBusy);
  createTable(ledger);
  SqliteSessionForTest locker(path_);
  locker.exec("BEGIN EXCLUSIVE");

  std::mutex mutex;
  std::condition_variable answered;
  Rows events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    answered.notify_all();
  };
  std::thread holder([&] {
    {
      std::unique_lock lock(mutex);
      answered.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() == 2; });
    }
    locker.exec("ROLLBACK");
    record("released");
  });
  boost::asio::io_context loop;
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
    LedgerStatus inserted = ledger.insertFlag(waits, "f", "k", "c");
    record("insert: " + (inserted ? std::string("stored") : inserted.error().message));
  });
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
    LedgerResult<Cursor> cursor = ledger.selectFlags(waits, "k");
    if (!cursor) {
      record("select: " + cursor.error().message);  // failed at preparation
      return;
    }
    const bool row = cursor.value().next();
    const std::optional<LedgerError>& err = cursor.value().err();
    record("select: " + (row ? std::string("a row") : err ? err->message : std::string("no rows")));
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
TEST_F(FileLedgerTest, AnOpenCursorHoldsInsertsBack) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f1", "k", "c1"));
  LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(cursor.value().next());

  boost::asio::io_context loop;
  std::optional<LedgerStatus> inserted;
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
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
  ASSERT_TRUE(inserted->ok()) << inserted->error().message;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1", "c2"}));
}

// After a failed statement a hot journal may be beside the file, and SQLite can mislead a
// connection of this process that looks for one while another begins to roll it back. So reads
// then run alone, one after another, until one has gone through SQLite's look for a hot journal
// and succeeded; from then on they share their turn again.
TEST_F(FileLedgerTest, AfterAFailedStatementReadsRunAloneUntilOneSucceeds) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));

  boost::asio::io_context loop;
  std::optional<Rows> read;
  // Whether a select begun on the loop while `open` is held goes at once.
  auto selectBeside = [&](Cursor& open) -> bool {
    read.reset();
    runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
      runtime::LoopWaits waits(yield);
      read = readAll(ledger, waits, "k");
    });
    while (!read && ledger.waitingForTurn() == 0) {
      if (loop.run_one() == 0) {
        ADD_FAILURE() << "the select neither ran nor waited";
        break;
      }
    }
    const bool wentAtOnce = read.has_value();
    open.close();
    loop.run();
    loop.restart();
    EXPECT_EQ(read, (Rows{"c0"}));
    return wentAtOnce;
  };
  auto openCursor = [&] {
    LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
    EXPECT_TRUE(cursor.ok());
    return std::move(cursor).value();
  };

  Cursor shared = openCursor();
  EXPECT_TRUE(selectBeside(shared)) << "reads share their turn";

  ASSERT_FALSE(ledger.exec("INSERT INTO nowhere VALUES (1)").ok());
  Cursor alone = openCursor();
  EXPECT_FALSE(selectBeside(alone)) << "a read after a failure waits for the one before it";

  Cursor again = openCursor();
  EXPECT_TRUE(selectBeside(again)) << "a read that succeeded alone lets reads share again";
}

// Statements of this process never hold the lock against each other: an insert held back by
// a cursor for longer than the busy time-out waits for its turn, then goes through.
TEST_F(FileLedgerTest, AnInsertHeldBackByACursorPastTheBusyTimeOutStillGoesThrough) {
  FileLedger ledger(path_, workers_, kShortBusy);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());

  boost::asio::io_context loop;
  std::optional<LedgerStatus> inserted;
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
    inserted = ledger.insertFlag(waits, "f1", "k", "c1");
  });
  // Past the busy time-out, the insert still waits for its turn behind the open cursor.
  loop.run_for(kShortBusy + std::chrono::milliseconds(500));
  EXPECT_FALSE(inserted.has_value());
  EXPECT_EQ(ledger.waitingForTurn(), 1u);

  ASSERT_TRUE(cursor.value().next());
  EXPECT_EQ(cursor.value().flagEnc().value(), "c0");
  EXPECT_FALSE(cursor.value().next());  // ends the cursor and its turn
  loop.run();
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->ok()) << inserted->error().message;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1"}));
}

// Two requests on one loop thread: one holds a cursor open and waits for something else, the
// other's insert waits for its turn. Neither holds the thread, so both finish.
TEST_F(FileLedgerTest, RequestsOnOneLoopThreadWaitBySuspending) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));

  boost::asio::io_context loop;
  testkit::Gate go;
  bool holding = false;
  Rows seen;
  std::optional<LedgerStatus> inserted;
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
    LedgerResult<Cursor> cursor = ledger.selectFlags(waits, "k");
    ASSERT_TRUE(cursor.ok());
    holding = true;
    go.wait(waits);
    while (cursor.value().next()) seen.push_back(cursor.value().flagEnc().value());
  });
  runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
    runtime::LoopWaits waits(yield);
    inserted = ledger.insertFlag(waits, "f1", "k", "c1");
  });
  while (!holding || ledger.waitingForTurn() == 0) {
    ASSERT_NE(loop.run_one(), 0u) << "a request ended before both waited";
  }
  EXPECT_FALSE(inserted.has_value());
  go.open();
  loop.run();
  EXPECT_EQ(seen, Rows{"c0"});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->ok()) << inserted->error().message;
  EXPECT_EQ(selectAll(ledger, "k"), (Rows{"c0", "c1"}));
}

// A loop destroyed while a request holds a cursor unwinds the request's stack: the cursor
// still gives back its connection and its turn.
TEST_F(FileLedgerTest, ACursorOfAnUnwoundRequestGivesBackItsConnectionAndTurn) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f0", "k", "c0"));
  bool holding = false, returned = false;
  {
    boost::asio::io_context loop;
    runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
      runtime::LoopWaits waits(yield);
      LedgerResult<Cursor> cursor = ledger.selectFlags(waits, "k");
      ASSERT_TRUE(cursor.ok());
      holding = true;
      waits.pause(Clock::now() + std::chrono::hours(1));  // a timer of the loop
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

// A cursor closed or destroyed before its end, in the middle of a batch or between two, gives
// back its connection and its read turn: an insert goes at once.
TEST_F(FileLedgerTest, ACursorLeftEarlyGivesBackItsConnectionAndTurn) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  SqliteSessionForTest raw(path_);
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
      LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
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
    LedgerStatus inserted = ledger.insertFlag(blockingWaits(), flag, "other", "x");
    EXPECT_TRUE(inserted.ok()) << inserted.error().message;
  }
}

// Selects among back-to-back inserts of the same process: neither kind ever meets the file
// lock held by the other, so none fails, and every select sees a prefix of one writer's rows.
TEST_F(FileLedgerTest, ConcurrentSelectsAndInsertsNeverFailOnTheLock) {
  FileLedger ledger(path_, workers_);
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
        LedgerStatus status = ledger.insertFlag(blockingWaits(), std::to_string(w) + "/" + std::to_string(i),
                                          "key " + std::to_string(w), std::to_string(i));
        if (!status) failures[w].push_back(status.error().message);
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Rows& mine = failures[kWriters + r];
      while (writersLeft > 0) {
        LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "key " + std::to_string(r % kWriters));
        if (!cursor) {
          mine.push_back(cursor.error().message);
          continue;
        }
        for (int i = 0; cursor.value().next(); ++i) {
          if (cursor.value().flagEnc().value() != std::to_string(i)) mine.push_back("out of order");
        }
        if (cursor.value().err()) mine.push_back(cursor.value().err()->message);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < failures.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(failures[t], Rows{});
  }
}

TEST_F(FileLedgerTest, UnopenableFileReportsSystemMessage) {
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
    FileLedger ledger(c.path.string(), workers_);
    LedgerStatus inserted = ledger.insertFlag(blockingWaits(), "f", "k", "c");
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().message, c.error);
    LedgerResult<Cursor> selected = ledger.selectFlags(blockingWaits(), "k");
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().message, c.error);
    EXPECT_EQ(ledger.idleCount(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Descriptors of this process open on `path`: one per SQLite connection to the file.
std::size_t descriptorsOn(const fs::path& path) {
  std::size_t count = 0;
  std::error_code ec;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

// What lies beside the ledger file that SQLite may leave: a journal, a log, shared memory.
std::vector<std::string> leftBeside(const fs::path& path) {
  std::vector<std::string> left;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (fs::exists(path.string() + suffix)) left.push_back(suffix);
  }
  return left;
}

constexpr std::chrono::milliseconds kProbeWithin{200};

// A probe reads the table and lets go: no lock stays (another connection writes at once), no
// journal is left, and the connection goes back to the pool.
TEST_F(FileLedgerTest, AProbeOfAUsableFileIsReadyAndLeavesNothingBehind) {
  FileLedger ledger(path_, workers_);
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
  EXPECT_EQ(ledger.idleCount(), 1u);
  EXPECT_EQ(ledger.pool().inUse, 0u);
  EXPECT_EQ(leftBeside(path_), std::vector<std::string>{});
  SqliteSessionForTest other(path_);
  other.exec("PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; ROLLBACK");
}

// Another process's exclusive lock: the probe gives up within its bound, says locked, and
// says ready again once the lock is gone. Its own turn never stands in for the lock: a cursor
// of this process, open meanwhile, shares the probe's turn.
TEST_F(FileLedgerTest, AProbeOfAFileLockedByAnotherProcessSaysLocked) {
  FileLedger ledger(path_, workers_);  // the usual 5 s busy time-out: the probe must not wait it
  createTable(ledger);
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f", "k", "c").ok());
  LedgerResult<Cursor> open = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
  open.value().close();
  SqliteSessionForTest locker(path_);
  locker.exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kLocked);
  EXPECT_EQ(ledger.pool().inUse, 0u) << "the probe gave its turn back";
  locker.exec("ROLLBACK");
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
}

// A file that cannot be opened or read, or that has no table `flags`.
TEST_F(FileLedgerTest, AProbeOfAFileThatCannotServeSaysUnreachable) {
  fs::create_directory(dir_ / "a_directory");
  std::ofstream(dir_ / "not_a_database") << "this is not an SQLite file, only some text.....";
  const fs::path cases[] = {dir_ / "missing" / "specimen_ledger.db", dir_ / "a_directory",
                            dir_ / "not_a_database", dir_ / "no_table.db"};
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.filename().string());
    FileLedger ledger(path.string(), workers_);
    EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kUnreachable);
  }
}

// Destroying the ledger after inserts, a select and a probe closes every connection: no
// descriptor stays open on the file, and nothing is left beside it.
TEST_F(FileLedgerTest, DestroyingTheLedgerClosesEveryConnection) {
  {
    FileLedger ledger(path_, workers_);
    createTable(ledger);
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f1", "k", "c1").ok());
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "f2", "k", "c2").ok());
    std::vector<Cursor> open;  // two connections at once, so that two stay idle
    for (int i = 0; i < 2; ++i) {
      LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
      ASSERT_TRUE(cursor.ok());
      open.push_back(std::move(cursor).value());
    }
    open.clear();
    EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
    ASSERT_EQ(ledger.idleCount(), 2u);
    ASSERT_EQ(descriptorsOn(path_), 2u) << "the check sees the idle connections";
  }
  EXPECT_EQ(descriptorsOn(path_), 0u);
  EXPECT_EQ(leftBeside(path_), std::vector<std::string>{});
}

TEST_F(FileLedgerTest, CreateTableFailureIsFatal) {
  const std::string path = (dir_ / "missing" / "specimen_ledger.db").string();
  // Made in the child of the death test: a fork keeps no thread but its caller's, and the
  // ledger's workers must be there. The child runs the binary afresh rather than a bare fork
  // of this process (whose fixture has threads): ThreadSanitizer refuses new threads after a
  // fork of a process with several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto makeAndCreate = [&] {
    runtime::WorkerPool workers(kFileLedgerWorkers);
    FileLedger ledger(path, workers);
    createTable(ledger);
  };
  // POSIX regular expressions: no \d; [^\n]* keeps it to one line.
  EXPECT_EXIT(makeAndCreate(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "unable to open database file: no such file or directory\n$");
}

}  // namespace
}  // namespace flagvault::vault
