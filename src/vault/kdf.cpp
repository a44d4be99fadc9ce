#include "vault/kdf.hpp"

// The iteration loop drives the bare SHA-256 compression function, which OpenSSL 3 still ships
// (and runs on the CPU's SHA instructions) but marks deprecated; the mark is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/constants.hpp"

namespace flagvault::vault {
namespace {

constexpr std::size_t kBlockBytes = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;  // 32
constexpr std::size_t kDigestWords = kDigestBytes / 4;

using Words = std::array<SHA_LONG, kDigestWords>;
using Block = std::array<unsigned char, kBlockBytes>;

// SHA-256 states after absorbing the key XOR ipad and the key XOR opad blocks: every HMAC
// under the same key starts from these.
struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

HmacKey makeHmacKey(std::string_view key) {
  Block padded{};
  if (key.size() > kBlockBytes) {
    // Not the one-shot SHA256(): in OpenSSL 3 it allocates, and when that fails it returns
    // nothing and would leave a wrong key behind.
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, key.data(), key.size());
    SHA256_Final(padded.data(), &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  HmacKey hmac;
  Block pad;
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = padded[i] ^ 0x36;
  SHA256_Init(&hmac.inner);
  SHA256_Update(&hmac.inner, pad.data(), pad.size());
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = padded[i] ^ 0x5c;
  SHA256_Init(&hmac.outer);
  SHA256_Update(&hmac.outer, pad.data(), pad.size());
  return hmac;
}

// Writes the eight state words as the 32-byte big-endian digest.
void storeBigEndian(const SHA_LONG* words, unsigned char* out) {
  for (std::size_t i = 0; i < kDigestWords; ++i) {
    out[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
}

using DigestStore = void (*)(const SHA_LONG* words, unsigned char* out);

#if defined(__x86_64__)
// The same with one byte shuffle and one 16-byte store per half: the next compression reads
// the digest with 16-byte loads, which stall unless each was written by a single store. Every
// CPU with SHA instructions has SSSE3, but the x86-64 baseline does not, so this is chosen at
// run time.
[[gnu::target("ssse3")]] void storeBigEndianSsse3(const SHA_LONG* words, unsigned char* out) {
  static_assert(sizeof(SHA_LONG) == 4);
  const __m128i swapWordBytes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * half),
                     _mm_shuffle_epi8(v, swapWordBytes));
  }
}
#endif

DigestStore fastestDigestStore() {
#if defined(__x86_64__)
  static const DigestStore store =
      __builtin_cpu_supports("ssse3") ? storeBigEndianSsse3 : storeBigEndian;
  return store;
#else
  return storeBigEndian;
#endif
}

Words loadBigEndian(const unsigned char* in) {
  Words words;
  for (std::size_t i = 0; i < kDigestWords; ++i) {
    words[i] = (std::uint32_t{in[4 * i]} << 24) | (std::uint32_t{in[4 * i + 1]} << 16) |
               (std::uint32_t{in[4 * i + 2]} << 8) | std::uint32_t{in[4 * i + 3]};
  }
  return words;
}

// A 64-byte block holding a 32-byte digest followed by the SHA-256 padding of a 96-byte
// message (one key block plus the digest), so one compression finishes an HMAC half.
Block paddedDigestBlock() {
  Block block{};
  block[kDigestBytes] = 0x80;
  constexpr std::size_t kMessageBits = (kBlockBytes + kDigestBytes) * 8;  // 768
  block[kBlockBytes - 2] = static_cast<unsigned char>(kMessageBits >> 8);
  block[kBlockBytes - 1] = static_cast<unsigned char>(kMessageBits & 0xff);
  return block;
}

// T_index = U_1 XOR ... XOR U_iterations, as SHA-256 state words.
Words pbkdf2Block(const HmacKey& hmac, std::string_view salt, std::uint32_t index,
                  std::uint32_t iterations) {
  Block innerBlock = paddedDigestBlock();  // U_{i-1} waiting for the inner compression
  Block outerBlock = paddedDigestBlock();  // inner digest waiting for the outer compression

  // U_1 = HMAC(salt || INT(index)): the only HMAC of a message of variable length.
  const std::array<unsigned char, 4> counter{
      static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
      static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  SHA256_CTX ctx = hmac.inner;
  SHA256_Update(&ctx, salt.data(), salt.size());
  SHA256_Update(&ctx, counter.data(), counter.size());
  SHA256_Final(outerBlock.data(), &ctx);
  ctx = hmac.outer;
  SHA256_Update(&ctx, outerBlock.data(), kDigestBytes);
  SHA256_Final(innerBlock.data(), &ctx);

  Words t = loadBigEndian(innerBlock.data());

  // U_i = HMAC(U_{i-1}): exactly two compressions on blocks that are already padded; each
  // digest is written straight into the block the next compression reads.
  const DigestStore store = fastestDigestStore();
  for (std::uint32_t i = 1; i < iterations; ++i) {
    std::memcpy(ctx.h, hmac.inner.h, sizeof ctx.h);
    SHA256_Transform(&ctx, innerBlock.data());
    store(ctx.h, outerBlock.data());
    std::memcpy(ctx.h, hmac.outer.h, sizeof ctx.h);
    SHA256_Transform(&ctx, outerBlock.data());
    store(ctx.h, innerBlock.data());
    for (std::size_t w = 0; w < kDigestWords; ++w) t[w] ^= ctx.h[w];
  }
  return t;
}

constexpr std::size_t kKeyTextLength = 44;

// Standard Base64 with padding of exactly 32 bytes: ten full groups and one two-byte group.
std::string base64Of32(const std::array<std::uint8_t, kDigestBytes>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kKeyTextLength, '=');
  std::size_t out = 0;
  std::size_t in = 0;
  for (; in + 3 <= bytes.size(); in += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[in]} << 16) |
                                (std::uint32_t{bytes[in + 1]} << 8) | bytes[in + 2];
    text[out++] = kAlphabet[(group >> 18) & 0x3f];
    text[out++] = kAlphabet[(group >> 12) & 0x3f];
    text[out++] = kAlphabet[(group >> 6) & 0x3f];
    text[out++] = kAlphabet[group & 0x3f];
  }
  static_assert(kDigestBytes % 3 == 2, "the last group holds two bytes");
  const std::uint32_t group =
      (std::uint32_t{bytes[in]} << 16) | (std::uint32_t{bytes[in + 1]} << 8);
  text[out++] = kAlphabet[(group >> 18) & 0x3f];
  text[out++] = kAlphabet[(group >> 12) & 0x3f];
  text[out] = kAlphabet[(group >> 6) & 0x3f];
  return text;  // the last character stays "="
}

}  // namespace

void pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::span<std::uint8_t> out) {
  const HmacKey hmac = makeHmacKey(password);
  std::array<unsigned char, kDigestBytes> block;
  std::uint32_t index = 1;
  for (std::size_t done = 0; done < out.size(); done += kDigestBytes, ++index) {
    const Words t = pbkdf2Block(hmac, salt, index, iterations);
    storeBigEndian(t.data(), block.data());
    std::memcpy(out.data() + done, block.data(), std::min(kDigestBytes, out.size() - done));
  }
}

std::string deriveKeyText(std::string_view credentials) {
  // Assembled from its two pieces on every call; no whole copy outlives a derivation.
  std::array<char, constants::kSaltHead.size() + constants::kSaltTail.size()> salt;
  std::copy(constants::kSaltHead.begin(), constants::kSaltHead.end(), salt.begin());
  std::copy(constants::kSaltTail.begin(), constants::kSaltTail.end(),
            salt.begin() + constants::kSaltHead.size());

  std::array<std::uint8_t, kDigestBytes> key;
  pbkdf2HmacSha256(credentials, std::string_view(salt.data(), salt.size()),
                   constants::kKdfIterations, key);
  return base64Of32(key);
}

}  // namespace flagvault::vault
