#pragma once
// Test support for the key derivation's tests: OpenSSL's PBKDF2 as the reference, and the
// Wycheproof PBKDF2-HMAC-SHA-256 vectors in tests/data.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef FLAGVAULT_TEST_DATA
#error "FLAGVAULT_TEST_DATA must name the test data directory"
#endif

namespace flagvault::vault::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes opensslPbkdf2(std::string_view password, std::string_view salt,
                           std::uint32_t iterations, std::size_t length) {
  Bytes out(length);
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   EVP_sha256(), static_cast<int>(length), out.data());
  EXPECT_EQ(ok, 1);
  return out;
}

struct Pbkdf2Vector {
  std::string id;
  std::string password;
  std::string salt;
  std::uint32_t iterations = 0;
  std::size_t length = 0;
  std::string expected;  // the derived bytes
};

inline std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The raw text of member `name` inside text[begin, end): a string's content or a number's digits.
inline std::string member(const std::string& text, std::string_view name, std::size_t begin,
                          std::size_t end) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t at = text.find(quoted, begin);
  if (at == std::string::npos || at >= end) return {};
  at = text.find_first_not_of(" \t\r\n:", at + quoted.size());
  if (text[at] == '"') return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  return text.substr(at, text.find_first_not_of("0123456789", at) - at);
}

// Every test of the Wycheproof file (each starts with its "tcId" member); `declared` receives
// the count the file declares, 0 when the file is missing.
inline std::vector<Pbkdf2Vector> loadPbkdf2Vectors(std::size_t& declared) {
  std::ifstream file(std::string(FLAGVAULT_TEST_DATA) + "/pbkdf2_hmacsha256_test.json");
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  const std::string count = member(text, "numberOfTests", 0, text.size());
  declared = count.empty() ? 0 : std::stoul(count);

  std::vector<Pbkdf2Vector> vectors;
  for (std::size_t at = text.find("\"tcId\""); at != std::string::npos;) {
    const std::size_t next = text.find("\"tcId\"", at + 1);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    Pbkdf2Vector v;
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

}  // namespace flagvault::vault::test
