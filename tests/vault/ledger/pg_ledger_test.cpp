#include "vault/ledger/pg_ledger.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/scope_exit.hpp"
#include "runtime/loops/coroutine.hpp"
#include "ledger_fixtures.hpp"

namespace flagvault::vault {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using runtime::LoopWaits;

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
    runtime::spawnCoroutine(loop_, [body = std::move(body)](runtime::Yield yield) {
      LoopWaits waits(yield);
      body(waits);
    });
  }
  void run() {
    loop_.restart();  // a case may run the loop more than once
    loop_.run();
  }

  // Suspends `waits`' coroutine until `sql` gives a row, looking again every few
  // milliseconds; the rows then.
  static std::vector<std::string> awaitRows(LoopWaits& waits, PgSessionForTest& session,
                                            std::string_view sql) {
    const Deadline giveUp = Clock::now() + 30s;
    for (;;) {
      std::vector<std::string> rows = session.column(std::string(sql));
      if (!rows.empty() || Clock::now() > giveUp) return rows;
      waits.pause(Clock::now() + 5ms);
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

// An insert whose backend is terminated while it waits for its lock: without a failover wait
// it fails with libpq's account of the loss; with one it goes again on a fresh connection and
// is stored once. Either way the broken connection leaves the pool and gives its place back.
TEST_F(PgLedgerTest, AnInsertWhoseConnectionIsLostFailsOrGoesAgainByTheFailoverWait) {
  for (const std::chrono::seconds wait : {0s, 30s}) {
    SCOPED_TRACE(wait.count());
    PgSessionForTest(uri()).column("SET client_min_messages = warning; DROP TABLE IF EXISTS flags");
    PgLedger ledger(uri(), 1, wait);
    ASSERT_TRUE(ledger.makeTable().ok());
    PgSessionForTest holder(uri());
    holder.column("BEGIN");
    holder.column("SELECT pg_advisory_xact_lock(hashtextextended('locked key', 0))");
    LedgerStatus lost = LedgerError{LedgerErrc::kOther, "not run"};
    spawn([&](LoopWaits& waits) { lost = ledger.insertFlag(waits, "flag 1", "locked key", "enc"); });
    spawn([&](LoopWaits& waits) {
      const std::vector<std::string> waiting = awaitRows(waits, holder, kWaitingForTheLock);
      ASSERT_EQ(waiting.size(), 1u);
      holder.column("SELECT pg_terminate_backend(" + waiting[0] + ")");
      holder.column("COMMIT");
    });
    run();
    if (wait == 0s) {
      ASSERT_FALSE(lost.ok());
      // libpq's own account of the loss, as its blocking calls give it.
      EXPECT_EQ(lost.error().code, LedgerErrc::kConnectionLost);
      EXPECT_EQ(clientText(lost.error()), "server closed the connection unexpectedly");
      EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "flag 2", "locked key", "enc 2").ok());
      EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), Rows{"enc 2"});
    } else {
      EXPECT_TRUE(lost.ok()) << lost.error().message;
      EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), Rows{"enc"});
    }
  }
}

// A commit cut off before its answer: the server committed, then the connection was lost while
// the commit waited for a standby (a server whose commits wait for a standby that never comes).
// The insert goes again, finds the row holding its own token, and answers success, once; a
// second request with the same flag is a duplicate.
TEST_F(PgLedgerTest, AnInsertWhoseAnswerIsLostAfterItsCommitSucceedsOnce) {
  const std::unique_ptr<ThrowawayServer> server = ThrowawayServer::start(
      "-c synchronous_standby_names=nobody -c synchronous_commit=local");
  ASSERT_TRUE(server != nullptr && server->running());
  ASSERT_TRUE(PgLedger(server->uri(), 1).makeTable().ok());
  // This ledger's commits wait for the standby; the test's own sessions do not.
  PgLedger ledger(server->uri() + "&options=-c%20synchronous_commit%3Don", 2);
  PgSessionForTest admin(server->uri());
  LedgerStatus stored = LedgerError{LedgerErrc::kOther, "not run"};
  spawn([&](LoopWaits& waits) { stored = ledger.insertFlag(waits, "flag", "key", "enc"); });
  spawn([&](LoopWaits& waits) {
    const Rows waiting =
        awaitRows(waits, admin, "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    ASSERT_EQ(waiting.size(), 1u);
    admin.column("SELECT pg_terminate_backend(" + waiting[0] + ")");
  });
  run();
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(admin.column("SELECT flag_enc || ' ' || length(attempt) FROM flags"), Rows{"enc 32"});
  const LedgerStatus again = ledger.insertFlag(blockingWaits(), "flag", "key", "enc");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, LedgerErrc::kDuplicateFlag);
}

