/*
 * Wraps a ledger so that checksums and cipher texts are turned into tags and sealed values on the
 * way in and opened again row by row on the way out. At start-up, openSealed queries the bare
 * ledger, marks it if it is new, compares the mark and the key numbers with the keyring, and only
 * then hands out a SealedLedger. From there an insert computes both tags and seals the row under
 * them, while a select computes the owner's tag and wraps the inner cursor in OpeningRows. Both
 * sides must derive the owner tag alike, since it finds the rows and is also bound into each seal.
 */
#include "vault/seal/sealed_ledger.hpp"

#include <utility>
#include <vector>

#include "common/console.hpp"
#include "vault/seal/sealed_row.hpp"

namespace flagvault::vault {

namespace {

constexpr std::string_view kMarkPrefix = "fv-seal:";
// What a client reads of a row that does not open: nothing of keys or of the row.
constexpr std::string_view kBrokenText =
    "a stored flag does not open: the ledger was changed, or its keyring lacks a key";

// Opens each row of an inner select ("<flag tag>:<sealed value>") as it is read.
class OpeningRows final : public RowSource {
 public:
  // Keeps a reference to the keyring, not a copy: the SealedLedger that made the cursor must
  // outlive it.
  OpeningRows(Cursor inner, const Keyring& ring, std::string ownerTag)
      : inner_(std::move(inner)), ring_(ring), ownerTag_(std::move(ownerTag)) {}

  // A batch that fills up returns without setting `last`, so a result of exactly kBatchRows rows
  // takes one more fetch, which finds no row and ends it.
  void fetch(RowBatch& batch) override {
    batch.rows.clear();
    while (batch.rows.size() < kBatchRows) {
      if (!inner_.next()) {
        batch.last = true;
        batch.failure = inner_.err();
        return;
      }
      const LedgerResult<std::string>& row = inner_.flagEnc();
      // An error the inner cursor gives for a row keeps its place among the rows.
      batch.rows.push_back(row ? open(row.value()) : LedgerResult<std::string>(row.error()));
    }
  }

  void close() noexcept override { inner_.close(); }

 private:
  LedgerResult<std::string> open(std::string_view row) {
    // The first colon is the separator, as a tag is hexadecimal but the sealed value has colons of
    // its own: "ab12:fv1:7:Q..." splits into "ab12" and "fv1:7:Q...".
    const std::size_t colon = row.find(':');
    const std::string_view flagTag = row.substr(0, colon);
    // Without the test, npos + 1 would wrap to 0 and the whole row would be taken for the sealed
    // value.
    const std::string_view sealed = colon == row.npos ? "" : row.substr(colon + 1);
    Result<std::string, OpenError> opened = openCipherText(ring_, ownerTag_, flagTag, sealed);
    if (opened) return std::move(opened).value();
    if (!logged_) {  // one line a select: its answer fails at the first such row
      logged_ = true;
      const OpenError& e = opened.error();
      logError(std::string("GetFlags: a sealed row does not open: ") +
               (e.failure == OpenFailure::kNotSealed   ? "it is not sealed"
                : e.failure == OpenFailure::kKeyMissing ? "it names key " + std::to_string(e.keyId) +
                                                              ", which the keyring lacks"
                                                        : "it was changed, or moved to another "
                                                          "owner or flag") +
               "; nothing was answered of it");
    }
    return LedgerError{LedgerErrc::kSealBroken, std::string(kBrokenText)};
  }

  Cursor inner_;
  const Keyring& ring_;
  const std::string ownerTag_;
  bool logged_ = false;
};

class SealedLedger final : public Ledger {
 public:
  SealedLedger(std::unique_ptr<Ledger> inner, Keyring ring)
      : inner_(std::move(inner)), ring_(std::move(ring)) {}

  // Calls that carry no checksum or cipher text go straight through.
  std::string_view kind() const override { return inner_->kind(); }
  LedgerPool pool() const override { return inner_->pool(); }
  LedgerStatus makeTable() override { return inner_->makeTable(); }
  Readiness probe(Waits& waits, std::chrono::milliseconds within) override {
    return inner_->probe(waits, within);
  }

  // Both checksums must be 40 lowercase hexadecimal digits, or sealing throws
  // std::invalid_argument. The sealed value differs at each call because of its random nonce, so a
  // duplicate is caught by the flag tag alone.
  LedgerStatus insertFlag(Waits& waits, std::string_view flagChecksum,
                          std::string_view keyChecksum, std::string_view cipherText) override {
    const std::string flagTag = lookupTag(ring_, TagKind::kFlag, flagChecksum);
    const std::string ownerTag = lookupTag(ring_, TagKind::kKey, keyChecksum);
    std::optional<std::string> sealed =
        sealRow(ring_, ownerTag, flagTag,
                {std::string(flagChecksum), std::string(keyChecksum), std::string(cipherText)});
    if (!sealed) return LedgerError{LedgerErrc::kOther, "no random bytes to seal the flag"};
    return inner_->insertFlag(waits, flagTag, ownerTag, *sealed);
  }

  LedgerResult<Cursor> selectFlags(Waits& waits, std::string_view keyChecksum) override {
    std::string ownerTag = lookupTag(ring_, TagKind::kKey, keyChecksum);
    LedgerResult<Cursor> inner = inner_->selectFlags(waits, ownerTag);
    if (!inner) return inner.error();
    return Cursor(std::make_unique<OpeningRows>(std::move(inner).value(), ring_,
                                                std::move(ownerTag)));
  }

