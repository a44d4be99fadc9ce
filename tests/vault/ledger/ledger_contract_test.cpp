// What every ledger promises its callers, run against the ledger file and against PostgreSQL
// (a throwaway server the test starts): the same cases, the same answers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loops/coroutine.hpp"
#include "ledger_fixtures.hpp"
#include "vault/ledger/file_ledger.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace flagvault::vault {
namespace {

using namespace fixtures;
using runtime::LoopWaits;

// The suite's parameter. The fixture branches on it twice: when it opens the ledger and when it
// opens a side session.
enum class Kind { kFile, kPostgres };

// GoogleTest appends this to each case's name, so it must be unique per value and hold only
// letters, digits or underscores.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kFile ? "File" : "Postgres";
}

// Each case starts from an empty table: the file ledger gets a new folder, while PostgreSQL's
// server is shared by the whole process and has its table dropped and made again.
class LedgerContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kFile) {
      // mkdtemp writes the real name over the X's in place, so it needs a writable buffer;
      // `pattern` is the folder's path afterwards.
      std::string pattern = (fs::temp_directory_path() / "ledger_contract_XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      dir_ = pattern;
      ledger_ = std::make_unique<FileLedger>((dir_ / "specimen_ledger.db").string(), workers_);
    } else {
      ThrowawayServer* server = sharedServer();
      // The skip returns from SetUp with `ledger_` still null and `dir_` empty, and TearDown still
      // runs.
      if (server == nullptr) GTEST_SKIP() << "no PostgreSQL server programs (pg_config --bindir)";
      ASSERT_TRUE(server->running());
      uri_ = server->uri();
      // Without the drop, a flag left by an earlier case would turn this case's insert into a
      // duplicate. The warning level silences the notice for a table that is not there.
      sql("SET client_min_messages = warning; DROP TABLE IF EXISTS flags");
      ledger_ = std::make_unique<PgLedger>(uri_, 4);
    }
    ASSERT_TRUE(ledger_->makeTable().ok());
  }
  void TearDown() override {
    // The ledger goes before the folder that holds its file. `dir_` is empty for PostgreSQL or
    // after a skip, and then nothing is removed.
    ledger_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `text` on a session of the test's own, beside the ledger's.
  void sql(const std::string& text) {
    if (GetParam() == Kind::kFile) {
      // The session is a temporary, closed at the end of this statement, so it holds no lock when
      // the ledger's next statement runs.
      SqliteSessionForTest((dir_ / "specimen_ledger.db").string()).exec(text.c_str());
    } else {
      PgSessionForTest(uri_).column(text);
    }
  }

  Rows read(std::string_view key) { return readAll(*ledger_, blockingWaits(), key); }
  LedgerStatus insert(std::string_view flag, std::string_view key, std::string_view cipher) {
    return ledger_->insertFlag(blockingWaits(), flag, key, cipher);
  }

  Ledger& ledger() { return *ledger_; }

 private:
  fs::path dir_;
  std::string uri_;
  runtime::WorkerPool workers_{kFileLedgerWorkers};  // before the ledger, which runs on it
  std::unique_ptr<Ledger> ledger_;
};

INSTANTIATE_TEST_SUITE_P(Ledgers, LedgerContract, ::testing::Values(Kind::kFile, Kind::kPostgres),
                         kindName);

