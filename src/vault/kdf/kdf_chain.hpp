#pragma once
// One PBKDF2-HMAC-SHA-256 chain (RFC 8018 section 5.2) as SHA-256 state words: what the single
// chain and the multi-lane kernels (kdf_lanes.hpp) share. A chain is set up from its password,
// salt and block index (the two HMAC key states and U_1); a kernel then runs the remaining
// iterations; the result is T. Thread-safe; holds key material, so callers wipe it.

#include <array>
#include <cstdint>
#include <string_view>

namespace flagvault::vault {

using ChainWords = std::array<std::uint32_t, 8>;

struct Chain {
  ChainWords inner;  // SHA-256 state after the key XOR ipad block
  ChainWords outer;  // SHA-256 state after the key XOR opad block
  ChainWords u;      // U_i of the last iteration done
  ChainWords t;      // U_1 XOR ... XOR U_i
};

// The chain after its first iteration: u = t = U_1 = HMAC(password, salt || INT(blockIndex)).
Chain startChain(std::string_view password, std::string_view salt, std::uint32_t blockIndex);

// Runs `count` further iterations on one chain with OpenSSL's SHA-256 compression function
// (the CPU's SHA instructions where it has them).
void iterateSingleChain(Chain& chain, std::uint32_t count);

// Writes eight state words as 32 big-endian bytes.
void storeWords(const ChainWords& words, std::uint8_t* out);

// Overwrites the chain's key material.
void wipeChain(Chain& chain);

}  // namespace flagvault::vault
