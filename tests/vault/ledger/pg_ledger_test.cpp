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

namespace flagvault::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frame::LoopWaits;

// What `command` prints, its last newline dropped; empty if it fails.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A throwaway PostgreSQL server: its data directory in a temporary folder, reached only
// through a Unix socket in that folder, which trusts the `postgres` user. The server refuses
// to run as root, so it runs as `postgres` then.
class ThrowawayServer {
 public:
  // Null when the server's programs are not installed.
  static std::unique_ptr<ThrowawayServer> start() {
    const std::string bin = output("pg_config --bindir 2>/dev/null");
    if (bin.empty() || !fs::exists(fs::path(bin) / "initdb")) return nullptr;
    auto server = std::unique_ptr<ThrowawayServer>(new ThrowawayServer(bin));
    server->begin();
    return server;
  }
  ~ThrowawayServer() {
    run("pg_ctl -D " + data() + " -m immediate -w stop >/dev/null 2>&1");
    fs::remove_all(root_);
  }

  std::string uri() const {
    return "postgresql:///postgres?host=" + root_ + "&port=" + std::to_string(port_) +
           "&user=postgres";
  }
  bool running() const { return running_; }

 private:
  explicit ThrowawayServer(std::string bin) : bin_(std::move(bin)) {}

  std::string data() const { return root_ + "/data"; }
  int run(const std::string& command) const {
    const std::string prefix = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    return std::system((prefix + bin_ + "/" + command).c_str());
  }
  void begin() {
    char folder[] = "/tmp/flagvault-pgtest-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    root_ = folder;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    if (::geteuid() == 0 && std::system(("chown postgres:postgres " + root_).c_str()) != 0) {
      return;
    }
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    running_ =
        run("initdb -D " + data() + " -U postgres -A trust -E UTF8 --locale=C >/dev/null") ==
            0 &&
        run("pg_ctl -D " + data() + " -l " + root_ + "/log -w -t 60 -o \"-c listen_addresses='' "
            "-p " + std::to_string(port_) + " -k " + root_ + " -c fsync=off\" start >/dev/null") ==
            0;
  }

  const std::string bin_;
  std::string root_;
  int port_ = 0;
  bool running_ = false;
};

// A session of the test's own, outside the ledger's pool, to look at or lock the table.
class Session {
 public:
  explicit Session(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The first column of the rows of `sql`.
  std::vector<std::string> column(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK ||
                PQresultStatus(result) == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn_);
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result); ++row) values.emplace_back(PQgetvalue(result, row, 0));
    PQclear(result);
    return values;
  }

 private:
  PGconn* conn_;
};

constexpr std::string_view kWaitingForTheLock =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted";

class PgLedgerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ThrowawayServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no PostgreSQL server programs (pg_config --bindir)";
    ASSERT_TRUE(server_->running());
    Session(server_->uri()).column("SET client_min_messages = warning; DROP TABLE IF EXISTS flags");
  }

  static std::string uri() { return server_->uri(); }

  void spawn(std::function<void(LoopWaits&)> body) {
    frame::spawnCoroutine(loop_, [body = std::move(body)](frame::Yield yield) {
      LoopWaits waits(yield);
      body(waits);
    });
  }
  void run() { loop_.run(); }

  // Suspends `waits`' coroutine until `sql` gives a row, looking again every few
  // milliseconds; the rows then.
  static std::vector<std::string> awaitRows(LoopWaits& waits, Session& session,
                                            std::string_view sql) {
    const Deadline giveUp = Clock::now() + 30s;
    for (;;) {
      std::vector<std::string> rows = session.column(std::string(sql));
      if (!rows.empty() || Clock::now() > giveUp) return rows;
      auto pause = waits.wakeup();
      waits.wait(*pause, Clock::now() + 5ms);
    }
  }

  static std::vector<std::string> flagEncs(Ledger& ledger, Waits& waits, std::string_view key) {
    std::vector<std::string> encs;
    Result<Cursor> cursor = ledger.selectFlags(waits, key);
    EXPECT_TRUE(cursor.ok()) << cursor.error().text;
    if (!cursor) return encs;
    while (cursor.value().next()) {
      Result<std::string> enc = cursor.value().flagEnc();
      encs.push_back(enc ? enc.value() : "error: " + enc.error().text);
    }
    if (cursor.value().err()) encs.push_back("err: " + cursor.value().err()->text);
    return encs;
  }

 private:
  static ThrowawayServer* server_;
  boost::asio::io_context loop_;
};

ThrowawayServer* PgLedgerTest::server_ = nullptr;

TEST_F(PgLedgerTest, AStatementWaitingOnTheServerLeavesItsLoopToOthers) {
  PgLedger ledger(uri(), 2);
  ASSERT_TRUE(ledger.makeTable().ok());
  Session holder(uri());
  holder.column("BEGIN");
  holder.column("SELECT pg_advisory_xact_lock(hashtextextended('locked key', 0))");
  std::vector<std::string> finished;
  Status blocked = Error{"not run"};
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
  EXPECT_TRUE(blocked.ok()) << blocked.error().text;
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), std::vector<std::string>{"enc 1"});
}

TEST_F(PgLedgerTest, ALostConnectionFailsItsStatementAndTheNextOneGetsAFreshOne) {
  PgLedger ledger(uri(), 1);
  ASSERT_TRUE(ledger.makeTable().ok());
  Session holder(uri());
  holder.column("BEGIN");
  holder.column("SELECT pg_advisory_xact_lock(hashtextextended('locked key', 0))");
  Status lost;
  spawn([&](LoopWaits& waits) { lost = ledger.insertFlag(waits, "flag 1", "locked key", "enc"); });
  spawn([&](LoopWaits& waits) {
    const std::vector<std::string> waiting = awaitRows(waits, holder, kWaitingForTheLock);
    ASSERT_EQ(waiting.size(), 1u);
    holder.column("SELECT pg_terminate_backend(" + waiting[0] + ")");
  });
  run();
  ASSERT_FALSE(lost.ok());
  // libpq's own account of the loss, as its blocking calls give it.
  EXPECT_EQ(lost.error().text, "server closed the connection unexpectedly");
  holder.column("COMMIT");
  // The broken connection left the pool of one and gave its place back.
  EXPECT_TRUE(ledger.insertFlag(blockingWaits(), "flag 2", "locked key", "enc 2").ok());
  EXPECT_EQ(flagEncs(ledger, blockingWaits(), "locked key"), std::vector<std::string>{"enc 2"});
}

TEST_F(PgLedgerTest, FailuresReadAsBeforeOnACoroutine) {
  PgLedger ledger(uri(), 2);
  ASSERT_TRUE(ledger.makeTable().ok());
  Session(uri()).column(
      "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES ('null', 'k', NULL)");
  PgLedger refused("postgresql://flagvault@127.0.0.1:1/flagvault", 1);
  spawn([&](LoopWaits& waits) {
    ASSERT_TRUE(ledger.insertFlag(waits, "flag", "key", "enc").ok());
    const Status twice = ledger.insertFlag(waits, "flag", "other key", "enc");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().text, "UNIQUE constraint failed: flags.flag_checksum");
    EXPECT_EQ(flagEncs(ledger, waits, "k"),
              std::vector<std::string>{"error: " + std::string(kNullFlagEncError)});
    const Status nowhere = refused.insertFlag(waits, "flag", "key", "enc");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().text, "Connection refused");
  });
  run();
}

}  // namespace
}  // namespace flagvault::vault
