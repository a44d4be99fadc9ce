#pragma once
// A ledger sealed at rest (FLAGVAULT_LEDGER_KEYRING): a layer over either ledger that stores
// look-up tags in place of the checksums and sealed values in place of the cipher texts
// (sealed_row.hpp), so that a copy of the file gives away neither flags, nor whether a text is
// stored, nor anything to test a password against. Clients see no difference: the same
// answers, byte for byte, and a flag stored twice still fails on the primary key.
//
// A row that does not open (changed, moved to another owner or flag, or sealed with a key the
// keyring lacks) is never served: the select ends on kSealBroken, whose client text names no key,
// and one line is logged. Nothing is rewritten or deleted.
//
// A sealed ledger holds one more row, its mark: flag and key checksum "flagvault-seal" (no
// client's checksum or tag has that form, so no client reads it), whose value proves which
// index key sealed it. Start-up (openSealed, checkNotSealed) refuses a ledger it cannot read.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "vault/ledger/ledger.hpp"
#include "vault/seal/keyring.hpp"

namespace flagvault::vault {

// The mark's flag and key checksum.
inline constexpr std::string_view kSealMark = "flagvault-seal";

// The mark's value for `ring`: which index key sealed the ledger, as a tag under it.
std::string sealMarkValue(const Keyring& ring);

// Checks that `file` can be served sealed with `ring`, marks a ledger that holds no row yet as
// sealed (instances that share a database and start at once agree on one mark), and gives the
// sealed layer over it. The error is the start's fatal line: the keyring
// does not open the ledger (another index key, or a key that rows name is missing), or the
// ledger holds rows that are not sealed.
Result<std::unique_ptr<Ledger>> openSealed(std::unique_ptr<SealableLedger> file, Keyring ring);

// Without a keyring: an error when the ledger is sealed.
Status checkNotSealed(SealableLedger& file);

}  // namespace flagvault::vault
