/*
 * Checks encrypt and decrypt with one fixed 44-character key. The first test only measures lengths
 * and round-trips, so a wrong but symmetric cipher could pass it; the second pins exact Base64
 * texts worked out by hand. The third gives decrypt damaged texts and expects the plain text of
 * the groups before the fault, not an error.
 */
#include "vault/codec/cipher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flagvault::vault {
namespace {

// An encryption key text of the form derivation produces: 44 characters, one "=".
constexpr std::string_view kKey = "Bw4VHCMqMTg/Rk1UW2JpcHd+hYyTmqGor7a9xMvS2eA=";

// The octets run 11, 48, 85 and so on, modulo 256. As 37 is odd, a value first repeats after 256
// octets, so a shifted or swapped octet shows.
std::string octets(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 37 + 11));
  return s;
}

TEST(CipherTest, RoundTripsWithBase64Length) {
  struct Case {
    const char* name;
    std::string flag;
  };
  const Case cases[] = {
      {"empty", ""},
      {"1 octet", octets(1)},
      {"2 octets", octets(2)},
      {"3 octets", octets(3)},
      {"44 octets", octets(44)},
      {"45 octets", octets(45)},
      {"1000 octets", octets(1000)},
      {"multi-byte UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cipherText = encrypt(kKey, c.flag);
    std::size_t n = c.flag.size();
    // 44 octets give 46 / 3 * 4 = 60 characters with one pad; 45 octets give 60 with none.
    ASSERT_EQ(cipherText.size(), (n + 2) / 3 * 4);
    // For an empty text find_last_not_of gives npos, and the unsigned 0 - npos - 1 wraps back to
    // 0.
    std::size_t pads = cipherText.size() - cipherText.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, n == 0 ? 0 : (3 - n % 3) % 3);
    EXPECT_EQ(decrypt(kKey, cipherText), c.flag);
  }
}

TEST(CipherTest, EnciphersEachOctetWithTheKeyOctetAtItsPosition) {
  struct Case {
    const char* name;
    std::string flag;
    std::string cipherText;
  };
  const Case cases[] = {
      // 'A'^'B' = 03, 'B'^'w' = 35, 'C'^'4' = 77: sextets 0, 51, 21, 55.
      {"known octets", "ABC", "AzV3"},
      // The key itself gives 44 zero octets.
      {"flag equal to the key", std::string(kKey), std::string(59, 'A') + "="},
      // Octet 44 meets key octet 0 again.
      {"key wraps at 44", std::string(kKey) + kKey[0], std::string(60, 'A')},
      // "\xc3\xa9" (e acute): C3^'B' = 81, A9^'w' = DE.
      {"both octets of a character", "\xc3\xa9", "gd4="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encrypt(kKey, c.flag), c.cipherText);
    EXPECT_EQ(decrypt(kKey, c.cipherText), c.flag);
  }
}

// Cipher texts as a ledger changed by other means could hold them.
TEST(CipherTest, DeciphersTheGroupsBeforeAFault) {
  const std::string flag = "flag";
  const std::string cipherText = encrypt(kKey, flag);  // two groups, the second "xx=="
  // The cases below cut at offsets 3 to 6, so the length is settled first.
  ASSERT_EQ(cipherText.size(), 8u);
  struct Case {
    const char* name;
    std::string text;
    std::string flag;
  };
  const Case cases[] = {
      {"line breaks inserted",
       "\r\n" + cipherText.substr(0, 3) + "\r\n" + cipherText.substr(3) + "\n", flag},
      {"pads removed", cipherText.substr(0, 6), "fla"},
      {"bad character in the second group", cipherText.substr(0, 4) + "*" + cipherText.substr(5),
       "fla"},
      {"malformed from the start", "!" + cipherText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt(kKey, c.text), c.flag);
  }
}

}  // namespace
}  // namespace flagvault::vault
