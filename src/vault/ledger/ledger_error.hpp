#pragma once
// The ledger's failures: a code that callers can act on, and the message of the database that
// failed. What a client reads of a failure is made here, in clientText(), for every ledger:
// the fixed texts of a duplicate flag and of a row without cipher text, and otherwise the
// database's own message.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace flagvault::vault {

enum class LedgerErrc {
  kDuplicateFlag,   // the flag checksum is stored already
  kNullFlagEnc,     // a row's `flag_enc` is NULL and cannot be read as text
  kLocked,          // the statement's wait for a lock ran out
  kDiskFull,        // the database has no room for the row
  kConnectionLost,  // the database cannot be reached, or went away during the statement
  kTableMissing,    // table `flags` is not there
  kSealBroken,      // a sealed row does not open (changed, moved, or its key is missing)
  kOther,
};

struct LedgerError {
  LedgerErrc code = LedgerErrc::kOther;
  // The database's own description, on one line, never quoting a password.
  std::string message;
};

template <class T>
using LedgerResult = Result<T, LedgerError>;
using LedgerStatus = BasicStatus<LedgerError>;

// The text a client reads of `error`, the same on every ledger.
std::string clientText(const LedgerError& error);

// The text of a duplicate flag checksum, as clients read it.
inline constexpr std::string_view kDuplicateFlagText =
    "UNIQUE constraint failed: flags.flag_checksum";
// The text of a row whose `flag_enc` is NULL, as clients read it.
inline constexpr std::string_view kNullFlagEncText =
    "sql: Scan error on column index 0, name \"flag_enc\": converting NULL to string is "
    "unsupported";

}  // namespace flagvault::vault
