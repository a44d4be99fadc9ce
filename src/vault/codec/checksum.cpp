#include "vault/codec/checksum.hpp"

// The bare SHA-1 functions keep their state on the stack: unlike the EVP interface, which
// allocates a context (and, in OpenSSL 3, may fetch an implementation) for every digest, they
// cannot fail. OpenSSL 3 marks them deprecated; the mark is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace flagvault::vault {

std::string checksum(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, text.data(), text.size());
  SHA1_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA_DIGEST_LENGTH, '\0');
  for (std::size_t i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace flagvault::vault
