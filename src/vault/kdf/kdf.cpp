/*
 * Turns credentials into a text key by running one hash chain per 32-byte output block and
 * Base64-encoding the result. Each chain is started, iterated, read out and wiped before the next
 * block begins, so blocks depend only on their index. Intermediate key bytes live in stack buffers
 * that are cleansed once they have been copied onward.
 */
#include "vault/kdf/kdf.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vault/kdf/kdf_chain.hpp"

namespace flagvault::vault {
namespace {

constexpr std::size_t kDigestBytes = 32;

}  // namespace

void pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::span<std::uint8_t> out) {
  std::array<std::uint8_t, kDigestBytes> block;
  std::uint32_t index = 1;
  for (std::size_t done = 0; done < out.size(); done += kDigestBytes, ++index) {
    Chain chain = startChain(password, salt, index);
    // startChain already produced U_1, so only the remaining iterations run; zero iterations would
    // wrap to 4294967295 here.
    iterateSingleChain(chain, iterations - 1);
    storeWords(chain.t, block.data());
    wipeChain(chain);
    // The last block may be cut short: a 40-byte output takes 32 bytes from block 1 and 8 from
    // block 2.
    std::memcpy(out.data() + done, block.data(), std::min(kDigestBytes, out.size() - done));
  }
  OPENSSL_cleanse(block.data(), block.size());
}

std::string deriveKeyText(std::string_view credentials) {
  const Salt salt = serviceSalt();
  std::array<std::uint8_t, kDigestBytes> key;
  pbkdf2HmacSha256(credentials, std::string_view(salt.data(), salt.size()),
                   kKdfIterations, key);
  KeyText text = encodeKeyText(key);
  OPENSSL_cleanse(key.data(), key.size());
  // The returned string is the one copy left unwiped; it belongs to the caller.
  std::string result(text.data(), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  return result;
}

// Ten full groups of three bytes and one two-byte group.
KeyText encodeKeyText(const std::array<std::uint8_t, 32>& key) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  KeyText text;
  std::size_t out = 0;
  std::size_t in = 0;
  for (; in + 3 <= key.size(); in += 3) {
    const std::uint32_t group =
        (std::uint32_t{key[in]} << 16) | (std::uint32_t{key[in + 1]} << 8) | key[in + 2];
    text[out++] = kAlphabet[(group >> 18) & 0x3f];
    text[out++] = kAlphabet[(group >> 12) & 0x3f];
    text[out++] = kAlphabet[(group >> 6) & 0x3f];
    text[out++] = kAlphabet[group & 0x3f];
  }
  static_assert(kDigestBytes % 3 == 2, "the last group holds two bytes");
  // Here in is 30; the low eight bits stay zero, so the third character carries four key bits and
  // two zero bits.
  const std::uint32_t group = (std::uint32_t{key[in]} << 16) | (std::uint32_t{key[in + 1]} << 8);
  text[out++] = kAlphabet[(group >> 18) & 0x3f];
  text[out++] = kAlphabet[(group >> 12) & 0x3f];
  text[out++] = kAlphabet[(group >> 6) & 0x3f];
  text[out] = '=';
  return text;
}

Salt serviceSalt() {
  Salt salt;
  std::copy(kSaltHead.begin(), kSaltHead.end(), salt.begin());
  std::copy(kSaltTail.begin(), kSaltTail.end(),
            salt.begin() + kSaltHead.size());
  return salt;
}

}  // namespace flagvault::vault
