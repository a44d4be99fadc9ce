#include "vault/kdf/kdf_lanes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "vault/kdf/kdf_chain.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace flagvault::vault {
namespace {

// Lane buffers hold key material: wiped when they go out of scope.
struct WipedOnExit {
  void* bytes;
  std::size_t size;
  ~WipedOnExit() { OPENSSL_cleanse(bytes, size); }
};

#if defined(__x86_64__)

// ---- what the CPU offers ----

struct CpuFeatures {
  bool sha = false;     // SHA-NI with SSE4.1 (and so SSSE3)
  bool avx512 = false;  // AVX-512 F, BW and VL, with the operating system saving zmm state
};

CpuFeatures readCpuFeatures() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  f.sha = sse41 && (ebx & (1u << 29)) != 0;
  const bool avx512Cpu = (ebx & (1u << 16)) && (ebx & (1u << 30)) && (ebx & (1u << 31));
  if (avx512Cpu && osxsave) {
    // XCR0: SSE, AVX, opmask, upper halves of zmm0-15, zmm16-31.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.avx512 = (lo & 0xe6u) == 0xe6u;
  }
  return f;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = readCpuFeatures();
  return features;
}

alignas(64) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Message words 8 to 15 of every compression in the loop: the block holds a 32-byte digest
// followed by the padding of a 96-byte message (one key block, then the digest).
constexpr std::uint32_t kPadWords[8] = {0x80000000, 0, 0, 0, 0, 0, 0, 768};

// ---- two or four chains on the SHA instructions ----
//
// The SHA round instruction depends on its previous result, so one chain leaves the unit idle
// between rounds; the chains' rounds are interleaved four at a time so that the CPU overlaps
// them. The instructions have no VEX form: only xmm0-15, so four chains spill a little.

#define FV_SHA_TARGET gnu::target("sha,sse4.1")

// A chain's state in the order the round instruction wants: A B E F and C D G H (high to low).
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

[[FV_SHA_TARGET, gnu::always_inline]] inline ShaState toShaState(const ChainWords& words) {
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words.data()));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words.data() + 4));
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
  return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xf0)};
}

// State words 0-3 and 4-7 in natural order: the next block's first message words.
[[FV_SHA_TARGET, gnu::always_inline]] inline __m128i wordsLow(ShaState s) {
  return _mm_shuffle_epi32(_mm_unpackhi_epi64(s.abef, s.cdgh), 0xb1);
}
[[FV_SHA_TARGET, gnu::always_inline]] inline __m128i wordsHigh(ShaState s) {
  return _mm_shuffle_epi32(_mm_unpacklo_epi64(s.abef, s.cdgh), 0xb1);
}

[[FV_SHA_TARGET, gnu::always_inline]] inline void storeShaState(ShaState s, ChainWords& words) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words.data()), wordsLow(s));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words.data() + 4), wordsHigh(s));
}

// Rounds 4G to 4G+3 of every chain, and the message schedule that they make room for: m[l] holds
// the chain's message words in four registers that are reused round-robin. Words 8 to 15 are
// always the padding, which saves a few steps of the schedule.
template <int G, std::size_t N>
[[FV_SHA_TARGET, gnu::always_inline]] inline void shaRounds(ShaState (&s)[N],
                                                            __m128i (&m)[N][4]) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * G));
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    __m128i wk = _mm_add_epi32(m[l][G % 4], k);
    s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, wk);
    wk = _mm_shuffle_epi32(wk, 0x0e);
    s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, wk);
    if constexpr (G == 3) {
      // Words 9 to 12 are zero, and msg1 of the padding words is the padding words again.
      m[l][0] = _mm_sha256msg2_epu32(m[l][0], m[l][3]);
    } else if constexpr (G >= 4 && G <= 14) {
      const __m128i next = _mm_add_epi32(m[l][(G + 1) % 4],
                                         _mm_alignr_epi8(m[l][G % 4], m[l][(G + 3) % 4], 4));
      m[l][(G + 1) % 4] = _mm_sha256msg2_epu32(next, m[l][G % 4]);
    }
    if constexpr (G >= 1 && G <= 12 && G != 3) {
      m[l][(G + 3) % 4] = _mm_sha256msg1_epu32(m[l][(G + 3) % 4], m[l][G % 4]);
    }
  }
}

