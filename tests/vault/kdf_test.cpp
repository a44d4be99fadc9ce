/*
 * Checks the key derivation against two independent sources: published Wycheproof vectors read
 * from the test data directory, and OpenSSL's PBKDF2 and Base64 run on the same inputs. Raw PBKDF2
 * output goes through a guarded buffer, so a write just past the requested length fails the test
 * along with a wrong byte. The key text tests share one table of credentials: one test compares
 * each text with OpenSSL's, the other compares the texts with each other. Random inputs come from
 * fixed seeds, so a failing case recurs on the next run.
 */
#include "vault/kdf.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef FLAGVAULT_TEST_DATA
#error "FLAGVAULT_TEST_DATA must name the test data directory"
#endif

namespace flagvault::vault {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The view borrows the vector's storage, so `bytes` must outlive it and stay unchanged while it is
// in use.
std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  // Takes two digits at a time: "0aff" gives 0x0a, 0xff. Empty text gives no bytes, and a pair
  // that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair(hex.substr(i, 2));
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

Bytes opensslPbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations,
                    std::size_t length) {
  Bytes out(length);
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   EVP_sha256(), static_cast<int>(length), out.data());
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  EXPECT_EQ(ok, 1);
  return out;
}

std::string opensslBase64(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. 32 bytes give 4 * 11 + 1 = 45, and the resize to the returned length,
  // 44, drops the NUL.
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
  // The span covers only the first `length` bytes, so the derivation is never told of the guard
  // behind them.
  pbkdf2HmacSha256(password, salt, iterations, std::span<std::uint8_t>(buffer.data(), length));
  for (std::size_t i = length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuardByte) << "written past the output at offset " << i;
  }
  // Drops the guard so that callers can compare the result directly with the expected bytes.
  buffer.resize(length);
  return buffer;
}

struct Vector {
  std::string id;
  Bytes password;
  Bytes salt;
  std::uint32_t iterations = 0;
  std::size_t length = 0;
  Bytes expected;
};

// The raw text of member `name` inside text[begin, end): a string's content or a number's digits.
std::string member(const std::string& text, std::string_view name, std::size_t begin,
                   std::size_t end) {
  // Searching with both quotes keeps a short name from matching a longer one: "dk" does not stop
  // at "dkLen".
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t at = text.find(quoted, begin);
  // A name found only at or after `end` belongs to a later test and counts as absent. For a
  // numeric member the empty result then makes std::stoul throw.
  if (at == std::string::npos || at >= end) return {};
  at = text.find_first_not_of(" \t\r\n:", at + quoted.size());
  if (text[at] == '"') return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  return text.substr(at, text.find_first_not_of("0123456789", at) - at);
}

// Every test of the Wycheproof file; each starts with its "tcId" member.
std::vector<Vector> loadVectors(std::size_t& declared) {
  std::ifstream file(std::string(FLAGVAULT_TEST_DATA) + "/pbkdf2_hmacsha256_test.json");
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  const std::string count = member(text, "numberOfTests", 0, text.size());
  declared = count.empty() ? 0 : std::stoul(count);

  std::vector<Vector> vectors;
  for (std::size_t at = text.find("\"tcId\""); at != std::string::npos;) {
    const std::size_t next = text.find("\"tcId\"", at + 1);
    // A test's range runs up to the next "tcId", or to the end of the text for the last one, so a
    // member is not picked up from the following test.
    const std::size_t end = next == std::string::npos ? text.size() : next;
    Vector v;
    v.id = member(text, "tcId", at, end);
    v.password = fromHex(member(text, "password", at, end));
    v.salt = fromHex(member(text, "salt", at, end));
    v.iterations = static_cast<std::uint32_t>(std::stoul(member(text, "iterationCount", at, end)));
    v.length = std::stoul(member(text, "dkLen", at, end));
    v.expected = fromHex(member(text, "dk", at, end));
    vectors.push_back(std::move(v));
    at = next;
  }
  return vectors;
}

TEST(Pbkdf2HmacSha256Test, MatchesWycheproofVectors) {
  std::size_t declared = 0;
  const std::vector<Vector> vectors = loadVectors(declared);
  // Without this check a missing file would give zero vectors against zero declared, and the test
  // would pass having compared nothing.
  ASSERT_GT(declared, 0U) << "test data not found under " << FLAGVAULT_TEST_DATA;
  // Ties the text search to the file's own count, so tests skipped or split by the parsing are
  // noticed.
  ASSERT_EQ(vectors.size(), declared);
  for (const Vector& v : vectors) {
    SCOPED_TRACE("tcId " + v.id);
    ASSERT_EQ(v.expected.size(), v.length);
    EXPECT_EQ(derive(asText(v.password), asText(v.salt), v.iterations, v.length), v.expected);
  }
}

// Every password length from empty to beyond three key blocks (longer keys are hashed first),
// salts long enough that U_1 spans two compressions, outputs of several blocks with a partial
// last block, and few iterations so that the many cases stay cheap.
TEST(Pbkdf2HmacSha256Test, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937 random(20240601);
  auto bytes = [&random](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xff);
    return s;
  };
  for (std::size_t passwordLength = 0; passwordLength <= 200; ++passwordLength) {
    const std::string password = bytes(passwordLength);
    // Salt, iteration count and length are drawn in separate statements, which fixes the order in
    // which they consume the generator. The ranges are 0 to 79 salt bytes, 1 to 8 iterations and 1
    // to 100 output bytes; 100 bytes make three 32-byte blocks and 4 bytes of a fourth.
    const std::string salt = bytes(random() % 80);
    const auto iterations = static_cast<std::uint32_t>(1 + random() % 8);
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
  // 63, 64 and 65 surround the 64-byte HMAC block: a 64-byte password is used as the key directly,
  // a 65-byte one is replaced by its hash.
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

const std::vector<KeyTextCase>& keyTextCases() {
  using namespace std::string_literals;
  // Entries with the `s` suffix keep their full length: "alice:sec\0ret"s has 13 bytes. As a plain
  // literal it would end at the NUL and become the same credentials as "NUL cut".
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
    // 32 bytes are ten groups of three and two bytes over, so 40 + 3 = 43 alphabet characters come
    // before a single '=' at index 43.
    EXPECT_EQ(text.find_first_not_of(kAlphabet), 43U);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(text, opensslBase64(opensslPbkdf2(c.credentials, "flagvault", 4096, 32)));
    // A second call with the same credentials must repeat the text, so nothing may carry over from
    // one derivation to the next.
    EXPECT_EQ(deriveKeyText(c.credentials), text);
  }
}

// Near misses in the table matter here: "alice:secret" and "alices:ecret" hold the same letters
// and differ only in where the colon stands, so the colon's position must reach the derivation.
TEST(DeriveKeyTextTest, DifferentCredentialsGiveDifferentTexts) {
  const std::vector<KeyTextCase>& cases = keyTextCases();
  std::vector<std::string> texts;
  for (const KeyTextCase& c : cases) texts.push_back(deriveKeyText(c.credentials));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a text with itself.
    for (std::size_t j = i + 1; j < cases.size(); ++j) {
      EXPECT_NE(texts[i], texts[j]) << cases[i].name << " and " << cases[j].name;
    }
  }
}

}  // namespace
}  // namespace flagvault::vault
