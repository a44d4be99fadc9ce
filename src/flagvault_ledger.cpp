// flagvault-ledger: the sealed ledger's keyring and rows, by hand. It shares the service's row
// format (vault/seal), so a row it writes is one the service opens, and the other way round.
//
//   flagvault-ledger new-keyring KEYRING        a new keyring (mode 0600; never overwrites)
//   flagvault-ledger add-key KEYRING            a new key, not yet active
//   flagvault-ledger activate KEYRING KEY       key KEY seals new rows from the next start
//   flagvault-ledger retire KEYRING KEY [LEDGER]  drops KEY; refused while a row names it
//   flagvault-ledger seal KEYRING [LEDGER]      an unsealed ledger sealed (service stopped)
//   flagvault-ledger reseal KEYRING [LEDGER]    every row under the active key, in small
//                                               batches, while the service serves; resumable
//   flagvault-ledger check KEYRING [LEDGER]     every row opens; rows per key
//   flagvault-ledger unseal KEYRING [LEDGER]    back to the unsealed format (service stopped)
//
// LEDGER is the ledger file, ./specimen_ledger.db unless given. Every change is one SQLite
// transaction or several, each synced as the service syncs its own (FULL, then the directory),
// and the keyring file is written under another name, synced, renamed and its directory
// synced: a power loss at any point leaves a ledger that opens with every row, and the old
// keyring or the new. Exit status 0 on success, 1 on failure, 2 for a wrong command line.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/result.hpp"
#include "vault/seal/keyring.hpp"
#include "vault/seal/sealed_ledger.hpp"
#include "vault/seal/sealed_row.hpp"

namespace fv = flagvault;
using fv::vault::Keyring;

namespace {

constexpr std::string_view kUsage =
    "usage: flagvault-ledger new-keyring KEYRING\n"
    "       flagvault-ledger add-key KEYRING\n"
    "       flagvault-ledger activate KEYRING KEY\n"
    "       flagvault-ledger retire KEYRING KEY [LEDGER]\n"
    "       flagvault-ledger seal|reseal|check|unseal KEYRING [LEDGER]\n"
    "LEDGER: the ledger file, ./specimen_ledger.db unless given\n";
constexpr const char* kDefaultLedger = "./specimen_ledger.db";
// Rows resealed per transaction: each holds the service's inserts back only briefly.
constexpr int kResealBatch = 200;

struct Failure {
  std::string text;
};

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& path) {
  const int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    throw Failure{directoryOf(path) + ": sync: " + fv::systemMessage(failure)};
  }
  ::close(fd);
}

// Writes `ring` to `path` whole or not at all: under another name, synced, then put in place
// (with `create`, only where no file is) and the directory synced.
void writeKeyring(const std::string& path, const Keyring& ring, bool create) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());  // left by a run that was cut off
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{temporary + ": " + fv::systemMessage(errno)};
  std::string text = ring.text();
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size() && failure == 0) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno != EINTR) failure = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  std::fill(text.begin(), text.end(), '\0');
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure == 0) {
    if (create) {
      if (::link(temporary.c_str(), path.c_str()) != 0) failure = errno;
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
      failure = errno;
    }
  }
  ::unlink(temporary.c_str());
  if (failure == EEXIST) throw Failure{path + ": exists already: not overwritten"};
  if (failure != 0) throw Failure{path + ": " + fv::systemMessage(failure)};
  syncDirectory(path);
}

Keyring readKeyring(const std::string& path) {
  auto ring = fv::vault::readKeyringFile(path);
  if (!ring) throw Failure{ring.error().text};
  return std::move(ring).value();
}

std::uint32_t keyNumber(std::string_view text) {
  const std::optional<std::uint32_t> id = fv::vault::parseKeyId(text);
  if (!id) throw Failure{"\"" + std::string(text) + "\" is not a key number from 1 to 999999"};
  return *id;
}

// ---- the ledger file ----

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