template <std::size_t N, int... G>
[[FV_SHA_TARGET, gnu::always_inline]] inline void shaCompress(ShaState (&s)[N], __m128i (&m)[N][4],
                                                              std::integer_sequence<int, G...>) {
  (shaRounds<G>(s, m), ...);
}

template <std::size_t N>
[[FV_SHA_TARGET]] void iterateSha(Chain* chains, std::uint32_t count) {
  ShaState inner[N], outer[N], t[N];
  __m128i u[N][2];  // U_i in natural order, the inner block's first message words
  WipedOnExit wipeInner{&inner, sizeof inner};
  WipedOnExit wipeOuter{&outer, sizeof outer};
  WipedOnExit wipeT{&t, sizeof t};
  WipedOnExit wipeU{&u, sizeof u};
  for (std::size_t l = 0; l < N; ++l) {
    inner[l] = toShaState(chains[l].inner);
    outer[l] = toShaState(chains[l].outer);
    t[l] = toShaState(chains[l].t);
    u[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chains[l].u.data()));
    u[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chains[l].u.data() + 4));
  }
  const __m128i pad0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPadWords));
  const __m128i pad1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPadWords + 4));
  constexpr auto kGroups = std::make_integer_sequence<int, 16>();

  for (std::uint32_t i = 0; i < count; ++i) {
    ShaState s[N];
    __m128i m[N][4];
    for (std::size_t l = 0; l < N; ++l) {
      s[l] = inner[l];
      m[l][0] = u[l][0];
      m[l][1] = u[l][1];
      m[l][2] = pad0;
      m[l][3] = pad1;
    }
    shaCompress(s, m, kGroups);
    for (std::size_t l = 0; l < N; ++l) {
      s[l].abef = _mm_add_epi32(s[l].abef, inner[l].abef);
      s[l].cdgh = _mm_add_epi32(s[l].cdgh, inner[l].cdgh);
      m[l][0] = wordsLow(s[l]);
      m[l][1] = wordsHigh(s[l]);
      m[l][2] = pad0;
      m[l][3] = pad1;
      s[l] = outer[l];
    }
    shaCompress(s, m, kGroups);
    for (std::size_t l = 0; l < N; ++l) {
      s[l].abef = _mm_add_epi32(s[l].abef, outer[l].abef);
      s[l].cdgh = _mm_add_epi32(s[l].cdgh, outer[l].cdgh);
      t[l].abef = _mm_xor_si128(t[l].abef, s[l].abef);
      t[l].cdgh = _mm_xor_si128(t[l].cdgh, s[l].cdgh);
      u[l][0] = wordsLow(s[l]);
      u[l][1] = wordsHigh(s[l]);
    }
  }
  for (std::size_t l = 0; l < N; ++l) {
    storeShaState(t[l], chains[l].t);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chains[l].u.data()), u[l][0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chains[l].u.data() + 4), u[l][1]);
  }
}

#undef FV_SHA_TARGET

// ---- sixteen chains in 512-bit vectors ----
//
// Lane j of vector w holds word w of chain j. The kernel is bound by the vector units' issue
// rate, not by latency, so every operation saved counts: a round takes six additions, and the
// message schedule leaves out what the constant padding words make constant or zero (words 9
// to 14 are zero). Rounds 32 to 63 run as a loop. Empty assembly statements pin the order of
// the sums in a round: left free, a compiler may reassociate them into a longer chain of
// dependent additions, which cost 1.6 times on an AMD EPYC (on an Intel Xeon with g++ 12 the
// pins made no measurable difference).

