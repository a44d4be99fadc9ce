#pragma once
// Key derivation: PBKDF2-HMAC-SHA-256 (RFC 8018 section 5.2) and the encryption key text that
// the vault derives from one request's credentials, on one chain. Pure, thread-safe, no
// allocation in the iteration loop. kdf_lanes.hpp derives several at once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace flagvault::vault {

// The salt is assembled from these two pieces on every derivation.
inline constexpr std::string_view kSaltHead = "flagvaul";
inline constexpr std::string_view kSaltTail = "t";
// PBKDF2-HMAC-SHA-256 iteration count.
inline constexpr std::uint32_t kKdfIterations = 4096;

// The encryption key text without allocation: 44 standard Base64 characters, the last "=".
using KeyText = std::array<char, 44>;

// The service's salt, assembled from its two pieces by serviceSalt().
using Salt = std::array<char, kSaltHead.size() + kSaltTail.size()>;

// Fills `out` (any length) with PBKDF2-HMAC-SHA-256 of `password` and `salt` over
// `iterations` (at least 1) iterations.
void pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::span<std::uint8_t> out);

// The encryption key text of `credentials` (the octets "user-id:password"): 32 bytes of
// PBKDF2-HMAC-SHA-256 with the service's salt and 4096 iterations, in standard Base64. Always
// 44 ASCII characters ending in one "=".
std::string deriveKeyText(std::string_view credentials);

// Standard Base64, with padding, of 32 derived bytes.
KeyText encodeKeyText(const std::array<std::uint8_t, 32>& key);

// The salt, assembled on every call; no whole copy outlives a derivation.
Salt serviceSalt();

}  // namespace flagvault::vault