// An insert lost with its connection while another request's row of the same flag was on its
// way: going again, it finds that row without its token, and answers the duplicate.
TEST_F(PgLedgerTest, AnInsertWhoseOutcomeIsLostFindsAnotherRowAndAnswersTheDuplicate) {
  PgLedger ledger(uri(), 1);
  ASSERT_TRUE(ledger.makeTable().ok());
  PgSessionForTest other(uri());
  other.column("BEGIN");
  other.column("SELECT pg_advisory_xact_lock(hashtextextended('key', 0))");
  other.column("INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
               "VALUES ('flag', 'key', 'theirs')");
  LedgerStatus stored;
  spawn([&](LoopWaits& waits) { stored = ledger.insertFlag(waits, "flag", "key", "mine"); });
  spawn([&](LoopWaits& waits) {
    const std::vector<std::string> waiting = awaitRows(waits, other, kWaitingForTheLock);
    ASSERT_EQ(waiting.size(), 1u);
    other.column("SELECT pg_terminate_backend(" + waiting[0] + ")");
    other.column("COMMIT");
  });
  run();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(clientText(stored.error()), "UNIQUE constraint failed: flags.flag_checksum");
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "key"), Rows{"theirs"});
}

// Several hosts in the URI: one refusing, one that takes the connection and never answers (a
// frozen machine), then the server. Each host gets its own connect_timeout, and the statement
// reaches the server; the next one goes to it first.
TEST_F(PgLedgerTest, EachListedHostIsTriedInTurnWithATimeOfItsOwn) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // connections complete in the kernel; nothing answers
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ScopeExit closeSilent([&] { ::close(silent); });
  ThrowawayServer* server = sharedServer();
  const std::string uri = "postgresql:///postgres?user=postgres&connect_timeout=2&host=127.0.0.1,"
                          "127.0.0.1," + server->socketDir() + "&port=1," +
                          std::to_string(ntohs(address.sin_port)) + "," +
                          std::to_string(server->port());
  PgLedger ledger(uri, 2);
  ASSERT_TRUE(ledger.makeTable().ok());
  spawn([&](LoopWaits& waits) {
    EXPECT_TRUE(ledger.insertFlag(waits, "flag", "key", "enc").ok());
    EXPECT_EQ(flagEncs(ledger, waits, "key"), Rows{"enc"});
  });
  run();
}

// A server that cannot be reached: libpq's reason, without the server's address.
TEST_F(PgLedgerTest, AnUnreachableServerFailsWithConnectionLost) {
  PgLedger refused("postgresql://flagvault@127.0.0.1:1/flagvault", 1, 0s);
  spawn([&](LoopWaits& waits) {
    const LedgerStatus nowhere = refused.insertFlag(waits, "flag", "key", "enc");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().code, LedgerErrc::kConnectionLost);
    EXPECT_EQ(clientText(nowhere.error()), "Connection refused");
    EXPECT_EQ(flagEncs(refused, waits, "key"), Rows{"select: Connection refused"});
  });
  run();
}

// A select whose connection is cut between two rows: without a failover wait it ends on
// kConnectionLost; with one it runs again on a fresh connection and serves every row once, in
// order. The ledger serves on either way.
TEST_F(PgLedgerTest, ACursorWhoseConnectionIsCutEndsOrGoesOnByTheFailoverWait) {
  PgSessionForTest(uri()).column("SET client_min_messages = warning; DROP TABLE IF EXISTS flags");
  PgLedger setUp(uri(), 1);
  ASSERT_TRUE(setUp.makeTable().ok());
  PgSessionForTest(uri()).column(
      "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
      "SELECT 'f' || i, 'k', lpad(i::text, 1000, '0') FROM generate_series(1, 20000) AS i");
  for (const std::chrono::seconds wait : {0s, 30s}) {
    SCOPED_TRACE(wait.count());
    PgLedger ledger(uri(), 1, wait);
    LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "k");
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(cursor.value().next());
    PgSessionForTest(uri()).column(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE application_name = 'flagvault' AND pid <> pg_backend_pid()");
    int rows = 1;
    bool inOrder = cursor.value().flagEnc().value() == std::string(999, '0') + "1";
    while (cursor.value().next()) {
      ++rows;
      const std::string number = std::to_string(rows);
      inOrder = inOrder && cursor.value().flagEnc().value() ==
                               std::string(1000 - number.size(), '0') + number;
    }
    EXPECT_TRUE(inOrder);
    if (wait == 0s) {
      ASSERT_TRUE(cursor.value().err().has_value()) << "every row came before the cut";
      EXPECT_EQ(cursor.value().err()->code, LedgerErrc::kConnectionLost);
    } else {
      EXPECT_FALSE(cursor.value().err().has_value()) << cursor.value().err()->message;
      EXPECT_EQ(rows, 20000);
    }
    EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "after " + std::to_string(wait.count()), "k2",
                                  "c").ok());
  }
}