#define FV_AVX512_TARGET gnu::target("avx512f,avx512bw,avx512vl")

// g++ 12 takes the deliberately undefined source of the rotate intrinsics for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using Vec = __m512i;

// Keeps the compiler from moving work across this point for `v`; emits nothing.
[[FV_AVX512_TARGET, gnu::always_inline]] inline void pin(Vec& v) { __asm__("" : "+v"(v)); }

[[FV_AVX512_TARGET, gnu::always_inline]] inline Vec xor3(Vec a, Vec b, Vec c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

[[FV_AVX512_TARGET, gnu::always_inline]] inline Vec broadcast(std::uint32_t word) {
  return _mm512_set1_epi32(static_cast<int>(word));
}

// One round; the eight state words rotate by one position per round, so round Q's "a" is
// s[(8 - Q) % 8]. The new "a" lands where "h" was, the new "e" where "d" was. `kw` is K + W.
template <int Q>
[[FV_AVX512_TARGET, gnu::always_inline]] inline void vecRound(Vec (&s)[8], Vec kw) {
  const Vec a = s[(8 - Q) % 8], b = s[(9 - Q) % 8], c = s[(10 - Q) % 8];
  Vec& d = s[(11 - Q) % 8];
  const Vec e = s[(12 - Q) % 8], f = s[(13 - Q) % 8], g = s[(14 - Q) % 8];
  Vec& h = s[(15 - Q) % 8];
  Vec hkc = _mm512_add_epi32(_mm512_add_epi32(h, kw), _mm512_ternarylogic_epi32(e, f, g, 0xca));
  pin(hkc);
  Vec t1 = _mm512_add_epi32(
      hkc, xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25)));
  pin(t1);
  Vec t2 = _mm512_add_epi32(
      xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22)),
      _mm512_ternarylogic_epi32(a, b, c, 0xe8));
  pin(t2);
  d = _mm512_add_epi32(d, t1);
  h = _mm512_add_epi32(t1, t2);
}

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr std::uint32_t smallSigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr std::uint32_t smallSigma1(std::uint32_t x) {
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

// Words 8 to 15 of every block are the padding, the same in every lane.
constexpr bool isPadWord(int t) { return t >= 8 && t < 16; }
constexpr std::uint32_t padWord(int t) { return isPadWord(t) ? kPadWords[t - 8] : 0; }

// W[T] (T >= 16) = sigma1(W[T-2]) + W[T-7] + sigma0(W[T-15]) + W[T-16], in place in a ring of
// sixteen. Terms on padding words are folded into one constant at compile time.
template <int T>
[[FV_AVX512_TARGET, gnu::always_inline]] inline Vec scheduleWord(Vec (&w)[16]) {
  constexpr std::uint32_t constant =
      (isPadWord(T - 2) ? smallSigma1(padWord(T - 2)) : 0) + padWord(T - 7) +
      (isPadWord(T - 15) ? smallSigma0(padWord(T - 15)) : 0) + padWord(T - 16);
  Vec sum = broadcast(constant);
  if constexpr (!isPadWord(T - 16)) sum = _mm512_add_epi32(sum, w[(T - 16) % 16]);
  if constexpr (!isPadWord(T - 15)) {
    const Vec x = w[(T - 15) % 16];
    sum = _mm512_add_epi32(
        sum, xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3)));
  }
  Vec right = broadcast(0);
  if constexpr (!isPadWord(T - 7)) right = w[(T - 7) % 16];
  if constexpr (!isPadWord(T - 2)) {
    const Vec x = w[(T - 2) % 16];
    right = _mm512_add_epi32(
        right, xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10)));
  }
  pin(sum);
  w[T % 16] = _mm512_add_epi32(sum, right);
  return w[T % 16];
}