 private:
  std::unique_ptr<Ledger> inner_;
  // Const, since open cursors read it by reference; a rotated keyring needs a new SealedLedger.
  const Keyring ring_;
};

// The one value of a start-up query, or the error as the start's line.
Result<std::string> single(SealableLedger& ledger, std::string_view sql) {
  // No row and an empty value both come back as an empty string, which openSealed and
  // checkNotSealed take as "no mark".
  LedgerResult<std::vector<std::string>> values = ledger.readColumn(sql);
  if (!values) return Error{values.error().message};
  return values.value().empty() ? std::string() : values.value().front();
}

// The queries of start-up, the same text for SQLite and PostgreSQL.
const std::string kMarkSql =
    "SELECT flag_enc FROM flags WHERE flag_checksum = '" + std::string(kSealMark) + "'";
// NULL needs its own test: NOT LIKE on NULL yields NULL, so such a row would go uncounted.
const std::string kUnsealedSql =
    "SELECT count(*) FROM flags WHERE flag_checksum <> '" + std::string(kSealMark) +
    "' AND (flag_enc IS NULL OR flag_enc NOT LIKE 'fv1:%')";

// The start ("fv1:<number>:") of one sealed row under none of `ring`'s keys, if any.
std::string strangerKeySql(const Keyring& ring) {
  // Twelve characters hold the longest valid start, "fv1:999999:", which has eleven.
  std::string sql = "SELECT substr(flag_enc, 1, 12) FROM flags WHERE flag_enc LIKE 'fv1:%'";
  for (const SealKey& key : ring.keys()) {
    // The colon after the number keeps key 1 from also covering rows of key 12.
    sql += " AND flag_enc NOT LIKE 'fv1:" + std::to_string(key.id) + ":%'";
  }
  return sql + " LIMIT 1";
}

constexpr std::string_view kSetting = "FLAGVAULT_LEDGER_KEYRING: ";

}  // namespace

std::string sealMarkValue(const Keyring& ring) {
  // Depends on the index key alone, so adding, activating or retiring sealing keys leaves the mark
  // valid.
  return std::string(kMarkPrefix) + lookupTag(ring, TagKind::kMark, "index");
}

Result<std::unique_ptr<Ledger>> openSealed(std::unique_ptr<SealableLedger> file, Keyring ring) {
  Result<std::string> mark = single(*file, kMarkSql);
  if (!mark) return mark.error();
  Result<std::string> unsealed = single(*file, kUnsealedSql);
  if (!unsealed) return unsealed.error();
  // Checked before the mark is written, so a ledger with plain rows is refused unchanged.
  if (unsealed.value() != "0") {
    return Error{std::string(kSetting) + "the ledger holds " + unsealed.value() +
                 " rows that are not sealed: seal them first, with the service stopped "
                 "(flagvault-ledger seal KEYRING LEDGER), or start without a keyring"};
  }
  // The mark goes directly into `file`: the sealing layer would throw on it, as its checksum is
  // not hexadecimal.
  if (mark.value().empty()) {
    // No row at all: a new ledger, sealed from its first row on. The mark is durable before
    // any client's row is stored.
    LedgerStatus marked =
        file->insertFlag(blockingWaits(), kSealMark, kSealMark, sealMarkValue(ring));
    if (!marked && marked.error().code == LedgerErrc::kDuplicateFlag) {
      // Another instance sharing the database marked it first: its mark is the one to match.
      mark = single(*file, kMarkSql);
      if (!mark) return mark.error();
    } else if (!marked) {
      return Error{marked.error().message};
    } else {
      mark = sealMarkValue(ring);
    }
  }
  // Under another index key every tag would differ, and selects would find nothing instead of
  // failing.
  if (mark.value() != sealMarkValue(ring)) {
    return Error{std::string(kSetting) +
                 "the keyring does not open this ledger: it was sealed under another index key"};
  }
  Result<std::string> stranger = single(*file, strangerKeySql(ring));
  if (!stranger) return stranger.error();
  if (!stranger.value().empty()) {
    // The query's pattern guarantees the four characters skipped here: "fv1:7:AbCdEf" leaves
    // "7:AbCdEf", which gives key 7. Only one lacking key is named, even if there are more.
    const std::string_view start = std::string_view(stranger.value()).substr(4);
    const std::optional<std::uint32_t> id = parseKeyId(start.substr(0, start.find(':')));
    if (!id) {
      return Error{std::string(kSetting) + "the keyring does not open this ledger: a row is "
                   "not in the sealed format"};
    }
    return Error{std::string(kSetting) + "the keyring does not open this ledger: rows are "
                 "sealed with key " + std::to_string(*id) + ", which the keyring lacks"};
  }
  // Must precede the move, which leaves `file` null. OpeningRows relies on the row form chosen
  // here, the flag tag ahead of the sealed value.
  file->selectSealedRows();
  return std::unique_ptr<Ledger>(std::make_unique<SealedLedger>(std::move(file), std::move(ring)));
}

// Looks for the mark row only, so a ledger without rows passes.
Status checkNotSealed(SealableLedger& file) {
  Result<std::string> mark = single(file, kMarkSql);
  if (!mark) return mark.error();
  if (!mark.value().empty()) {
    return Error{"the ledger is sealed: set FLAGVAULT_LEDGER_KEYRING to its keyring"};
  }
  return Status::success();
}

}  // namespace flagvault::vault