TEST_P(LedgerContract, TextsRoundTripByteForByte) {
  struct Case {
    const char* name;
    std::string flag, key, cipher;
  };
  // Each case has its own key, so a read finds one row. The non-ASCII text is 9 bytes for 5
  // characters; its hex escapes end where "t" or a blank follows, as neither is a hex digit.
  const Case cases[] = {
      {"base64 cipher text", "f-b64", "k-b64", "aGVsbG8gd29ybGQ="},
      {"empty cipher text", "f-empty", "k-empty", ""},
      {"non-ASCII", "f-utf8", "k-utf8", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
      {"empty views", std::string(), std::string(), std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerStatus stored = insert(c.flag, c.key, c.cipher);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // For the empty cipher text this expects one empty row, which differs from `Rows{}`, no row at
    // all.
    EXPECT_EQ(read(c.key), Rows{c.cipher});
  }
}

TEST_P(LedgerContract, RowsOfOneKeyComeBackOldestFirst) {
  // The keys are interleaved, so the rows of one key are not neighbours in the table: kA's are the
  // first, third and sixth inserted.
  const std::pair<const char*, const char*> inserts[] = {
      {"kA", "A"}, {"kB", "x"}, {"kA", "B"}, {"kB", "y"}, {"kC", "z"}, {"kA", "C"},
  };
  int n = 0;
  for (const auto& [key, cipher] : inserts) {
    // The counter makes the flags flag0 to flag5, so no insert is refused as a duplicate.
    ASSERT_TRUE(insert("flag" + std::to_string(n++), key, cipher).ok());
  }
  EXPECT_EQ(read("kA"), (Rows{"A", "B", "C"}));
  EXPECT_EQ(read("kB"), (Rows{"x", "y"}));
  // Keys compare byte for byte.
  EXPECT_EQ(read("ka"), Rows{});
  EXPECT_EQ(read("kA "), Rows{});
}

TEST_P(LedgerContract, ADuplicateFlagChecksumFailsWithItsCodeAndKeepsTheFirstRow) {
  ASSERT_TRUE(insert("f", "k1", "first").ok());
  // The second key shows that the flag checksum is unique by itself, not together with its key.
  for (const char* key : {"k1", "k2"}) {
    SCOPED_TRACE(key);
    LedgerStatus status = insert("f", key, "second");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, LedgerErrc::kDuplicateFlag) << status.error().message;
    // Both ledgers must give this SQLite wording, so the PostgreSQL one cannot pass on its
    // server's own text.
    EXPECT_EQ(clientText(status.error()), "UNIQUE constraint failed: flags.flag_checksum");
  }
  EXPECT_EQ(read("k1"), Rows{"first"});
  EXPECT_EQ(read("k2"), Rows{});
  // The failed statements' connection serves on.
  EXPECT_TRUE(insert("g", "k2", "third").ok());
  EXPECT_EQ(read("k2"), Rows{"third"});
}

TEST_P(LedgerContract, ARowWithoutCipherTextFailsToScanAndTheCursorGoesOn) {
  // Plain SQL is needed here, because insertFlag takes a string view and has no way to say NULL.
  sql("INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
      "VALUES ('f1', 'k', 'before'), ('f2', 'k', NULL), ('f3', 'k', 'after')");
  EXPECT_EQ(read("k"),
            (Rows{"before",
                  "error: sql: Scan error on column index 0, name \"flag_enc\": converting NULL "
                  "to string is unsupported",
                  "after"}));

  // The second pass steps the cursor by hand to reach states readAll never asks about: before the
  // first row and after the last.
  LedgerResult<Cursor> cursor = ledger().selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  EXPECT_FALSE(cursor.value().flagEnc().ok()) << "no row before the first next()";
  ASSERT_TRUE(cursor.value().next());
  ASSERT_TRUE(cursor.value().next());
  EXPECT_EQ(cursor.value().flagEnc().error().code, LedgerErrc::kNullFlagEnc);
  ASSERT_TRUE(cursor.value().next());
  EXPECT_FALSE(cursor.value().next());
  EXPECT_FALSE(cursor.value().flagEnc().ok()) << "no row after the end";
  // A row that cannot be read is that row's error only; err() is for a failed fetch and stays
  // empty.
  EXPECT_FALSE(cursor.value().err().has_value());
}

// Many rows, and rows long enough to fill a batch by bytes: all come back, in order.
TEST_P(LedgerContract, ALongCursorServesEveryRowInOrder) {
  struct Case {
    const char* key;
    int rows;
    std::size_t padding;  // bytes after each row's number
  };
  // The first case is long by count, 700 rows of 4 bytes; the second by size, 7 rows of 102,404
  // bytes each, about 700 KB together.
  for (const Case& c : {Case{"short", 700, 0}, Case{"long", 7, 100 * 1024}}) {
    SCOPED_TRACE(c.key);
    Rows expected;
    for (int i = 0; i < c.rows; ++i) {
      char number[16];
      // The number leads the row, so row 3 begins "0003" before its padding and a row out of place
      // shows.
      std::snprintf(number, sizeof number, "%04d", i);
      expected.push_back(number + std::string(c.padding, '0'));
      ASSERT_TRUE(insert(c.key + std::to_string(i), c.key, expected.back()).ok());
    }
    EXPECT_EQ(read(c.key), expected);
  }
}

// A cursor closed or dropped before its end gives back what it holds: statements go on.
TEST_P(LedgerContract, ACursorLeftEarlyHoldsNothingBack) {
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(insert("f" + std::to_string(i), "k", "c").ok());
  // Left before any fetch, after one row, and halfway through the 600.
  for (int rowsRead : {0, 1, 300}) {
    SCOPED_TRACE(rowsRead);
    // False closes the cursor explicitly; true leaves it to the destructor at the end of the inner
    // block. Either way it is gone before the insert below.
    for (bool destroy : {false, true}) {
      {
        LedgerResult<Cursor> cursor = ledger().selectFlags(blockingWaits(), "k");
        ASSERT_TRUE(cursor.ok());
        for (int i = 0; i < rowsRead; ++i) ASSERT_TRUE(cursor.value().next());
        if (!destroy) {
          cursor.value().close();
          EXPECT_FALSE(cursor.value().next());
        }
      }
      const std::string flag = "new " + std::to_string(rowsRead) + (destroy ? "d" : "c");
      LedgerStatus inserted = insert(flag, "other", "x");
      EXPECT_TRUE(inserted.ok()) << inserted.error().message;
    }
  }
  // Three row counts times two ways of leaving make six inserts, more than the four connections
  // the PostgreSQL ledger is given, so cursors that kept theirs would exhaust the pool.
  EXPECT_EQ(read("other").size(), 6u);
}

// Requests on two loops insert and select at once: every insert is stored, in each writer's
// order, and every select sees an ordered prefix of one writer's rows.
TEST_P(LedgerContract, ConcurrentInsertsAndSelectsEachGetTheirOwnOutcome) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 40;
  // Every third flag is taken already: its insert is refused, the others are stored.
  for (int n = 0; n < kWriters * kPerWriter; n += 3) {
    // These are 0, 3, ... 159, so 54 flags, stored under a key that no reader below selects.
    ASSERT_TRUE(insert("taken " + std::to_string(n), "earlier", "x").ok());
  }
  // Sized before the threads start: each coroutine then touches only its own element, so the two
  // threads need no lock.
  std::vector<Rows> outcomes(kWriters);
  std::vector<Rows> readFailures(kWriters);
  boost::asio::io_context loops[2];
  for (int w = 0; w < kWriters; ++w) {
    // Even writers run on the first loop and odd ones on the second; a writer shares its loop with
    // the reader of its key.
    boost::asio::io_context& loop = loops[w % 2];
    // `w` is copied because the loop variable is gone when the loops run; what is captured by
    // reference outlives both runs.
    runtime::spawnCoroutine(loop, [&, w](runtime::Yield yield) {
      LoopWaits waits(yield);
      for (int i = 0; i < kPerWriter; ++i) {
        // Numbers never overlap between writers: writer 1 at i = 2 has n = 42, a multiple of 3 and
        // so refused, then 43, stored under "key 1".
        const int n = w * kPerWriter + i;
        const std::string flag = (n % 3 == 0 ? "taken " : "new ") + std::to_string(n);
        LedgerStatus status = ledger().insertFlag(waits, flag, "key " + std::to_string(w),
                                                  std::to_string(n));
        outcomes[w].push_back(status ? "ok" : clientText(status.error()));
      }
    });
    runtime::spawnCoroutine(loop, [&, w](runtime::Yield yield) {
      LoopWaits waits(yield);
      int previousSize = 0;
      for (int round = 0; round < 20; ++round) {
        const Rows rows = readAll(ledger(), waits, "key " + std::to_string(w));
        int last = -1;
        for (const std::string& row : rows) {
          // The cipher text is n, so a writer's rows must rise strictly. readAll's "error: " and
          // "err: " entries are caught first, before std::stoi sees them.
          if (row.starts_with("e") || std::stoi(row) <= last) {
            readFailures[w].push_back(row);
          } else {
            last = std::stoi(row);
          }
        }
        // Nothing deletes rows here, so a later read may not be shorter than an earlier one.
        if (static_cast<int>(rows.size()) < previousSize) readFailures[w].push_back("shrank");
        previousSize = static_cast<int>(rows.size());
        boost::asio::post(yield);  // the writers go on between two reads
      }
    });
  }
  std::thread second([&] { loops[1].run(); });
  loops[0].run();
  // After the join the other thread's results can be read here without a race.
  second.join();

  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    Rows expectedOutcomes;
    Rows expectedRows;
    // Writer 0, for example, is refused at 0 and 3 and stores "1", "2", "4", "5" and so on.
    for (int i = 0; i < kPerWriter; ++i) {
      const int n = w * kPerWriter + i;
      if (n % 3 == 0) {
        expectedOutcomes.push_back("UNIQUE constraint failed: flags.flag_checksum");
      } else {
        expectedOutcomes.push_back("ok");
        expectedRows.push_back(std::to_string(n));
      }
    }
    EXPECT_EQ(outcomes[w], expectedOutcomes);
    EXPECT_EQ(readFailures[w], Rows{});
    EXPECT_EQ(read("key " + std::to_string(w)), expectedRows);
  }
}

// The table gone from under a running ledger: statements fail with kTableMissing, and serve
// again once it is made anew.
TEST_P(LedgerContract, AMissingTableFailsWithItsCodeUntilMadeAgain) {
  ASSERT_TRUE(insert("f", "k", "c").ok());
  sql("DROP TABLE flags");
  LedgerStatus inserted = insert("g", "k", "d");
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().code, LedgerErrc::kTableMissing) << inserted.error().message;
  EXPECT_EQ(clientText(inserted.error()), inserted.error().message);
  // The select fails as it starts, or at its first fetch.
  const Rows rows = read("k");
  // Exactly one entry: the failure, with no row before it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("select: ") || rows[0].starts_with("err: ")) << rows[0];

  ASSERT_TRUE(ledger().makeTable().ok());
  EXPECT_TRUE(insert("g", "k", "d").ok());
  // The row "c" went with the dropped table, and "g" is no duplicate since its first insert stored
  // nothing.
  EXPECT_EQ(read("k"), Rows{"d"});
}

}  // namespace
}  // namespace flagvault::vault