// K + W for rounds 0 to 31, where the message words are known: words 8 to 15 are the padding.
template <int T>
[[FV_AVX512_TARGET, gnu::always_inline]] inline Vec firstKw(Vec (&w)[16]) {
  if constexpr (T < 8) {
    return _mm512_add_epi32(w[T], broadcast(kRoundConstants[T]));
  } else if constexpr (T < 16) {
    return broadcast(kRoundConstants[T] + padWord(T));
  } else {
    return _mm512_add_epi32(scheduleWord<T>(w), broadcast(kRoundConstants[T]));
  }
}

template <int... T>
[[FV_AVX512_TARGET, gnu::always_inline]] inline void firstRounds(Vec (&s)[8], Vec (&w)[16],
                                                               std::integer_sequence<int, T...>) {
  (vecRound<T % 8>(s, firstKw<T>(w)), ...);
}

// Sixteen rounds from round 32 or 48, whose constants start at `k`.
template <int... J>
[[FV_AVX512_TARGET, gnu::always_inline]] inline void laterRounds(Vec (&s)[8], Vec (&w)[16],
                                                               const std::uint32_t* k,
                                                               std::integer_sequence<int, J...>) {
  (vecRound<J % 8>(s, _mm512_add_epi32(scheduleWord<J + 32>(w), broadcast(k[J]))), ...);
}

// s = compression of the block (message, padding) from state s, without the final addition.
[[FV_AVX512_TARGET, gnu::always_inline]] inline void vecCompress(Vec (&s)[8],
                                                               const Vec (&message)[8]) {
  Vec w[16];
  for (int j = 0; j < 8; ++j) w[j] = message[j];
  for (int j = 8; j < 16; ++j) w[j] = broadcast(0);  // never read: padding words are folded
  firstRounds(s, w, std::make_integer_sequence<int, 32>());
#pragma GCC unroll 1
  for (int r = 32; r < 64; r += 16) {
    laterRounds(s, w, kRoundConstants + r, std::make_integer_sequence<int, 16>());
  }
}

[[FV_AVX512_TARGET]] void iterateAvx512(Chain* chains, std::uint32_t count) {
  constexpr std::size_t kLanes = 16;
  // Word-major copies of the chains: row w holds word w of every lane.
  struct alignas(64) Rows {
    std::uint32_t inner[8][kLanes];
    std::uint32_t outer[8][kLanes];
    std::uint32_t u[8][kLanes];
    std::uint32_t t[8][kLanes];
  } rows;
  WipedOnExit wipeRows{&rows, sizeof rows};
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t w = 0; w < 8; ++w) {
      rows.inner[w][l] = chains[l].inner[w];
      rows.outer[w][l] = chains[l].outer[w];
      rows.u[w][l] = chains[l].u[w];
      rows.t[w][l] = chains[l].t[w];
    }
  }
  Vec u[8], t[8];
  WipedOnExit wipeU{&u, sizeof u};
  WipedOnExit wipeT{&t, sizeof t};
  for (std::size_t w = 0; w < 8; ++w) {
    u[w] = _mm512_load_si512(rows.u[w]);
    t[w] = _mm512_load_si512(rows.t[w]);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    Vec s[8];
    for (std::size_t w = 0; w < 8; ++w) s[w] = _mm512_load_si512(rows.inner[w]);
    vecCompress(s, u);
    Vec digest[8];
    for (std::size_t w = 0; w < 8; ++w) {
      digest[w] = _mm512_add_epi32(s[w], _mm512_load_si512(rows.inner[w]));
      s[w] = _mm512_load_si512(rows.outer[w]);
    }
    vecCompress(s, digest);
    for (std::size_t w = 0; w < 8; ++w) {
      u[w] = _mm512_add_epi32(s[w], _mm512_load_si512(rows.outer[w]));
      t[w] = _mm512_xor_si512(t[w], u[w]);
    }
  }
  for (std::size_t w = 0; w < 8; ++w) {
    _mm512_store_si512(rows.u[w], u[w]);
    _mm512_store_si512(rows.t[w], t[w]);
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t w = 0; w < 8; ++w) {
      chains[l].u[w] = rows.u[w][l];
      chains[l].t[w] = rows.t[w][l];
    }
  }
  _mm256_zeroupper();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef FV_AVX512_TARGET

