#include "vault/ledger/ledger.hpp"

#include <charconv>

#include "common/console.hpp"
#include "common/constants.hpp"
#include "vault/ledger/file_ledger.hpp"
#include "vault/ledger/pg_ledger.hpp"

namespace flagvault::vault {

void createTable(Ledger& db) {
  if (Status status = db.makeTable(); !status) flagvault::fatal(status.error().text);
}

Result<LedgerSetting> ledgerSetting(const char* ledger, const char* connections) {
  LedgerSetting setting;
  const std::string_view uri = ledger != nullptr ? ledger : "";
  if (!uri.empty()) {
    if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://")) {
      return Error{std::string(kLedgerVariable) +
                   ": unknown ledger: leave it unset for the ledger file, or give a "
                   "postgresql:// URI"};
    }
    // libpq's own complaint may quote the part it could not read, a password included.
    if (!pgUriReadable(std::string(uri))) {
      return Error{std::string(kLedgerVariable) + ": not a PostgreSQL URI that libpq can read"};
    }
    setting.uri = uri;
  }
  const std::string_view count = connections != nullptr ? connections : "";
  if (!count.empty()) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (ec != std::errc() || end != count.data() + count.size() || value < 1 ||
        value > kMaxLedgerConnections) {
      return Error{std::string(kLedgerConnectionsVariable) + ": \"" + std::string(count) +
                   "\" is not a number of connections from 1 to " +
                   std::to_string(kMaxLedgerConnections)};
    }
    setting.connections = value;
  }
  return setting;
}

std::unique_ptr<Ledger> openLedger(const LedgerSetting& setting) {
  if (setting.uri.empty()) {
    return std::make_unique<FileLedger>(std::string(constants::kLedgerPath));
  }
  return std::make_unique<PgLedger>(setting.uri, setting.connections);
}

}  // namespace flagvault::vault