constexpr std::chrono::milliseconds kProbeWithin{2000};

// A probe follows its server: ready; stopped, unreachable; while a statement rides out the
// loss in its failover wait, failing over (the probe itself never waits for the server);
// back, ready; a standby (a server in recovery, as a failover leaves the old primary),
// failing over.
TEST_F(PgLedgerTest, AProbeTellsWhatItsServerCanDoNow) {
  const std::unique_ptr<ThrowawayServer> server = ThrowawayServer::start();
  ASSERT_TRUE(server != nullptr && server->running());
  PgLedger ledger(server->uri(), 2, 60s);
  ASSERT_TRUE(ledger.makeTable().ok());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
  EXPECT_EQ(ledger.pool().inUse, 0u) << "the probe gave its connection back";

  server->stop();
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kUnreachable);

  LedgerStatus stored = LedgerError{LedgerErrc::kOther, "not run"};
  Readiness whileLost = Readiness::kUnreachable;
  spawn([&](LoopWaits& waits) { stored = ledger.insertFlag(waits, "flag", "key", "enc"); });
  spawn([&](LoopWaits& waits) {
    // Unreachable until the insert's first try has failed and its wait begun.
    for (const Deadline giveUp = Clock::now() + 30s; Clock::now() < giveUp;) {
      whileLost = ledger.probe(waits, kProbeWithin);
      if (whileLost != Readiness::kUnreachable) break;
      waits.pause(Clock::now() + 5ms);
    }
    server->resume();
  });
  run();
  EXPECT_EQ(whileLost, Readiness::kFailingOver);
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);

  server->stop();
  server->resume(/*standby=*/true);
  ASSERT_TRUE(server->running());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kFailingOver);
}

