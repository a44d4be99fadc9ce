/*
 * Checks PBKDF2-HMAC-SHA256 and the credential text built on it against answers computed
 * elsewhere. Raw derivations go through a guarded buffer and are compared with published vectors
 * and with OpenSSL, first on many cheap random inputs and then at 4096 iterations. The text tests
 * run one shared table of credentials twice: once against OpenSSL's key in OpenSSL's base64, once
 * pairwise for distinctness.
 */
#include "vault/kdf/kdf.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pbkdf2_vectors.hpp"

namespace flagvault::vault {
namespace {

using test::Bytes;
using test::opensslPbkdf2;

std::string opensslBase64(const Bytes& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, then a terminating
  // NUL, which the extra byte holds. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44,
  // and the resize below drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Runs the derivation into a buffer with guard bytes behind `length`, and fails the test if
// any guard byte changed.
Bytes derive(std::string_view password, std::string_view salt, std::uint32_t iterations,
             std::size_t length) {
  constexpr std::size_t kGuard = 16;
  constexpr std::uint8_t kGuardByte = 0xa5;
  Bytes buffer(length + kGuard, kGuardByte);
  // The span ends at `length`, so the guard bytes lie just past what the derivation may write.
  pbkdf2HmacSha256(password, salt, iterations, std::span<std::uint8_t>(buffer.data(), length));
  for (std::size_t i = length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuardByte) << "written past the output at offset " << i;
  }
  buffer.resize(length);
  return buffer;
}

TEST(Pbkdf2HmacSha256Test, MatchesWycheproofVectors) {
  std::size_t declared = 0;
  const std::vector<test::Pbkdf2Vector> vectors = test::loadPbkdf2Vectors(declared);
  // Without these two checks, an absent data file or a partly loaded one would let the loop pass
  // while testing little or nothing.
  ASSERT_GT(declared, 0U) << "test data not found under " << FLAGVAULT_TEST_DATA;
  ASSERT_EQ(vectors.size(), declared);
  for (const test::Pbkdf2Vector& v : vectors) {
    SCOPED_TRACE("tcId " + v.id);
    ASSERT_EQ(v.expected.size(), v.length);
    EXPECT_EQ(derive(v.password, v.salt, v.iterations, v.length),
              Bytes(v.expected.begin(), v.expected.end()));
  }
}

// Every password length from empty to beyond three key blocks (longer keys are hashed first),
// salts long enough that U_1 spans two compressions, outputs of several blocks with a partial
// last block, and few iterations so that the many cases stay cheap.
TEST(Pbkdf2HmacSha256Test, AgreesWithOpenSslOnRandomInputs) {
  // A fixed seed repeats the same inputs on each run, so a failing case can be reproduced. Adding
  // or reordering draws changes every later case.
  std::mt19937 random(20240601);
  auto bytes = [&random](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xff);
    return s;
  };
  for (std::size_t passwordLength = 0; passwordLength <= 200; ++passwordLength) {
    const std::string password = bytes(passwordLength);
    const std::string salt = bytes(random() % 80);
    const auto iterations = static_cast<std::uint32_t>(1 + random() % 8);
    // From 1 to 100 bytes, never zero. A digest has 32 bytes, so 100 takes three whole blocks and
    // 4 bytes of a fourth.
    const std::size_t length = 1 + random() % 100;
    SCOPED_TRACE(testing::Message() << "password " << passwordLength << " bytes, salt "
                                    << salt.size() << ", iterations " << iterations
                                    << ", length " << length);
    EXPECT_EQ(derive(password, salt, iterations, length),
              opensslPbkdf2(password, salt, iterations, length));
  }
}

TEST(Pbkdf2HmacSha256Test, AgreesWithOpenSslAtTheServiceIterationCount) {
  std::mt19937 random(4096);
  // 63, 64 and 65 surround the 64-byte HMAC block: up to 64 the password is the zero-padded key,
  // from 65 on its digest is.
  for (const std::size_t passwordLength : {0, 1, 55, 63, 64, 65, 129, 200}) {
    std::string password(passwordLength, '\0');
    for (char& c : password) c = static_cast<char>(random() & 0xff);
    SCOPED_TRACE(testing::Message() << "password " << passwordLength << " bytes");
    EXPECT_EQ(derive(password, "flagvault", 4096, 32),
              opensslPbkdf2(password, "flagvault", 4096, 32));
  }
}

struct KeyTextCase {
  const char* name;
  std::string credentials;
};

// Entries must be pairwise different, since a duplicate would fail the distinctness test. Several
// are near misses: "alice:secret" and "alices:ecret" differ only in where the colon stands.
const std::vector<KeyTextCase>& keyTextCases() {
  using namespace std::string_literals;
  // The s suffix keeps bytes after an embedded NUL. "NUL inside" and "NUL cut" would give equal
  // texts if the derivation stopped at the NUL.
  static const std::vector<KeyTextCase> cases = {
      {"plain", "alice:secret"},
      {"other password", "alice:secreT"},
      {"other user", "alicf:secret"},
      {"colon moved", "alices:ecret"},
      {"colon alone", ":"},
      {"empty user", ":secret"},
      {"empty password", "alice:"},
      {"colons in password", "alice:se:cr:et"},
      {"not UTF-8", "\xff\xfe:\x80\xc3\x28"s},
      {"NUL inside", "alice:sec\0ret"s},
      {"NUL cut", "alice:sec"},
      {"longer than a block", std::string(100, 'u') + ":" + std::string(100, 'p')},
      {"empty", ""},
  };
  return cases;
}

TEST(DeriveKeyTextTest, IsBase64OfPbkdf2WithTheServiceSaltAndCount) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const KeyTextCase& c : keyTextCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = deriveKeyText(c.credentials);
    ASSERT_EQ(text.size(), 44U);
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving three
    // characters and one '='. So the padding at index 43 is the first character outside the
    // alphabet.
    EXPECT_EQ(text.find_first_not_of(kAlphabet), 43U);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(text, opensslBase64(opensslPbkdf2(c.credentials, "flagvault", 4096, 32)));
    // A second call must not be affected by anything the first left behind.
    EXPECT_EQ(deriveKeyText(c.credentials), text);
  }
}

TEST(DeriveKeyTextTest, DifferentCredentialsGiveDifferentTexts) {
  const std::vector<KeyTextCase>& cases = keyTextCases();
  std::vector<std::string> texts;
  for (const KeyTextCase& c : cases) texts.push_back(deriveKeyText(c.credentials));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t j = i + 1; j < cases.size(); ++j) {
      EXPECT_NE(texts[i], texts[j]) << cases[i].name << " and " << cases[j].name;
    }
  }
}

}  // namespace
}  // namespace flagvault::vault
