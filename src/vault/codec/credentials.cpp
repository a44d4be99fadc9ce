#include "vault/codec/credentials.hpp"

#include <cstddef>

#include "vault/codec/base64.hpp"

namespace flagvault::vault {
namespace {

constexpr std::string_view kScheme = "Basic ";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithScheme(std::string_view value) {
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (asciiLower(value[i]) != asciiLower(kScheme[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> readBasicCredentials(std::string_view authorization) {
  if (!startsWithScheme(authorization)) return std::nullopt;
  std::optional<std::string> decoded = base64DecodeStrict(authorization.substr(kScheme.size()));
  // The user-id ends at the first colon; without one there are no credentials. The decoded
  // octets are already "user-id:password", the exact derivation input.
  if (!decoded || decoded->find(':') == std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace flagvault::vault
