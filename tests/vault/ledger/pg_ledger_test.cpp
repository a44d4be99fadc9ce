#include "vault/ledger/pg_ledger.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/io/coroutine.hpp"
#include "ledger_fixtures.hpp"

namespace flagvault::vault {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using frame::LoopWaits;

constexpr std::string_view kWaitingForTheLock =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted";

class PgLedgerTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = sharedServer();
    if (server_ == nullptr) GTEST_SKIP() << "no PostgreSQL server programs (pg_config --bindir)";
    ASSERT_TRUE(server_->running());
    PgSessionForTest(server_->uri()).column("SET client_min_messages = warning; DROP TABLE IF EXISTS flags");
  }

  std::string uri() const { return server_->uri(); }

  void spawn(std::function<void(LoopWaits&)> body) {
    frame::spawnCoroutine(loop_, [body = std::move(body)](frame::Yield yield) {
      LoopWaits waits(yield);
      body(waits);
    });
  }
  void run() { loop_.run(); }

  // Suspends `waits`' coroutine until `sql` gives a row, looking again every few
  // milliseconds; the rows then.
  static std::vector<std::string> awaitRows(LoopWaits& waits, PgSessionForTest& session,
                                            std::string_view sql) {
    const Deadline giveUp = Clock::now() + 30s;
    for (;;) {
      std::vector<std::string> rows = session.column(std::string(sql));
      if (!rows.empty() || Clock::now() > giveUp) return rows;
      auto pause = waits.wakeup();
      waits.wait(*pause, Clock::now() + 5ms);
    }
  }

  static Rows flagEncs(Ledger& ledger, Waits& waits, std::string_view key) {
    return readAll(ledger, waits, key);
  }

 private:
  ThrowawayServer* server_ = nullptr;
  boost::asio::io_context loop_;
};

TEST_F(PgLedgerTest, AStatementWaitingOnTheServerLeavesItsLoopToOthers) {
  PgLedger ledger(uri(), 2);
  ASSERT_TRUE(ledger.makeTable().ok());
  PgSessionForTest holder(uri());
  holder.column("BEGIN");
  holder.column("SELECT pg_advisory_xact_lock(hashtextextended('locked key', 0))");
  std::vector<std::string> finished;
  LedgerStatus blocked = LedgerError{LedgerErrc::kOther, "not run"};
  spawn([&](LoopWaits& waits) {
    blocked = ledger.insertFlag(waits, "flag 1", "locked key", "enc 1");
    finished.push_back("locked");
  });
  spawn([&](LoopWaits& waits) {
    // The other insert waits on the server for the lock, and this one goes on meanwhile.
    EXPECT_EQ(awaitRows(waits, holder, kWaitingForTheLock).size(), 1u);
    EXPECT_TRUE(ledger.insertFlag(waits, "flag 2", "free key", "enc 2").ok());
    EXPECT_EQ(flagEncs(ledger, waits, "free key"), std::vector<std::string>{"enc 2"});
    finished.push_back("free");
    holder.column("COMMIT");
  });
  run();
  EXPECT_EQ(finished, (std::vector<std::string>{"free", "locked"}));
  EXPECT_TRUE(blocked.ok()) << blocked.error().message;
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), std::vector<std::string>{"enc 1"});
}

TEST_F(PgLedgerTest, ALostConnectionFailsItsStatementAndTheNextOneGetsAFreshOne) {
  PgLedger ledger(uri(), 1);
  ASSERT_TRUE(ledger.makeTable().ok());
  PgSessionForTest holder(uri());
  holder.column("BEGIN");
  holder.column("SELECT pg_advisory_xact_lock(hashtextextended('locked key', 0))");
  LedgerStatus lost;
  spawn([&](LoopWaits& waits) { lost = ledger.insertFlag(waits, "flag 1", "locked key", "enc"); });
  spawn([&](LoopWaits& waits) {
    const std::vector<std::string> waiting = awaitRows(waits, holder, kWaitingForTheLock);
    ASSERT_EQ(waiting.size(), 1u);
    holder.column("SELECT pg_terminate_backend(" + waiting[0] + ")");
  });
  run();
  ASSERT_FALSE(lost.ok());
  // libpq's own account of the loss, as its blocking calls give it.
  EXPECT_EQ(lost.error().code, LedgerErrc::kConnectionLost);
  EXPECT_EQ(clientText(lost.error()), "server closed the connection unexpectedly");
  holder.column("COMMIT");
  // The broken connection left the pool of one and gave its place back.
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "flag 2", "locked key", "enc 2").ok());
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), std::vector<std::string>{"enc 2"});
}

// A server that cannot be reached: libpq's reason, without the server's address.
TEST_F(PgLedgerTest, AnUnreachableServerFailsWithConnectionLost) {
  PgLedger refused("postgresql://flagvault@127.0.0.1:1/flagvault", 1);
  spawn([&](LoopWaits& waits) {
    const LedgerStatus nowhere = refused.insertFlag(waits, "flag", "key", "enc");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().code, LedgerErrc::kConnectionLost);
    EXPECT_EQ(clientText(nowhere.error()), "Connection refused");
    EXPECT_EQ(flagEncs(refused, waits, "key"), Rows{"select: Connection refused"});
  });
  run();
}

// A select whose connection is cut between two rows ends on kConnectionLost; the ledger serves
// on with a fresh connection.
TEST_F(PgLedgerTest, ACursorWhoseConnectionIsCutEndsOnConnectionLost) {
  PgLedger ledger(uri(), 1);
  ASSERT_TRUE(ledger.makeTable().ok());
  PgSessionForTest(uri()).column(
      "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
      "SELECT 'f' || i, 'k', repeat('x', 1000) FROM generate_series(1, 20000) AS i");
  LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(cursor.value().next());
  PgSessionForTest(uri()).column(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = 'flagvault' AND pid <> pg_backend_pid()");
  while (cursor.value().next()) {
  }
  ASSERT_TRUE(cursor.value().err().has_value()) << "every row came before the cut";
  EXPECT_EQ(cursor.value().err()->code, LedgerErrc::kConnectionLost);
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "after", "k2", "c").ok());
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "k2"), Rows{"c"});
}

}  // namespace
}  // namespace flagvault::vault