class Ledger {
 public:
  explicit Ledger(std::string path) : path_(std::move(path)) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) fail("open");
    exec("PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;");
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  Statement prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare");
    return Statement(stmt);
  }

  void bind(sqlite3_stmt* stmt, int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt, index, text.data() != nullptr ? text.data() : "", text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      fail("bind");
    }
  }

  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("step");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  // Ends a write transaction durably: the journal's removal is the commit.
  void commit() {
    exec("COMMIT");
    syncDirectory(path_);
  }

  // Rewrites the file without its free pages, where older row images may linger.
  void vacuum() {
    exec("VACUUM");
    syncDirectory(path_);
  }

  std::string mark() {
    Statement stmt = prepare("SELECT flag_enc FROM flags WHERE flag_checksum = 'flagvault-seal'");
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? column(stmt.get(), 0) : std::string();
  }

  [[noreturn]] void fail(std::string_view what) {
    throw Failure{path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_.get())};
  }

  static std::string column(sqlite3_stmt* stmt, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<std::size_t>(
                                                   sqlite3_column_bytes(stmt, index)));
  }

 private:
  std::string path_;
  std::unique_ptr<sqlite3, CloseDb> db_;
};

struct Row {
  std::int64_t rowid = 0;
  std::string flagChecksum, keyChecksum, flagEnc;
  bool nullEnc = false;
};

// Rows of `select` (rowid, flag_checksum, key_checksum, flag_enc), the mark left out.
std::vector<Row> rows(Ledger& ledger, const char* select) {
  Statement stmt = ledger.prepare(select);
  std::vector<Row> out;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Row row{sqlite3_column_int64(stmt.get(), 0), Ledger::column(stmt.get(), 1),
            Ledger::column(stmt.get(), 2), Ledger::column(stmt.get(), 3),
            sqlite3_column_type(stmt.get(), 3) == SQLITE_NULL};
    if (row.flagChecksum != fv::vault::kSealMark) out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ledger.fail("select");
  return out;
}

void requireMark(Ledger& ledger, const Keyring& ring) {
  const std::string mark = ledger.mark();
  if (mark.empty()) throw Failure{"the ledger is not sealed"};
  if (mark != fv::vault::sealMarkValue(ring)) {
    throw Failure{"the keyring does not open this ledger: it was sealed under another index key"};
  }
}

fv::vault::RowContent open(const Keyring& ring, const Row& row) {
  auto opened = fv::vault::openRow(ring, row.keyChecksum, row.flagChecksum, row.flagEnc);
  if (!opened) {
    const auto& e = opened.error();
    throw Failure{"row " + std::to_string(row.rowid) + " does not open: " +
                  (e.failure == fv::vault::OpenFailure::kNotSealed ? std::string("not sealed")
                   : e.failure == fv::vault::OpenFailure::kKeyMissing
                       ? "it names key " + std::to_string(e.keyId) + ", which the keyring lacks"
                       : std::string("changed, or moved to another owner or flag"))};
  }
  return std::move(opened).value();
}

std::string seal(const Keyring& ring, const fv::vault::RowContent& content, std::string* flagTag,
                 std::string* ownerTag) {
  *flagTag = fv::vault::lookupTag(ring, fv::vault::TagKind::kFlag, content.flagChecksum);
  *ownerTag = fv::vault::lookupTag(ring, fv::vault::TagKind::kKey, content.keyChecksum);
  std::optional<std::string> sealed = fv::vault::sealRow(ring, *ownerTag, *flagTag, content);
  if (!sealed) throw Failure{"no random bytes to seal a row"};
  return *sealed;
}

constexpr const char* kAllRows =
    "SELECT rowid, flag_checksum, key_checksum, flag_enc FROM flags ORDER BY rowid";

