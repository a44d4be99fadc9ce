#pragma once
// The ledger's checksums: SHA-1 of a text as 40 lowercase hexadecimal digits.

#include <string>
#include <string_view>

namespace flagvault::vault {

// SHA-1 of the bytes of `text`, two lowercase hex digits per digest byte, in digest order.
// Used as the flag checksum (of a flag text) and the key checksum (of an encryption key text).
std::string checksum(std::string_view text);

}  // namespace flagvault::vault
