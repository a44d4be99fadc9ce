// Floor for POST /MakeFlag: single-row INSERT transactions into the flag table from one SQLite
// connection, as fast as the file takes them. The connection is opened and set up exactly as
// the service's ledger opens its own (same flags, busy time-out, locking mode, synchronous
// level, default rollback journal, the same 113-byte creation statement), and every insert is
// prepared, bound as TEXT, stepped and finalised, as the service does per request. No HTTP, no
// key derivation, no checksums: only what the ledger file itself costs.
//
// Usage: [FLAGVAULT_LEDGER_SYNC=normal] insert_floor <database file> <seconds> [<warm-up seconds>]
// The syncs follow FLAGVAULT_LEDGER_SYNC as the service's do: unless it says normal,
// `synchronous = FULL` and the file's directory synced after each insert (one connection, so
// nothing overlaps that sync); with normal, `synchronous = NORMAL` and nothing more.
// Inserts during the warm-up are made but not counted. Prints one line of "name value" pairs:
//   inserts N seconds S per_second R median_us M p99_us P max_us X
// Exit status 1 (with SQLite's message on standard error) when any statement fails.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The service's table statement, byte for byte (its length is part of what it fixes).
constexpr char kCreateTableSql[] =
    "\n\tCREATE TABLE IF NOT EXISTS flags ("
    "\n\t\tflag_checksum TEXT PRIMARY KEY,"
    "\n\t\tkey_checksum TEXT,"
    "\n\t\tflag_enc TEXT"
    "\n\t);"
    "\n\t";
static_assert(sizeof kCreateTableSql - 1 == 113);

constexpr char kInsertSql[] =
    "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)";
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
constexpr const char* kSettings[] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA locking_mode = NORMAL;",
    nullptr,  // the synchronous level, below
};

// One client's key checksum, as in the load test where every request carries the same
// credentials; and a cipher text of the length a 24-character flag text gets.
constexpr char kKeyChecksum[] = "5266b8a2f9d64b075331dbb0f94cfc0157701dd7";
constexpr char kCipherText[] = "DXpVQQIdF1wNFFRXBEQcAgcCQ0ZGRldc";

// SplitMix64: flag checksums must land at scattered places in the primary-key index, as
// SHA-1 checksums do; a counter would only ever append to its right edge.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// 40 hexadecimal digits, distinct for distinct `n`: the counter itself in the last 16.
std::string flagChecksum(std::uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%08" PRIx64 "%016" PRIx64, mix(n),
                mix(n ^ 0x5555555555555555ULL) >> 32, n);
  return std::string(text, 40);
}

bool fail(sqlite3* conn, const char* what) {
  std::fprintf(stderr, "insert_floor: %s: %s\n", what, sqlite3_errmsg(conn));
  return false;
}

bool execAll(sqlite3* conn, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "insert_floor: %s: %s\n", sql, message != nullptr ? message : "?");
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool bindText(sqlite3* conn, sqlite3_stmt* stmt, int index, const std::string& text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail(conn, "bind");
  }
  return true;
}

// Syncs `directory`: the journal's removal, which is the commit, then survives a power loss.
bool syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) std::perror("insert_floor: sync of the directory");
  return ok;
}

bool insertOne(sqlite3* conn, const std::string& flagSum, const std::string& keySum,
               const std::string& cipher) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, kInsertSql, -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(conn, "prepare");
  }
  bool ok = bindText(conn, stmt, 1, flagSum) && bindText(conn, stmt, 2, keySum) &&
            bindText(conn, stmt, 3, cipher);
  if (ok && sqlite3_step(stmt) != SQLITE_DONE) ok = fail(conn, "step");
  sqlite3_finalize(stmt);
  return ok;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: insert_floor <database file> <seconds> [<warm-up seconds>]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const double warmUp = argc == 4 ? std::atof(argv[3]) : 0.0;
  if (seconds <= 0 || warmUp < 0) {
    std::fprintf(stderr, "insert_floor: seconds must be positive\n");
    return 2;
  }

  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(argv[1], &conn, kOpenFlags, nullptr) != SQLITE_OK) {
    fail(conn, "open");
    sqlite3_close_v2(conn);
    return 1;
  }
  const char* sync = std::getenv("FLAGVAULT_LEDGER_SYNC");
  const bool normal = sync != nullptr && std::string(sync) == "normal";
  for (const char* sql : kSettings) {
    if (sql == nullptr) sql = normal ? "PRAGMA synchronous = NORMAL;" : "PRAGMA synchronous = FULL;";
    if (!execAll(conn, sql)) return 1;
  }
  if (!execAll(conn, kCreateTableSql)) return 1;
  const std::string file = argv[1];
  const std::size_t slash = file.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));

  const std::string keySum = kKeyChecksum;
  const std::string cipher = kCipherText;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  // The process id in the high bits keeps the checksums of concurrent runs on one file apart.
  std::uint64_t n = static_cast<std::uint64_t>(getpid()) << 40;

  const Clock::time_point start = Clock::now();
  const Clock::time_point measureFrom =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmUp));
  const Clock::time_point end =
      measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now = start;
  while (now < end) {
    const std::string flagSum = flagChecksum(n++);
    const Clock::time_point before = Clock::now();
    if (!insertOne(conn, flagSum, keySum, cipher)) return 1;
    if (!normal && !syncDirectory(directory)) return 1;
    now = Clock::now();
    if (before >= measureFrom) {
      latencies.push_back(std::chrono::duration<double, std::micro>(now - before).count());
    }
  }
  const double elapsed =
      std::chrono::duration<double>(now - std::max(measureFrom, start)).count();
  sqlite3_close_v2(conn);

  std::sort(latencies.begin(), latencies.end());
  const double count = static_cast<double>(latencies.size());
  std::printf("inserts %zu seconds %.3f per_second %.1f median_us %.1f p99_us %.1f max_us %.1f\n",
              latencies.size(), elapsed, elapsed > 0 ? count / elapsed : 0.0,
              percentile(latencies, 0.50), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
  return 0;
}
