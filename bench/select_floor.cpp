// Floor for GET /GetFlags: the service's select for one key checksum, timed directly on the
// SQLite file. The connection is opened and set up as the service's ledger opens its own and
// kept open between selects, as its pool keeps one; every select is prepared, bound as TEXT,
// stepped to its end with each `flag_enc` copied out, and finalised, as the service does per
// request. No HTTP, no key derivation, no deciphering, no JSON.
//
// Usage: select_floor <database file> <key checksum> <seconds> [<warm-up seconds>]
// Prints one line of "name value" pairs:
//   selects N rows R seconds S median_us M p99_us P min_us L max_us X
// where R is the number of rows one select yields. Exit status 1 (with SQLite's message on
// standard error) when a statement fails or two selects yield different row counts.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSelectSql[] = "SELECT flag_enc FROM flags WHERE key_checksum = ?";
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
constexpr const char* kSettings[] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

bool fail(sqlite3* conn, const char* what) {
  std::fprintf(stderr, "select_floor: %s: %s\n", what, sqlite3_errmsg(conn));
  return false;
}

// Runs the select once; `rows` receives the number of rows, `sink` the cipher texts.
bool selectOnce(sqlite3* conn, const std::string& keySum, std::vector<std::string>& sink,
                long& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, kSelectSql, -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(conn, "prepare");
  }
  if (sqlite3_bind_text64(stmt, 1, keySum.data(), keySum.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(conn, "bind");
  }
  sink.clear();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    const int size = sqlite3_column_bytes(stmt, 0);
    sink.emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  const bool ok = rc == SQLITE_DONE || fail(conn, "step");
  sqlite3_finalize(stmt);
  rows = static_cast<long>(sink.size());
  return ok;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr,
                 "usage: select_floor <database file> <key checksum> <seconds> "
                 "[<warm-up seconds>]\n");
    return 2;
  }
  const std::string keySum = argv[2];
  const double seconds = std::atof(argv[3]);
  const double warmUp = argc == 5 ? std::atof(argv[4]) : 0.0;
  if (seconds <= 0 || warmUp < 0) {
    std::fprintf(stderr, "select_floor: seconds must be positive\n");
    return 2;
  }

  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(argv[1], &conn, kOpenFlags, nullptr) != SQLITE_OK) {
    fail(conn, "open");
    sqlite3_close_v2(conn);
    return 1;
  }
  for (const char* sql : kSettings) {
    if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(conn, sql);
      return 1;
    }
  }

  std::vector<std::string> sink;
  std::vector<double> latencies;
  long rows = -1;
  long firstRows = -1;
  const auto toDuration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point measureFrom = start + toDuration(warmUp);
  const Clock::time_point end = measureFrom + toDuration(seconds);
  // At least one measured select, however slow one is.
  for (Clock::time_point now = start; now < end || latencies.empty();) {
    const Clock::time_point before = Clock::now();
    if (!selectOnce(conn, keySum, sink, rows)) return 1;
    now = Clock::now();
    if (firstRows < 0) firstRows = rows;
    if (rows != firstRows) {
      std::fprintf(stderr, "select_floor: %ld rows, then %ld\n", firstRows, rows);
      return 1;
    }
    if (before >= measureFrom) {
      latencies.push_back(std::chrono::duration<double, std::micro>(now - before).count());
    }
  }
  sqlite3_close_v2(conn);

  std::sort(latencies.begin(), latencies.end());
  double total = 0;
  for (double l : latencies) total += l;
  std::printf("selects %zu rows %ld seconds %.3f median_us %.1f p99_us %.1f min_us %.1f "
              "max_us %.1f\n",
              latencies.size(), rows, total / 1e6, percentile(latencies, 0.50),
              percentile(latencies, 0.99), latencies.front(), latencies.back());
  return 0;
}
