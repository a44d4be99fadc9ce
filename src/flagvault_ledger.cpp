// flagvault-ledger: the sealed ledger's keyring and rows, by hand. It shares the service's row
// format (vault/seal), so a row it writes is one the service opens, and the other way round.
//
//   flagvault-ledger new-keyring KEYRING        a new keyring (mode 0600; never overwrites);
//                                               "-": on standard output
//   flagvault-ledger add-key KEYRING            a new key, not yet active
//   flagvault-ledger activate KEYRING KEY       key KEY seals new rows from the next start
//   flagvault-ledger retire KEYRING KEY [LEDGER]  drops KEY; refused while a row names it
//   flagvault-ledger seal KEYRING [LEDGER]      an unsealed ledger sealed (service stopped)
//   flagvault-ledger reseal KEYRING [LEDGER]    every row under the active key, in small
//                                               batches, while the service serves; resumable
//   flagvault-ledger check KEYRING [LEDGER]     every row opens; rows per key
//   flagvault-ledger unseal KEYRING [LEDGER]    back to the unsealed format (service stopped)
//
// LEDGER is the ledger file or a postgresql:// URI; unless given, $FLAGVAULT_LEDGER, else
// ./specimen_ledger.db. Every change is one transaction or several (ledger_tool/store.hpp), and
// the keyring file is written under another name, synced, renamed and its directory synced: a
// power loss at any point leaves a ledger that opens with every row, and the old keyring or
// the new. Exit status 0 on success, 1 on failure, 2 for a wrong command line.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/result.hpp"
#include "ledger_tool/store.hpp"
#include "vault/seal/keyring.hpp"
#include "vault/seal/sealed_ledger.hpp"
#include "vault/seal/sealed_row.hpp"

namespace fv = flagvault;
using fv::tool::Failure;
using fv::tool::Store;
using fv::tool::StoredRow;
using fv::vault::Keyring;