// A folder of the test's own that a server may read, removed with it.
class ServerFiles {
 public:
  ServerFiles() {
    char folder[] = "/tmp/flagvault-pgfiles-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    root_ = folder;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~ServerFiles() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  ServerFiles(const ServerFiles&) = delete;
  ServerFiles& operator=(const ServerFiles&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A server whose messages are German (lc_messages): what the ledger decides rests on codes and
// the connection's state, never on the words, which reach the client as the server wrote them.
// A refusal for a wrong setting fails at once, whatever the failover wait; a session libpq
// turns down (target_session_attrs) and a standby that takes no connections (hot_standby off)
// are a failover under way.
TEST_F(PgLedgerTest, RefusalsAreToldApartWhateverTheServersLanguage) {
  ServerFiles files;
  ASSERT_FALSE(files.root().empty());
  const std::string locale = files.root() + "/de_DE.UTF-8";
  // localedef may warn (and say so in its status) and still write the locale.
  (void)std::system(("localedef -i de_DE -f UTF-8 " + locale + " >/dev/null 2>&1").c_str());
  if (!fs::exists(locale + "/LC_MESSAGES")) GTEST_SKIP() << "no German locale (localedef)";
  std::ofstream(files.root() + "/hba.conf")
      << "local all password_user scram-sha-256\nlocal all all trust\n";
  const std::unique_ptr<ThrowawayServer> server = ThrowawayServer::start(
      "-c lc_messages=de_DE.UTF-8 -c hot_standby=off -c hba_file=" + files.root() + "/hba.conf",
      "LOCPATH=" + files.root());
  ASSERT_TRUE(server != nullptr && server->running());
  PgSessionForTest(server->uri()).column("CREATE ROLE password_user LOGIN PASSWORD 'right'");
  const std::string at =
      "host=" + server->socketDir() + "&port=" + std::to_string(server->port());

  struct Case {
    const char* name;
    std::string uri;
    std::string text;  // the client's
  };
  const Case refusals[] = {
      {"wrong password", "postgresql:///postgres?" + at + "&user=password_user&password=wrong",
       "FATAL:  Passwort-Authentifizierung für Benutzer »password_user« fehlgeschlagen"},
      {"no password", "postgresql:///postgres?" + at + "&user=password_user",
       "fe_sendauth: no password supplied"},
      {"no such database", "postgresql:///nowhere?" + at + "&user=postgres",
       "FATAL:  Datenbank »nowhere« existiert nicht"},
      {"no such role", "postgresql:///postgres?" + at + "&user=nobody",
       "FATAL:  Rolle »nobody« existiert nicht"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    PgLedger ledger(c.uri, 1, 60s);
    const Deadline began = Clock::now();
    const LedgerStatus refused = ledger.insertFlag(blockingWaits(), "flag", "key", "enc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, LedgerErrc::kOther);
    EXPECT_EQ(clientText(refused.error()), c.text);
    EXPECT_LT(Clock::now() - began, 30s) << "a wrong setting waits out no failover";
    EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kUnreachable);
  }

  PgLedger readWrite("postgresql:///postgres?" + at +
                         "&user=postgres&target_session_attrs=read-write"
                         "&options=-c%20default_transaction_read_only%3Don",
                     1, 0s);
  EXPECT_EQ(readWrite.probe(blockingWaits(), kProbeWithin), Readiness::kFailingOver);
  const LedgerStatus readOnly = readWrite.insertFlag(blockingWaits(), "flag", "key", "enc");
  ASSERT_FALSE(readOnly.ok());
  EXPECT_EQ(readOnly.error().code, LedgerErrc::kConnectionLost);
  EXPECT_EQ(clientText(readOnly.error()), "session is read-only");

  PgLedger ledger(server->uri(), 1, 0s);
  ASSERT_TRUE(ledger.makeTable().ok());
  server->stop();
  server->resume(/*standby=*/true);
  ASSERT_TRUE(server->running());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kFailingOver);
  const LedgerStatus notNow = ledger.insertFlag(blockingWaits(), "flag", "key", "enc");
  ASSERT_FALSE(notNow.ok());
  EXPECT_EQ(notNow.error().code, LedgerErrc::kConnectionLost);
  EXPECT_EQ(clientText(notNow.error()), "FATAL:  das Datenbanksystem nimmt keine Verbindungen an");
}

// Every connection busy past the probe's bound: it gives up, and never takes the connection
// from the statement that holds it.
TEST_F(PgLedgerTest, AProbeWaitsForAConnectionOnlyWithinItsBound) {
  PgLedger ledger(uri(), 1);
  ASSERT_TRUE(ledger.makeTable().ok());
  ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "flag", "key", "enc").ok());
  LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "key");
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(ledger.probe(blockingWaits(), 100ms), Readiness::kUnreachable);
  ASSERT_TRUE(cursor.value().next());
  EXPECT_EQ(cursor.value().flagEnc().value(), "enc");
  EXPECT_FALSE(cursor.value().next());
  EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
}

// Destroying the ledger ends every session it opened: the server lists none of them once
// the ledger is gone (a session ends on the server a moment after its client lets go).
TEST_F(PgLedgerTest, DestroyingTheLedgerEndsEverySession) {
  const std::string mine =
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'flagvault-closing'";
  PgSessionForTest admin(uri());
  {
    PgLedger ledger(uri() + "&application_name=flagvault-closing", 4);
    ASSERT_TRUE(ledger.makeTable().ok());
    ASSERT_TRUE(ledger.insertFlag(blockingWaits(), "flag", "key", "enc").ok());
    std::vector<Cursor> open;  // two sessions at once, both kept once read to their end
    for (int i = 0; i < 2; ++i) {
      LedgerResult<Cursor> cursor = ledger.selectFlags(blockingWaits(), "key");
      ASSERT_TRUE(cursor.ok());
      open.push_back(std::move(cursor).value());
    }
    for (Cursor& cursor : open) {
      while (cursor.next()) {
      }
    }
    EXPECT_EQ(ledger.probe(blockingWaits(), kProbeWithin), Readiness::kReady);
    ASSERT_EQ(admin.column(mine).size(), 2u) << "the check sees the ledger's sessions";
  }
  Rows left = admin.column(mine);
  for (const Deadline giveUp = Clock::now() + 30s; !left.empty() && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(10ms);
    left = admin.column(mine);
  }
  EXPECT_EQ(left, Rows{});
}

}  // namespace
}  // namespace flagvault::vault
