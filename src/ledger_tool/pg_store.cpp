// A PostgreSQL ledger, through libpq's blocking calls. A write transaction locks the table
// against other writers (SHARE ROW EXCLUSIVE: the service's inserts wait, its selects do not),
// as the file's BEGIN IMMEDIATE does. VACUUM FULL rewrites the table without the versions of
// rewritten rows; what the server wrote before (its WAL, archives, backups) it cannot reach.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger_tool/store.hpp"
#include "vault/ledger/pg_ledger.hpp"
#include "vault/seal/sealed_ledger.hpp"

namespace flagvault::tool {
namespace {

struct Finish {
  // libpq hands back a connection object even when connecting failed, and that one needs PQfinish
  // too.
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, Clear>;

const std::string kName = "the PostgreSQL ledger";

// libpq's first line: a server's message, or one about the host; never the URI.
std::string firstLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  // Without a newline find() gives npos and substr keeps the whole text; "a\nb" becomes "a".
  text = text.substr(0, text.find('\n'));
  return text.empty() ? "unknown failure" : text;
}

class PgStore final : public Store {
 public:
  explicit PgStore(const std::string& uri) {
    if (std::optional<std::string> problem = vault::pgUriProblem(uri)) {
      throw Failure{"the ledger URI: " + *problem};
    }
    // conn_ owns the connection before its status is read, so the throw below still releases it.
    conn_.reset(PQconnectdb(uri.c_str()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw Failure{kName + ": connect: " + firstLine(PQerrorMessage(conn_.get()))};
    }
    // to_regclass gives NULL for a missing table where a plain SELECT would fail, so the answer is
    // "t" or "f" in text form.
    Result table = query("SELECT to_regclass('flags') IS NOT NULL", {});
    if (cell(table.get(), 0, 0) != "t") {
      throw Failure{kName + ": the database has no table flags: not a flagvault ledger"};
    }
  }

  const std::string& name() const override { return kName; }

  void begin(bool write) override {
    // Both write statements go in one string, and the server stops at the first that fails. The
    // read transaction keeps one snapshot, so mark(), rows() and countUnder() agree with each
    // other inside it.
    exec(write ? "BEGIN; LOCK TABLE flags IN SHARE ROW EXCLUSIVE MODE"
               : "BEGIN ISOLATION LEVEL REPEATABLE READ");
  }

  void commit() override { exec("COMMIT"); }

  std::string mark() override {
    Result result = query("SELECT flag_enc FROM flags WHERE flag_checksum = $1",
                          {std::string(vault::kSealMark)});
    return PQntuples(result.get()) > 0 ? cell(result.get(), 0, 0) : std::string();
  }

  std::vector<StoredRow> rows(std::optional<std::uint32_t> notUnder,
                              std::size_t limit) override {
    std::string sql =
        "SELECT seq, flag_checksum, key_checksum, flag_enc FROM flags WHERE flag_checksum <> $1";
    std::vector<std::string> params{std::string(vault::kSealMark)};
    // For key 7 the pattern is "fv1:7:%"; the second colon keeps key 70 from matching it. A NULL
    // flag_enc matches neither LIKE, so such rows are left out here. The pattern must be pushed
    // after the mark, since it is $2.
    if (notUnder) {
      sql += " AND flag_enc LIKE 'fv1:%' AND flag_enc NOT LIKE $2";
      params.push_back("fv1:" + std::to_string(*notUnder) + ":%");
    }
    sql += " ORDER BY seq";
    if (limit != 0) sql += " LIMIT " + std::to_string(limit);
    Result result = query(sql, params);
    std::vector<StoredRow> out;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      // PQgetvalue gives an empty string for NULL, so the last field is what tells a NULL flag_enc
      // from an empty one.
      out.push_back({std::stoll(cell(result.get(), row, 0)), cell(result.get(), row, 1),
                     cell(result.get(), row, 2), cell(result.get(), row, 3),
                     PQgetisnull(result.get(), row, 3) != 0});
    }
    return out;
  }

  std::int64_t countUnder(std::uint32_t id) override {
    Result result = query("SELECT count(*) FROM flags WHERE flag_enc LIKE $1",
                          {"fv1:" + std::to_string(id) + ":%"});
    // count(*) without GROUP BY returns exactly one row, so cell 0, 0 exists even when nothing
    // matches.
    return std::stoll(cell(result.get(), 0, 0));
  }

  void update(const StoredRow& row) override {
    query("UPDATE flags SET flag_checksum = $1, key_checksum = $2, flag_enc = $3 "
          "WHERE seq = $4",
          {row.flagChecksum, row.keyChecksum, row.flagEnc, std::to_string(row.id)});
  }

  void putMark(std::string_view value) override {
    // $1 fills both checksum columns; flag_checksum is the one by which mark() finds this row and
    // rows() skips it.
    query("INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES ($1, $1, $2)",
          {std::string(vault::kSealMark), std::string(value)});
  }

  void dropMark() override {
    query("DELETE FROM flags WHERE flag_checksum = $1", {std::string(vault::kSealMark)});
  }

  // PostgreSQL refuses VACUUM inside a transaction block, so this must stay a statement of its
  // own. It locks out readers as well while it runs.
  void compact() override { exec("VACUUM FULL flags"); }

 private:
  // PQexec accepts several statements in one string, which begin() needs; PQexecParams takes only
  // one.
  void exec(const char* sql) {
    Result result(PQexec(conn_.get(), sql));
    check(result.get(), sql);
  }

  Result query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    // The pointers borrow from params, which outlives the blocking call. Values travel as text
    // ending at the first NUL byte, and the server infers their types.
    for (const std::string& p : params) values.push_back(p.c_str());
    Result result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0));
    // A failure names only the statement's first word, such as "UPDATE".
    check(result.get(), sql.substr(0, sql.find(' ')).c_str());
    return result;
  }

  void check(PGresult* result, const char* what) {
    // A null result, as when libpq runs out of memory, reads as PGRES_FATAL_ERROR and has no
    // primary field, so the connection's own message is used.
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      throw Failure{kName + ": " + what + ": " +
                    (primary != nullptr ? std::string(primary)
                                        : firstLine(PQerrorMessage(conn_.get())))};
    }
  }

  static std::string cell(const PGresult* result, int row, int column) {
    // Copies the bytes out, because the value's memory belongs to the result and goes with it.
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
  }

  // Closing the connection makes the server roll back a transaction left open, as when a Failure
  // ends the work before commit().
  std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace

std::unique_ptr<Store> openPgStore(const std::string& uri) {
  return std::make_unique<PgStore>(uri);
}

}  // namespace flagvault::tool
