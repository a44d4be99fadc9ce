#include "vault/checksum.hpp"

#include <openssl/evp.h>

#include "frame/log.hpp"

namespace flagvault::vault {

std::string checksum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fails only when libcrypto cannot provide SHA-1 at all. A wrong checksum would file flags
  // under a key nobody can find again, so the service stops instead of guessing.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1 ||
      size != 20) {
    frame::fatal("SHA-1 is not available from libcrypto");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace flagvault::vault