#endif  // __x86_64__

}  // namespace

std::size_t laneCount(KdfKernel kernel) {
  switch (kernel) {
    case KdfKernel::kSha2:
      return 2;
    case KdfKernel::kSha4:
      return 4;
    case KdfKernel::kAvx512:
      return 16;
    case KdfKernel::kSingle:
      break;
  }
  return 1;
}

std::string_view kernelName(KdfKernel kernel) {
  switch (kernel) {
    case KdfKernel::kSha2:
      return "sha2";
    case KdfKernel::kSha4:
      return "sha4";
    case KdfKernel::kAvx512:
      return "avx512";
    case KdfKernel::kSingle:
      break;
  }
  return "single";
}

bool cpuRunsKernel(KdfKernel kernel) {
#if defined(__x86_64__)
  switch (kernel) {
    case KdfKernel::kSha2:
    case KdfKernel::kSha4:
      return cpu().sha;
    case KdfKernel::kAvx512:
      return cpu().avx512;
    case KdfKernel::kSingle:
      break;
  }
  return true;
#else
  return kernel == KdfKernel::kSingle;
#endif
}

void iterateChains(KdfKernel kernel, std::span<Chain> chains, std::uint32_t count) {
  if (!cpuRunsKernel(kernel)) kernel = KdfKernel::kSingle;
  switch (kernel) {
#if defined(__x86_64__)
    case KdfKernel::kSha2:
      iterateSha<2>(chains.data(), count);
      return;
    case KdfKernel::kSha4:
      iterateSha<4>(chains.data(), count);
      return;
    case KdfKernel::kAvx512:
      iterateAvx512(chains.data(), count);
      return;
#endif
    default:
      for (std::size_t l = 0; l < laneCount(kernel); ++l) iterateSingleChain(chains[l], count);
      return;
  }
}

void pbkdf2Lanes(KdfKernel kernel, std::uint32_t iterations, std::span<LaneJob> jobs) {
  // A kernel the CPU lacks falls back to one chain after another.
  if (!cpuRunsKernel(kernel)) kernel = KdfKernel::kSingle;
  const std::size_t lanes = laneCount(kernel);
  Chain chains[kMaxKdfLanes];
  WipedOnExit wipeChains{&chains, sizeof chains};
  for (std::size_t first = 0; first < jobs.size(); first += lanes) {
    const std::size_t n = std::min(lanes, jobs.size() - first);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (l < n) {
        const LaneJob& job = jobs[first + l];
        chains[l] = startChain(job.password, job.salt, job.blockIndex);
      } else {
        chains[l] = Chain{};  // a lane without a job computes from zeros; nobody reads it
      }
    }
    iterateChains(kernel, chains, iterations - 1);
    for (std::size_t l = 0; l < n; ++l) storeWords(chains[l].t, jobs[first + l].block.data());
  }
}

void deriveKeyTextLanes(KdfKernel kernel, std::span<const std::string_view> credentials,
                        std::span<KeyText> texts) {
  LaneJob jobs[kMaxKdfLanes];
  WipedOnExit wipeJobs{&jobs, sizeof jobs};
  const Salt salt = serviceSalt();
  const std::size_t total = std::min(credentials.size(), texts.size());
  for (std::size_t first = 0; first < total; first += kMaxKdfLanes) {
    const std::size_t n = std::min(kMaxKdfLanes, total - first);
    for (std::size_t i = 0; i < n; ++i) {
      jobs[i].password = credentials[first + i];
      jobs[i].salt = std::string_view(salt.data(), salt.size());
    }
    pbkdf2Lanes(kernel, kKdfIterations, std::span<LaneJob>(jobs, n));
    for (std::size_t i = 0; i < n; ++i) texts[first + i] = encodeKeyText(jobs[i].block);
  }
}

}  // namespace flagvault::vault
