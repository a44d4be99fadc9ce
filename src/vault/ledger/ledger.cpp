/*
 * Serves a select's rows one at a time out of fetched batches, and turns configuration text into a
 * checked setting and then a ledger. A cursor steps through its batch and asks its source for
 * another once that is used up; a null source marks the cursor as ended. At start-up, the setting
 * from ledgerSetting decides in openLedger between the file and PostgreSQL, and createTable ends
 * the process if the table cannot be made.
 */
#include "vault/ledger/ledger.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "common/console.hpp"
#include "vault/ledger/file_ledger.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace flagvault::vault {

Cursor::Cursor(std::unique_ptr<RowSource> source, RowBatch first)
    : source_(std::move(source)), batch_(std::move(first)) {}

// The moved-from cursor is left with a null source and no current row, so its destructor gives
// nothing back a second time and flagEnc() cannot index rows that have left.
Cursor::Cursor(Cursor&& other) noexcept
    : source_(std::move(other.source_)),
      batch_(std::move(other.batch_)),
      served_(std::exchange(other.served_, 0)),
      current_(std::exchange(other.current_, false)),
      err_(std::move(other.err_)) {}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // Overwriting source_ would destroy the old source without its close() being called, so it is
    // closed first.
    close();
    source_ = std::move(other.source_);
    batch_ = std::move(other.batch_);
    served_ = std::exchange(other.served_, 0);
    current_ = std::exchange(other.current_, false);
    err_ = std::move(other.err_);
  }
  return *this;
}

bool Cursor::next() {
  current_ = false;
  while (source_ != nullptr) {
    // served_ counts rows handed out, so the current row is at served_ - 1. After 256 of 256 rows
    // the test fails; unless the batch was the last, a fetch follows and served_ restarts at 1. An
    // empty batch that is not the last just fetches again.
    if (served_ < batch_.rows.size()) {
      ++served_;
      current_ = true;
      return true;
    }
    // Looked at only once the rows are used up, so rows that arrived before a failure are still
    // served. close() leaves err_ alone, so the error outlives the source.
    if (batch_.last) {
      err_ = std::move(batch_.failure);
      close();
      return false;
    }
    served_ = 0;
    source_->fetch(batch_);
  }
  return false;
}

const LedgerResult<std::string>& Cursor::flagEnc() const {
  static const LedgerResult<std::string> noRow =
      LedgerError{LedgerErrc::kOther, "cursor has no current row"};
  return current_ ? batch_.rows[served_ - 1] : noRow;
}

void Cursor::close() noexcept {
  current_ = false;
  if (source_ != nullptr) {
    source_->close();
    // Dropping the source keeps its close() to one call, however often the cursor is closed.
    source_.reset();
  }
  // What the rows held goes now, not when the cursor does.
  std::vector<LedgerResult<std::string>>().swap(batch_.rows);
  served_ = 0;
}

std::string_view readinessReason(Readiness readiness) {
  switch (readiness) {
    case Readiness::kReady: return "ready";
    case Readiness::kUnreachable: return "unreachable";
    case Readiness::kFailingOver: return "failing over";
    case Readiness::kLocked: return "locked";
  }
  return "unreachable";
}

void createTable(Ledger& db) {
  if (LedgerStatus status = db.makeTable(); !status) fatal(status.error().message);
}

namespace {

// A whole number from `min` to `max`, nothing else (no sign, no blanks).
std::optional<std::size_t> wholeNumber(std::string_view text, std::size_t min, std::size_t max) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" parses as 12 but stops before the end; "-1", an empty text and a number too big for
  // size_t fail in ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<LedgerSetting> ledgerSetting(const char* ledger, const char* connections,
                                    const char* failoverWait, const char* sync) {
  LedgerSetting setting;
  // Null and empty both mean unset, here and for the three below, and keep the default.
  const std::string_view uri = ledger != nullptr ? ledger : "";
  if (!uri.empty()) {
    if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://")) {
      return Error{std::string(kLedgerVariable) +
                   ": unknown ledger: leave it unset for the ledger file, or give a "
                   "postgresql:// URI"};
    }
    if (std::optional<std::string> problem = pgUriProblem(std::string(uri))) {
      return Error{std::string(kLedgerVariable) + ": not a PostgreSQL URI that libpq can read: " +
                   *problem};
    }
    setting.uri = uri;
  }
  const std::string_view count = connections != nullptr ? connections : "";
  if (!count.empty()) {
    const std::optional<std::size_t> value = wholeNumber(count, 1, kMaxLedgerConnections);
    if (!value) {
      return Error{std::string(kLedgerConnectionsVariable) + ": \"" + std::string(count) +
                   "\" is not a number of connections from 1 to " +
                   std::to_string(kMaxLedgerConnections)};
    }
    setting.connections = *value;
  }
  const std::string_view wait = failoverWait != nullptr ? failoverWait : "";
  if (!wait.empty()) {
    const std::optional<std::size_t> value =
        wholeNumber(wait, 0, static_cast<std::size_t>(kMaxFailoverWait.count()));
    if (!value) {
      return Error{std::string(kLedgerFailoverWaitVariable) + ": \"" + std::string(wait) +
                   "\" is not a number of seconds from 0 to " +
                   std::to_string(kMaxFailoverWait.count())};
    }
    setting.failoverWait = std::chrono::seconds(*value);
  }
  const std::string_view syncText = sync != nullptr ? sync : "";
  // The match is exact: "Normal" is refused, while "extra" keeps the default.
  if (syncText == "normal") {
    setting.sync = LedgerSync::kNormal;
  } else if (!syncText.empty() && syncText != "extra") {
    return Error{std::string(kLedgerSyncVariable) + ": \"" + std::string(syncText) +
                 "\" is not a sync level: choose \"extra\" or \"normal\""};
  }
  return setting;
}

std::unique_ptr<Ledger> openLedger(const LedgerSetting& setting,
                                   runtime::WorkerPool* fileWorkers) {
  // fileWorkers is dereferenced only on this path, so it may be null when a URI is set.
  if (setting.uri.empty()) {
    return std::make_unique<FileLedger>(std::string(kLedgerPath), *fileWorkers, kBusyTimeout,
                                        setting.sync);
  }
  return std::make_unique<PgLedger>(setting.uri, setting.connections, setting.failoverWait);
}

}  // namespace flagvault::vault
