#pragma once
// PBKDF2-HMAC-SHA-256 of several passwords at once. Independent chains share a core better than
// one chain uses it: the CPU's SHA round instruction waits on its previous result, so two or
// four chains interleaved round by round fill the gaps; AVX-512 runs sixteen chains, one per
// 32-bit lane. Every kernel gives the same bytes as the single chain (kdf.hpp). Thread-safe;
// lane buffers are wiped before a call returns.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vault/kdf/kdf.hpp"
#include "vault/kdf/kdf_chain.hpp"

namespace flagvault::vault {

enum class KdfKernel : std::uint8_t {
  kSingle,  // one chain on OpenSSL's compression function (any CPU)
  kSha2,    // two chains on the SHA instructions (SHA-NI and SSE4.1)
  kSha4,    // four chains on the SHA instructions
  kAvx512,  // sixteen chains in 512-bit vectors (AVX-512 F, BW and VL)
};

inline constexpr std::array<KdfKernel, 4> kAllKdfKernels = {KdfKernel::kSingle, KdfKernel::kSha2,
                                                           KdfKernel::kSha4, KdfKernel::kAvx512};

// The widest kernel's lane count.
inline constexpr std::size_t kMaxKdfLanes = 16;

// How many chains the kernel computes in one call: 1, 2, 4 or 16.
std::size_t laneCount(KdfKernel kernel);

// "single", "sha2", "sha4", "avx512".
std::string_view kernelName(KdfKernel kernel);

// Whether this CPU (and the operating system, for the 512-bit registers) runs the kernel.
// kSingle always runs. Read once by CPUID.
bool cpuRunsKernel(KdfKernel kernel);

// Runs `count` further iterations on the first laneCount(kernel) of `chains` (there must be at
// least that many) at once. A kernel this CPU lacks runs them one after another on the single
// chain. Chains in lanes nobody reads may hold anything.
void iterateChains(KdfKernel kernel, std::span<Chain> chains, std::uint32_t count);

// One lane's input and output: block `blockIndex` (from 1) of PBKDF2-HMAC-SHA-256 of
// `password` and `salt`, that is T_blockIndex, the derived bytes 32 * (blockIndex - 1) onwards.
struct LaneJob {
  std::string_view password;
  std::string_view salt;
  std::uint32_t blockIndex = 1;
  std::array<std::uint8_t, 32> block{};
};

// Computes every job's block with `iterations` (at least 1) on `kernel`, lane-count
// jobs per call of the kernel; a last call with fewer jobs costs as much as a full one. A kernel
// this CPU lacks (cpuRunsKernel) falls back to the single chain.
void pbkdf2Lanes(KdfKernel kernel, std::uint32_t iterations, std::span<LaneJob> jobs);

// The encryption key texts (kdf.hpp's deriveKeyText) of several credentials on `kernel`, as
// pbkdf2Lanes computes them: texts[i] belongs to credentials[i]. The spans have the same size.
void deriveKeyTextLanes(KdfKernel kernel, std::span<const std::string_view> credentials,
                        std::span<KeyText> texts);

}  // namespace flagvault::vault
