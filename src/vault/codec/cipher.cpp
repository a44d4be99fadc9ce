#include "vault/codec/cipher.hpp"

#include <cstddef>

#include "vault/codec/base64.hpp"

namespace flagvault::vault {
namespace {

// XORs `bytes` with `key` repeated from its first octet. An empty key, which the service never
// passes, leaves the octets as they are instead of dividing by zero.
std::string xorWithKey(std::string_view key, std::string_view bytes) {
  std::string out(bytes);
  if (key.empty()) return out;
  std::size_t k = 0;
  for (char& c : out) {
    c = static_cast<char>(c ^ key[k]);
    if (++k == key.size()) k = 0;
  }
  return out;
}

}  // namespace

std::string encrypt(std::string_view key, std::string_view flag) {
  return base64Encode(xorWithKey(key, flag));
}

std::string decrypt(std::string_view key, std::string_view cipherText) {
  return xorWithKey(key, base64DecodeLenient(cipherText));
}

}  // namespace flagvault::vault