namespace {

constexpr std::string_view kUsage =
    "usage: flagvault-ledger new-keyring KEYRING\n"
    "       flagvault-ledger add-key KEYRING\n"
    "       flagvault-ledger activate KEYRING KEY\n"
    "       flagvault-ledger retire KEYRING KEY [LEDGER]\n"
    "       flagvault-ledger seal|reseal|check|unseal KEYRING [LEDGER]\n"
    "LEDGER: the ledger file or a postgresql:// URI; $FLAGVAULT_LEDGER unless given, else\n"
    "./specimen_ledger.db\n";
constexpr const char* kDefaultLedger = "./specimen_ledger.db";
// Rows resealed per transaction: each holds the service's inserts back only briefly.
constexpr std::size_t kResealBatch = 200;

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
  fv::tool::syncDirectoryOf(path);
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

void requireMark(Store& store, const Keyring& ring) {
  const std::string mark = store.mark();
  if (mark.empty()) throw Failure{store.name() + ": the ledger is not sealed"};
  if (mark != fv::vault::sealMarkValue(ring)) {
    throw Failure{store.name() +
                  ": the keyring does not open this ledger: it was sealed under another index key"};
  }
}

fv::vault::RowContent open(const Keyring& ring, const StoredRow& row) {
  auto opened = fv::vault::openRow(ring, row.keyChecksum, row.flagChecksum, row.flagEnc);
  if (!opened) {
    const auto& e = opened.error();
    throw Failure{"row " + std::to_string(row.id) + " does not open: " +
                  (e.failure == fv::vault::OpenFailure::kNotSealed ? std::string("not sealed")
                   : e.failure == fv::vault::OpenFailure::kKeyMissing
                       ? "it names key " + std::to_string(e.keyId) + ", which the keyring lacks"
                       : std::string("changed, or moved to another owner or flag"))};
  }
  return std::move(opened).value();
}

int sealLedger(const Keyring& ring, Store& store) {
  store.begin(true);
  if (!store.mark().empty()) throw Failure{store.name() + ": the ledger is sealed already"};
  std::size_t count = 0;
  for (const StoredRow& row : store.rows()) {
    if (row.nullEnc || !fv::vault::sealableChecksum(row.flagChecksum) ||
        !fv::vault::sealableChecksum(row.keyChecksum)) {
      throw Failure{"row " + std::to_string(row.id) +
                    " is not one the service writes (no cipher text, or a checksum that is not "
                    "40 lowercase hexadecimal digits): nothing was sealed"};
    }
    StoredRow sealed = row;
    sealed.flagChecksum = fv::vault::lookupTag(ring, fv::vault::TagKind::kFlag, row.flagChecksum);
    sealed.keyChecksum = fv::vault::lookupTag(ring, fv::vault::TagKind::kKey, row.keyChecksum);
    std::optional<std::string> value =
        fv::vault::sealRow(ring, sealed.keyChecksum, sealed.flagChecksum,
                           {row.flagChecksum, row.keyChecksum, row.flagEnc});
    if (!value) throw Failure{"no random bytes to seal a row"};
    sealed.flagEnc = std::move(*value);
    store.update(sealed);
    ++count;
  }
  store.putMark(fv::vault::sealMarkValue(ring));
  store.commit();
  store.compact();
  std::printf("flagvault-ledger: %s: %zu rows sealed with key %u\n", store.name().c_str(), count,
              ring.active().id);
  return 0;
}

int unsealLedger(const Keyring& ring, Store& store) {
  store.begin(true);
  requireMark(store, ring);
  std::size_t count = 0;
  for (const StoredRow& row : store.rows()) {
    fv::vault::RowContent content = open(ring, row);
    store.update({row.id, std::move(content.flagChecksum), std::move(content.keyChecksum),
                  std::move(content.cipherText)});
    ++count;
  }
  store.dropMark();
  store.commit();
  store.compact();
  std::printf("flagvault-ledger: %s: %zu rows unsealed\n", store.name().c_str(), count);
  return 0;
}

int resealLedger(const Keyring& ring, Store& store) {
  requireMark(store, ring);
  std::size_t count = 0;
  for (;;) {
    // A batch a transaction: the service's inserts wait only for one batch at a time, and a
    // run cut off goes on where it stopped.
    store.begin(true);
    const std::vector<StoredRow> batch = store.rows(ring.active().id, kResealBatch);
    for (const StoredRow& row : batch) {
      const fv::vault::RowContent content = open(ring, row);
      std::optional<std::string> sealed =
          fv::vault::sealRow(ring, row.keyChecksum, row.flagChecksum, content);
      if (!sealed) throw Failure{"no random bytes to seal a row"};
      StoredRow resealed = row;
      resealed.flagEnc = std::move(*sealed);
      store.update(resealed);
    }
    store.commit();
    count += batch.size();
    if (batch.size() < kResealBatch) break;
  }
  std::printf("flagvault-ledger: %s: %zu rows resealed with key %u\n", store.name().c_str(),
              count, ring.active().id);
  return 0;
}

int checkLedger(const Keyring& ring, Store& store) {
  store.begin(false);  // one consistent view of every row
  requireMark(store, ring);
  std::map<std::uint32_t, std::size_t> perKey;
  std::size_t broken = 0;
  for (const StoredRow& row : store.rows()) {
    try {
      open(ring, row);
      ++perKey[*fv::vault::sealedKeyId(row.flagEnc)];
    } catch (const Failure& failure) {
      if (broken++ < 10) std::fprintf(stderr, "flagvault-ledger: %s\n", failure.text.c_str());
    }
  }
  store.commit();
  for (const auto& [id, count] : perKey) std::printf("key %u: %zu rows\n", id, count);
  if (broken != 0) {
    std::fprintf(stderr, "flagvault-ledger: %s: %zu rows do not open\n", store.name().c_str(),
                 broken);
    return 1;
  }
  std::printf("flagvault-ledger: %s: every row opens\n", store.name().c_str());
  return 0;
}

int retireKey(const std::string& keyringPath, std::uint32_t id, const std::string& ledger) {
  Keyring ring = readKeyring(keyringPath);
  {
    std::unique_ptr<Store> store = fv::tool::openStore(ledger);
    requireMark(*store, ring);
    if (const std::int64_t left = store->countUnder(id); left != 0) {
      throw Failure{"key " + std::to_string(id) + " still seals " + std::to_string(left) +
                    " rows: reseal them first"};
    }
  }
  if (fv::Status retired = ring.retire(id); !retired) throw Failure{retired.error().text};
  writeKeyring(keyringPath, ring, false);
  std::printf("flagvault-ledger: %s: key %u retired\n", keyringPath.c_str(), id);
  return 0;
}

// The ledger a command names, else the service's setting, else the file.
std::string ledgerOf(const std::vector<std::string>& args, std::size_t at) {
  if (args.size() > at) return args[at];
  const char* setting = std::getenv("FLAGVAULT_LEDGER");
  return setting != nullptr && *setting != '\0' ? setting : kDefaultLedger;
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::string& keyring = args[1];
  if (command == "new-keyring" && args.size() == 2) {
    fv::Result<Keyring> ring = Keyring::generate();
    if (!ring) throw Failure{ring.error().text};
    if (keyring == "-") {
      // Straight into a pipe (systemd-creds encrypt), never through a file in the clear.
      std::string text = ring.value().text();
      const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                           std::fflush(stdout) == 0;
      std::fill(text.begin(), text.end(), '\0');
      if (!written) throw Failure{"standard output: " + fv::systemMessage(errno)};
      return 0;
    }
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
    return retireKey(keyring, keyNumber(args[2]), ledgerOf(args, 3));
  }
  if (args.size() > 3) return -1;
  using Command = int (*)(const Keyring&, Store&);
  const std::map<std::string, Command> commands{{"seal", sealLedger},
                                                {"unseal", unsealLedger},
                                                {"reseal", resealLedger},
                                                {"check", checkLedger}};
  const auto found = commands.find(command);
  if (found == commands.end()) return -1;
  const Keyring ring = readKeyring(keyring);
  std::unique_ptr<Store> store = fv::tool::openStore(ledgerOf(args, 2));
  return found->second(ring, *store);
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
