#pragma once
// The sealed ledger's row format, its only implementation (the service and flagvault-ledger
// share it).
//
// - Look-up tags: a checksum column holds HMAC-SHA-256 under the keyring's index key of a
//   domain text and the checksum, its first 128 bits as 32 lowercase hexadecimal digits. Equal checksums give
//   equal tags, so the primary key still refuses a flag stored twice; without the key a tag
//   tells nothing of the checksum.
// - Sealed value: `flag_enc` holds "fv1:<key number>:<Base64 of nonce, cipher text, tag>",
//   AES-256-GCM under that key with a random 96-bit nonce, of the row's two checksums (their 20
//   bytes each, so that the row can be unsealed again) and its cipher text. Its
//   associated data names the format, the key number, the row's owner tag and its flag tag, so
//   a row moved to another owner, given another flag's tag, or changed in any byte does not
//   open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vault/seal/keyring.hpp"

namespace flagvault::vault {

// kMark: the tag that proves which index key sealed a ledger (its mark row).
enum class TagKind { kFlag, kKey, kMark };

// A tag's bytes: 128 bits, which no two of the ledger's checksums will share by chance.
inline constexpr unsigned int kLookupTagBytes = 16;

// The tag stored in place of `checksum` (flag_checksum or key_checksum).
std::string lookupTag(const Keyring& ring, TagKind kind, std::string_view checksum);

inline constexpr std::size_t kNonceBytes = 12;

// What a sealed value holds: the row as it was before sealing.
struct RowContent {
  std::string flagChecksum;  // 40 lowercase hexadecimal digits
  std::string keyChecksum;   // 40 lowercase hexadecimal digits
  std::string cipherText;
};

// The length of a checksum that can be sealed: the service's are 40 lowercase hexadecimal digits.
inline constexpr std::size_t kChecksumChars = 40;
bool sealableChecksum(std::string_view checksum);

// Seals `row` (whose checksums are sealable) for the row (ownerTag, flagTag)
// with the active key and a fresh random nonce; nothing when no random bytes could be had.
std::optional<std::string> sealRow(const Keyring& ring, std::string_view ownerTag,
                                   std::string_view flagTag, const RowContent& row);
// The same with a given nonce (known-answer tests only: a nonce must never repeat).
std::string sealRowWithNonce(const Keyring& ring, std::string_view ownerTag,
                             std::string_view flagTag, const RowContent& row,
                             const unsigned char (&nonce)[kNonceBytes]);

enum class OpenFailure {
  kNotSealed,  // not in the sealed format (a row written without a keyring, or mangled)
  kKeyMissing, // sealed with a key the keyring no longer has
  kRefused,    // changed, or moved to another owner or flag
};

struct OpenError {
  OpenFailure failure;
  std::uint32_t keyId = 0;  // the key the row names, when it names one
};

// Opens a sealed value of the row (ownerTag, flagTag).
Result<RowContent, OpenError> openRow(const Keyring& ring, std::string_view ownerTag,
                                      std::string_view flagTag, std::string_view sealed);

// The same, giving only the cipher text: what an answer needs, without making the checksums.
Result<std::string, OpenError> openCipherText(const Keyring& ring, std::string_view ownerTag,
                                              std::string_view flagTag, std::string_view sealed);

// The key number a sealed value names, or nothing when it is not one.
std::optional<std::uint32_t> sealedKeyId(std::string_view sealed);

}  // namespace flagvault::vault