int sealLedger(const Keyring& ring, const std::string& path) {
  Ledger ledger(path);
  ledger.exec("BEGIN IMMEDIATE");
  if (!ledger.mark().empty()) throw Failure{"the ledger is sealed already"};
  Statement update = ledger.prepare(
      "UPDATE flags SET flag_checksum = ?, key_checksum = ?, flag_enc = ? WHERE rowid = ?");
  std::size_t count = 0;
  for (const Row& row : rows(ledger, kAllRows)) {
    if (row.nullEnc || !fv::vault::sealableChecksum(row.flagChecksum) ||
        !fv::vault::sealableChecksum(row.keyChecksum)) {
      throw Failure{"row " + std::to_string(row.rowid) +
                    " is not one the service writes (no cipher text, or a checksum that is not "
                    "40 lowercase hexadecimal digits): nothing was sealed"};
    }
    std::string flagTag, ownerTag;
    const std::string sealed = seal(ring, {row.flagChecksum, row.keyChecksum, row.flagEnc},
                                    &flagTag, &ownerTag);
    ledger.bind(update.get(), 1, flagTag);
    ledger.bind(update.get(), 2, ownerTag);
    ledger.bind(update.get(), 3, sealed);
    sqlite3_bind_int64(update.get(), 4, row.rowid);
    ledger.run(update.get());
    ++count;
  }
  Statement mark = ledger.prepare("INSERT INTO flags VALUES ('flagvault-seal', 'flagvault-seal', ?)");
  ledger.bind(mark.get(), 1, fv::vault::sealMarkValue(ring));
  ledger.run(mark.get());
  ledger.commit();
  ledger.vacuum();
  std::printf("flagvault-ledger: %s: %zu rows sealed with key %u\n", path.c_str(), count,
              ring.active().id);
  return 0;
}

int unsealLedger(const Keyring& ring, const std::string& path) {
  Ledger ledger(path);
  ledger.exec("BEGIN IMMEDIATE");
  requireMark(ledger, ring);
  Statement update = ledger.prepare(
      "UPDATE flags SET flag_checksum = ?, key_checksum = ?, flag_enc = ? WHERE rowid = ?");
  std::size_t count = 0;
  for (const Row& row : rows(ledger, kAllRows)) {
    const fv::vault::RowContent content = open(ring, row);
    ledger.bind(update.get(), 1, content.flagChecksum);
    ledger.bind(update.get(), 2, content.keyChecksum);
    ledger.bind(update.get(), 3, content.cipherText);
    sqlite3_bind_int64(update.get(), 4, row.rowid);
    ledger.run(update.get());
    ++count;
  }
  ledger.exec("DELETE FROM flags WHERE flag_checksum = 'flagvault-seal'");
  ledger.commit();
  ledger.vacuum();
  std::printf("flagvault-ledger: %s: %zu rows unsealed\n", path.c_str(), count);
  return 0;
}

int resealLedger(const Keyring& ring, const std::string& path) {
  Ledger ledger(path);
  requireMark(ledger, ring);
  const std::string active = "fv1:" + std::to_string(ring.active().id) + ":%";
  Statement update = ledger.prepare("UPDATE flags SET flag_enc = ? WHERE rowid = ?");
  std::size_t count = 0;
  for (;;) {
    // A batch a transaction: the service's inserts wait only for one batch at a time, and a
    // run cut off goes on where it stopped.
    ledger.exec("BEGIN IMMEDIATE");
    Statement select = ledger.prepare(
        "SELECT rowid, flag_checksum, key_checksum, flag_enc FROM flags WHERE flag_enc LIKE "
        "'fv1:%' AND flag_enc NOT LIKE ? ORDER BY rowid LIMIT ?");
    ledger.bind(select.get(), 1, active);
    sqlite3_bind_int(select.get(), 2, kResealBatch);
    std::vector<Row> batch;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      batch.push_back({sqlite3_column_int64(select.get(), 0), Ledger::column(select.get(), 1),
                       Ledger::column(select.get(), 2), Ledger::column(select.get(), 3)});
    }
    if (rc != SQLITE_DONE) ledger.fail("select");
    select.reset();
    for (const Row& row : batch) {
      const fv::vault::RowContent content = open(ring, row);
      std::optional<std::string> sealed =
          fv::vault::sealRow(ring, row.keyChecksum, row.flagChecksum, content);
      if (!sealed) throw Failure{"no random bytes to seal a row"};
      ledger.bind(update.get(), 1, *sealed);
      sqlite3_bind_int64(update.get(), 2, row.rowid);
      ledger.run(update.get());
    }
    ledger.commit();
    count += batch.size();
    if (batch.size() < static_cast<std::size_t>(kResealBatch)) break;
  }
  std::printf("flagvault-ledger: %s: %zu rows resealed with key %u\n", path.c_str(), count,
              ring.active().id);
  return 0;
}

