#pragma once
// What the ledger tests share: a throwaway PostgreSQL server, sessions of the test's own beside
// a ledger's pool (SQLite and PostgreSQL), and reading a select whole.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/ledger/ledger.hpp"

namespace flagvault::vault::fixtures {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

// Every row of a select of `key`, in order: a row's `flag_enc`, or "error: " and the client's
// text of a row that cannot be read; "err: " and the client's text of a failed fetch last.
// A select that cannot start gives "select: " and its text alone.
inline Rows readAll(Ledger& ledger, Waits& waits, std::string_view key) {
  LedgerResult<Cursor> cursor = ledger.selectFlags(waits, key);
  if (!cursor) return {"select: " + clientText(cursor.error())};
  Rows rows;
  while (cursor.value().next()) {
    LedgerResult<std::string> value = cursor.value().flagEnc();
    rows.push_back(value ? value.value() : "error: " + clientText(value.error()));
  }
  if (cursor.value().err()) rows.push_back("err: " + clientText(*cursor.value().err()));
  return rows;
}

// What `command` prints, its last newline dropped; empty if it fails.
inline std::string output(const std::string& command) {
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
  // `settings`: more server settings, as "-c name=value ..." for postgres; `environment`: the
  // server's variables beside the test's, as "NAME=value ...".
  static std::unique_ptr<ThrowawayServer> start(const std::string& settings = "",
                                                const std::string& environment = "") {
    const std::string bin = output("pg_config --bindir 2>/dev/null");
    if (bin.empty() || !fs::exists(fs::path(bin) / "initdb")) return nullptr;
    auto server = std::unique_ptr<ThrowawayServer>(new ThrowawayServer(bin));
    server->environment_ = environment;
    server->begin(settings);
    return server;
  }
  ~ThrowawayServer() {
    run("pg_ctl -D " + data() + " -m immediate -w stop >/dev/null 2>&1");
    fs::remove_all(root_);
  }

  // The Unix socket's folder and port, for URIs of other shapes.
  const std::string& socketDir() const { return root_; }
  int port() const { return port_; }

  std::string uri() const {
    return "postgresql:///postgres?host=" + root_ + "&port=" + std::to_string(port_) +
           "&user=postgres";
  }
  bool running() const { return running_; }

  // Stops the server in order (fast shutdown): every session is ended.
  void stop() {
    run("pg_ctl -D " + data() + " -m fast -w stop >/dev/null");
    running_ = false;
  }
  // Starts the stopped server again on the same socket and port; `standby`: as a standby with
  // no primary to follow, so it stays in recovery and takes only reads.
  void resume(bool standby = false) {
    if (standby) std::ofstream(data() + "/standby.signal").flush();  // only its being there counts
    launch();
  }

 private:
  explicit ThrowawayServer(std::string bin) : bin_(std::move(bin)) {}

  std::string data() const { return root_ + "/data"; }
  int run(const std::string& command) const {
    const std::string user = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    const std::string variables = environment_.empty() ? "" : "env " + environment_ + " ";
    return std::system((user + variables + bin_ + "/" + command).c_str());
  }
  void begin(const std::string& settings) {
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
    settings_ = settings;
    if (run("initdb -D " + data() + " -U postgres -A trust -E UTF8 --locale=C >/dev/null") == 0) {
      launch();
    }
  }
  void launch() {
    running_ =
        run("pg_ctl -D " + data() + " -l " + root_ + "/log -w -t 60 -o \"-c listen_addresses='' "
            "-p " + std::to_string(port_) + " -k " + root_ + " -c fsync=off " + settings_ +
            "\" start >/dev/null") == 0;
  }

  const std::string bin_;
  std::string root_;
  std::string settings_;
  std::string environment_;
  int port_ = 0;
  bool running_ = false;
};

// A session of the test's own, outside the ledger's pool, to look at or lock the table.
class PgSessionForTest {
 public:
  explicit PgSessionForTest(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~PgSessionForTest() { PQfinish(conn_); }
  PgSessionForTest(const PgSessionForTest&) = delete;
  PgSessionForTest& operator=(const PgSessionForTest&) = delete;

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

// A connection of the test's own, outside the pool, to look at or lock the file.
class SqliteSessionForTest {
 public:
  explicit SqliteSessionForTest(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~SqliteSessionForTest() { sqlite3_close_v2(conn_); }
  SqliteSessionForTest(const SqliteSessionForTest&) = delete;
  SqliteSessionForTest& operator=(const SqliteSessionForTest&) = delete;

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

// The server the process's PostgreSQL cases share, started by the first that asks and
// stopped when the process ends; null when the server's programs are not installed.
inline ThrowawayServer* sharedServer() {
  static const std::unique_ptr<ThrowawayServer> server = ThrowawayServer::start();
  return server.get();
}

}  // namespace flagvault::vault::fixtures
