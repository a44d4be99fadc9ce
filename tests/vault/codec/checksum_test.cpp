/*
 * Compares checksum with known SHA-1 digests, written as 40 lowercase hex digits.
 */
#include "vault/codec/checksum.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flagvault::vault {
namespace {

using namespace std::string_literals;

TEST(ChecksumTest, IsLowercaseHexSha1OfTheBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string hex;
  };
  // The 56-byte text needs a second 64-byte block, because SHA-1 appends at least 9 bytes of
  // padding and length. The s suffix on the last text keeps all three bytes, so hashing must not
  // stop at the NUL.
  const Case cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"encryption key text", "Bw4VHCMqMTg/Rk1UW2JpcHd+hYyTmqGor7a9xMvS2eA=",
       "1302f5c0ec8fbf4daa68d7595f06e48d8897d037"},
      {"embedded NUL", "a\0b"s, "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checksum(c.text), c.hex);
  }
}

}  // namespace
}  // namespace flagvault::vault
