/*
 * Runs readBasicCredentials over a table of values and compares the optional it returns: the
 * decoded octets as one string, colon included, or nullopt for a refused value.
 */
#include "vault/codec/credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flagvault::vault {
namespace {

// "dXNlcjpwYXNz" is "user:pass".
TEST(CredentialsTest, ReadsBasicCredentials) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> octets;
  };
  // The scheme's letter case is free, but exactly one space must follow it, and the Base64 must be
  // padded and use the standard alphabet. "Og==" and "Oh==" both give octet 3A, since the last
  // four bits of the second sextet are dropped.
  const Case cases[] = {
      {"canonical scheme", "Basic dXNlcjpwYXNz", "user:pass"},
      {"small letters", "basic dXNlcjpwYXNz", "user:pass"},
      {"capital letters", "BASIC dXNlcjpwYXNz", "user:pass"},
      {"mixed letters", "bAsIc dXNlcjpwYXNz", "user:pass"},
      {"colon alone", "Basic Og==", ":"},
      {"colon alone, ignored bits set", "Basic Oh==", ":"},
      {"several colons", "Basic YTpiOmM=", "a:b:c"},
      {"not UTF-8", "Basic //46gA==", "\xff\xfe:\x80"},
      {"empty value", "", std::nullopt},
      {"bare scheme", "Basic", std::nullopt},
      {"scheme and space alone", "Basic ", std::nullopt},
      {"two spaces", "Basic  dXNlcjpwYXNz", std::nullopt},
      {"tab for the space", "Basic\tdXNlcjpwYXNz", std::nullopt},
      {"trailing space", "Basic dXNlcjpwYXNz ", std::nullopt},
      {"other scheme", "Bearer dXNlcjpwYXNz", std::nullopt},
      {"scheme without the space", "BasicdXNlcjpwYXNz", std::nullopt},
      {"pads missing", "Basic dXNlcjpwYXM", std::nullopt},
      {"url-safe alphabet", "Basic dXNlcjpwYX-_", std::nullopt},
      {"no colon", "Basic dXNlcg==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks acceptance and text at once.
    EXPECT_EQ(readBasicCredentials(c.value), c.octets);
  }
}

}  // namespace
}  // namespace flagvault::vault