int checkLedger(const Keyring& ring, const std::string& path) {
  Ledger ledger(path);
  ledger.exec("BEGIN");  // one consistent view of every row
  requireMark(ledger, ring);
  std::map<std::uint32_t, std::size_t> perKey;
  std::size_t broken = 0;
  for (const Row& row : rows(ledger, kAllRows)) {
    try {
      open(ring, row);
      ++perKey[*fv::vault::sealedKeyId(row.flagEnc)];
    } catch (const Failure& failure) {
      if (broken++ < 10) std::fprintf(stderr, "flagvault-ledger: %s\n", failure.text.c_str());
    }
  }
  ledger.exec("COMMIT");
  for (const auto& [id, count] : perKey) std::printf("key %u: %zu rows\n", id, count);
  if (broken != 0) {
    std::fprintf(stderr, "flagvault-ledger: %s: %zu rows do not open\n", path.c_str(), broken);
    return 1;
  }
  std::printf("flagvault-ledger: %s: every row opens\n", path.c_str());
  return 0;
}

int retireKey(const std::string& keyringPath, std::uint32_t id, const std::string& path) {
  Keyring ring = readKeyring(keyringPath);
  {
    Ledger ledger(path);
    requireMark(ledger, ring);
    Statement count = ledger.prepare("SELECT count(*) FROM flags WHERE flag_enc LIKE ?");
    ledger.bind(count.get(), 1, "fv1:" + std::to_string(id) + ":%");
    if (sqlite3_step(count.get()) != SQLITE_ROW) ledger.fail("count");
    if (const std::int64_t left = sqlite3_column_int64(count.get(), 0); left != 0) {
      throw Failure{"key " + std::to_string(id) + " still seals " + std::to_string(left) +
                    " rows: reseal them first"};
    }
  }
  if (fv::Status retired = ring.retire(id); !retired) throw Failure{retired.error().text};
  writeKeyring(keyringPath, ring, false);
  std::printf("flagvault-ledger: %s: key %u retired\n", keyringPath.c_str(), id);
  return 0;
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::string& keyring = args[1];
  if (command == "new-keyring" && args.size() == 2) {
    fv::Result<Keyring> ring = Keyring::generate();
    if (!ring) throw Failure{ring.error().text};
    writeKeyring(keyring, ring.value(), true);
    std::printf("flagvault-ledger: %s: new keyring, key 1 active\n", keyring.c_str());
    return 0;
  }
  if (command == "add-key" && args.size() == 2) {
    Keyring ring = readKeyring(keyring);
    fv::Result<std::uint32_t> added = ring.addKey();
    if (!added) throw Failure{added.error().text};
    writeKeyring(keyring, ring, false);
    std::printf("flagvault-ledger: %s: key %u added, not active\n", keyring.c_str(), added.value());
    return 0;
  }
  if (command == "activate" && args.size() == 3) {
    Keyring ring = readKeyring(keyring);
    const std::uint32_t id = keyNumber(args[2]);
    if (fv::Status done = ring.activate(id); !done) throw Failure{done.error().text};
    writeKeyring(keyring, ring, false);
    std::printf("flagvault-ledger: %s: key %u active\n", keyring.c_str(), id);
    return 0;
  }
  if (command == "retire" && (args.size() == 3 || args.size() == 4)) {
    return retireKey(keyring, keyNumber(args[2]), args.size() == 4 ? args[3] : kDefaultLedger);
  }
  if (args.size() > 3) return -1;
  const std::string ledger = args.size() == 3 ? args[2] : kDefaultLedger;
  if (command == "seal") return sealLedger(readKeyring(keyring), ledger);
  if (command == "unseal") return unsealLedger(readKeyring(keyring), ledger);
  if (command == "reseal") return resealLedger(readKeyring(keyring), ledger);
  if (command == "check") return checkLedger(readKeyring(keyring), ledger);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  try {
    const int status = run(args);
    if (status < 0) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    return status;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "flagvault-ledger: %s\n", failure.text.c_str());
    return 1;
  }
}
