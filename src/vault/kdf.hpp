#pragma once
// Key derivation: PBKDF2-HMAC-SHA-256 (RFC 8018 section 5.2) and the encryption key text that
// the vault derives from one request's credentials. Pure, thread-safe, no allocation in the
// iteration loop.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace flagvault::vault {

// Fills `out` (any length) with PBKDF2-HMAC-SHA-256 of `password` and `salt` over
// `iterations` (at least 1) iterations.
void pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::span<std::uint8_t> out);

// The encryption key text of `credentials` (the octets "user-id:password"): 32 bytes of
// PBKDF2-HMAC-SHA-256 with the service's salt and 4096 iterations, in standard Base64. Always
// 44 ASCII characters ending in one "=".
std::string deriveKeyText(std::string_view credentials);

}  // namespace flagvault::vault
