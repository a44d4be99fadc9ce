#include "vault/kdf/kdf_chain.hpp"

// The iteration loop drives the bare SHA-256 compression function, which OpenSSL 3 still ships
// (and runs on the CPU's SHA instructions) but marks deprecated; the mark is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace flagvault::vault {
namespace {

constexpr std::size_t kBlockBytes = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;  // 32
constexpr std::size_t kDigestWords = kDigestBytes / 4;
static_assert(sizeof(SHA_LONG) == 4 && kDigestWords == ChainWords().size());

using Block = std::array<unsigned char, kBlockBytes>;

// Wipes a value holding key material when it goes out of scope.
template <class T>
struct WipedOnExit {
  T& value;
  ~WipedOnExit() { OPENSSL_cleanse(&value, sizeof value); }
};

ChainWords wordsOf(const SHA256_CTX& ctx) {
  ChainWords words;
  std::copy(std::begin(ctx.h), std::end(ctx.h), words.begin());
  return words;
}

ChainWords loadWords(const unsigned char* in) {
  ChainWords words;
  for (std::size_t i = 0; i < kDigestWords; ++i) {
    words[i] = (std::uint32_t{in[4 * i]} << 24) | (std::uint32_t{in[4 * i + 1]} << 16) |
               (std::uint32_t{in[4 * i + 2]} << 8) | std::uint32_t{in[4 * i + 3]};
  }
  return words;
}

using DigestStore = void (*)(const SHA_LONG* words, unsigned char* out);

void storeBigEndian(const SHA_LONG* words, unsigned char* out) {
  for (std::size_t i = 0; i < kDigestWords; ++i) {
    out[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
}

#if defined(__x86_64__)
// The same with one byte shuffle and one 16-byte store per half: the next compression reads
// the digest with 16-byte loads, which stall unless each was written by a single store. Every
// CPU with SHA instructions has SSSE3, but the x86-64 baseline does not, so this is chosen at
// run time.
[[gnu::target("ssse3")]] void storeBigEndianSsse3(const SHA_LONG* words, unsigned char* out) {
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

}  // namespace

Chain startChain(std::string_view password, std::string_view salt, std::uint32_t blockIndex) {
  // HMAC key states: a key longer than a block is hashed first (RFC 2104).
  Block padded{};
  WipedOnExit<Block> wipePadded{padded};
  if (password.size() > kBlockBytes) {
    // Not the one-shot SHA256(): in OpenSSL 3 it allocates, and when that fails it returns
    // nothing and would leave a wrong key behind.
    SHA256_CTX ctx;
    WipedOnExit<SHA256_CTX> wipeCtx{ctx};
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, password.data(), password.size());
    SHA256_Final(padded.data(), &ctx);
  } else {
    std::copy(password.begin(), password.end(), padded.begin());
  }
  Block pad;
  WipedOnExit<Block> wipePad{pad};
  SHA256_CTX inner;
  SHA256_CTX outer;
  WipedOnExit<SHA256_CTX> wipeInner{inner};
  WipedOnExit<SHA256_CTX> wipeOuter{outer};
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = padded[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = padded[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());

  Chain chain;
  chain.inner = wordsOf(inner);
  chain.outer = wordsOf(outer);

  // U_1 = HMAC(salt || INT(blockIndex)): the only HMAC of a message of variable length.
  const std::array<unsigned char, 4> counter{
      static_cast<unsigned char>(blockIndex >> 24), static_cast<unsigned char>(blockIndex >> 16),
      static_cast<unsigned char>(blockIndex >> 8), static_cast<unsigned char>(blockIndex)};
  std::array<unsigned char, kDigestBytes> digest;
  WipedOnExit<std::array<unsigned char, kDigestBytes>> wipeDigest{digest};
  SHA256_Update(&inner, salt.data(), salt.size());
  SHA256_Update(&inner, counter.data(), counter.size());
  SHA256_Final(digest.data(), &inner);
  SHA256_Update(&outer, digest.data(), digest.size());
  SHA256_Final(digest.data(), &outer);
  chain.u = loadWords(digest.data());
  chain.t = chain.u;
  return chain;
}

void iterateSingleChain(Chain& chain, std::uint32_t count) {
  Block innerBlock = paddedDigestBlock();  // U_{i-1} waiting for the inner compression
  Block outerBlock = paddedDigestBlock();  // inner digest waiting for the outer compression
  SHA256_CTX ctx;
  WipedOnExit<Block> wipeInnerBlock{innerBlock};
  WipedOnExit<Block> wipeOuterBlock{outerBlock};
  WipedOnExit<SHA256_CTX> wipeCtx{ctx};
  storeBigEndian(chain.u.data(), innerBlock.data());
  SHA256_Init(&ctx);  // sets the fields other than h, which the loop never reads

  // U_i = HMAC(U_{i-1}): exactly two compressions on blocks that are already padded; each
  // digest is written straight into the block the next compression reads.
  const DigestStore store = fastestDigestStore();
  ChainWords t = chain.t;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(ctx.h, chain.inner.data(), sizeof ctx.h);
    SHA256_Transform(&ctx, innerBlock.data());
    store(ctx.h, outerBlock.data());
    std::memcpy(ctx.h, chain.outer.data(), sizeof ctx.h);
    SHA256_Transform(&ctx, outerBlock.data());
    store(ctx.h, innerBlock.data());
    for (std::size_t w = 0; w < kDigestWords; ++w) t[w] ^= ctx.h[w];
  }
  chain.t = t;
  chain.u = loadWords(innerBlock.data());
  OPENSSL_cleanse(t.data(), sizeof t);
}

void storeWords(const ChainWords& words, std::uint8_t* out) { storeBigEndian(words.data(), out); }

void wipeChain(Chain& chain) { OPENSSL_cleanse(&chain, sizeof chain); }

}  // namespace flagvault::vault
