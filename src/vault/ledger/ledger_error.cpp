/*
 * Picks the client's text by code alone; the switch has no default, so compilers can warn of an
 * unhandled new code, and message is returned unchanged.
 */
#include "vault/ledger/ledger_error.hpp"

namespace flagvault::vault {

std::string clientText(const LedgerError& error) {
  switch (error.code) {
    case LedgerErrc::kDuplicateFlag:
      return std::string(kDuplicateFlagText);
    case LedgerErrc::kNullFlagEnc:
      return std::string(kNullFlagEncText);
    case LedgerErrc::kLocked:
    case LedgerErrc::kDiskFull:
    case LedgerErrc::kConnectionLost:
    case LedgerErrc::kTableMissing:
    case LedgerErrc::kSealBroken:
    case LedgerErrc::kOther:
      break;
  }
  return error.message;
}

}  // namespace flagvault::vault
