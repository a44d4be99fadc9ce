/*
 * Checks the keyring and the sealed rows it protects, from the keyring's text form to opening a
 * row again. The tests get their keyring from ring(), which parses a fixed text built with
 * hexRange(), so tags and one sealed row can be compared with constants worked out elsewhere.
 * Rotation tests then change a ring in memory and check which keys it finds, seals with and still
 * opens. Refusals are compared by error text for parsing and by OpenFailure for opening.
 */
#include "vault/seal/sealed_row.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vault/seal/keyring.hpp"

namespace flagvault::vault {
namespace {

// Index key 00 01 .. 1f, key 1 20 21 .. 3f, key 2 40 41 .. 5f.
std::string hexRange(int from) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Gives 32 bytes as 64 lowercase digits: from 32 runs from 20 to 3f. The start must not exceed
  // 224, or the high digit would index past kDigits.
  for (int b = from; b < from + 32; ++b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

Keyring ring(const std::string& active = "1") {
  Result<Keyring> parsed = Keyring::parse("flagvault-keyring 1\nindex " + hexRange(0) +
                                          "\nkey 1 " + hexRange(32) + "\nkey 2 " + hexRange(64) +
                                          "\nactive " + active + "\n");
  // The ASSERT macros return without a value, so they cannot be used in a helper that returns a
  // Keyring. The error is read only when parsing failed.
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().text);
  return parsed.value();
}

TEST(KeyringTest, ReadsWhatItWritesAndRefusesWhatItCannotRead) {
  // Key 2 is active here, so a parser that simply took the first key would fail the id check
  // below.
  const Keyring original = ring("2");
  Result<Keyring> again = Keyring::parse(original.text());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().text(), original.text());
  EXPECT_EQ(again.value().active().id, 2u);

  struct Case {
    const char* name;
    std::string text;
    // Compared as a prefix, so the rest of a message may be reworded without touching the table.
    std::string error;
  };
  const std::string index = "index " + hexRange(0) + "\n";
  const std::string key1 = "key 1 " + hexRange(32) + "\n";
  const Case cases[] = {
      {"empty", "", "empty: not a flagvault keyring"},
      {"other file", "[Socket]\n", "line 1: not a flagvault keyring"},
      {"short key", "flagvault-keyring 1\n" + index + "key 1 abcd\nactive 1\n", "line 3: a key is"},
      {"not hex", "flagvault-keyring 1\nindex " + std::string(64, 'g') + "\n", "line 2: an index key"},
      {"key zero", "flagvault-keyring 1\n" + index + "key 0 " + hexRange(32) + "\n", "line 3: a key is"},
      {"twice", "flagvault-keyring 1\n" + index + key1 + key1, "line 4: a second key 1"},
      {"no index", "flagvault-keyring 1\n" + key1 + "active 1\n", "no index key"},
      {"no key", "flagvault-keyring 1\n" + index + "active 1\n", "no key"},
      {"no active", "flagvault-keyring 1\n" + index + key1, "no active line"},
      {"active unknown", "flagvault-keyring 1\n" + index + key1 + "active 2\n",
       "the active key 2 is not in the keyring"},
      {"unknown item", "flagvault-keyring 1\n" + index + "keys 1\n", "line 3: unknown item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Keyring> parsed = Keyring::parse(c.text);
    // Must stop the test on a wrong success, since the next lines read the error.
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().text.starts_with(c.error)) << parsed.error().text;
    // An error never repeats key material.
    EXPECT_EQ(parsed.error().text.find(hexRange(32).substr(0, 16)), std::string::npos);
  }
}

TEST(KeyringTest, RotationAddsActivatesAndRetires) {
  Keyring r = ring();
  Result<std::uint32_t> added = r.addKey();
  ASSERT_TRUE(added.ok());
  // The ring starts with keys 1 and 2, so the new one gets 3. Adding it leaves key 1 active until
  // activate() is called.
  EXPECT_EQ(added.value(), 3u);
  EXPECT_EQ(r.active().id, 1u);
  EXPECT_FALSE(r.retire(1).ok());  // active
  // The order matters: the active key cannot be retired, so key 3 has to take over before key 1
  // can go.
  ASSERT_TRUE(r.activate(3).ok());
  ASSERT_TRUE(r.retire(1).ok());
  EXPECT_EQ(r.find(1), nullptr);
  EXPECT_FALSE(r.activate(1).ok());
  // The ring now holds keys 2 and 3, which shows that the text form does not need ids to start at
  // 1.
  EXPECT_EQ(Keyring::parse(r.text()).value().text(), r.text());
}

TEST(SealedRowTest, LookupTagsAreHmacSha256UnderTheIndexKey) {
  // Computed independently with Python's hmac module; a tag is the MAC's first 128 bits.
  struct Case {
    TagKind kind;
    const char* checksum;
    const char* tag;
  };
  const Case cases[] = {
      {TagKind::kFlag, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "6b717bd29947ace9d00f4f034ec8953d"},
      {TagKind::kKey, "1302f5c0ec8fbf4daa68d7595f06e48d8897d037",
       "b42581e41341abb3b1f6da91571cc895"},
      // The same checksum as a flag's gives another tag: the two columns cannot be matched.
      {TagKind::kFlag, "1302f5c0ec8fbf4daa68d7595f06e48d8897d037",
       "c73331b4d10fe6e8f5a422b9ee6f750d"},
  };
  const Keyring r = ring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The tag takes no nonce, so equal input gives an equal tag and a row can be looked up by it.
    // 128 bits are 32 hex digits.
    EXPECT_EQ(lookupTag(r, c.kind, c.checksum), c.tag);
  }
}

TEST(SealedRowTest, ASealedRowOpensOnlyWhereItBelongs) {
  const Keyring r = ring();
  const std::string owner(64, 'a');
  const std::string flag(64, 'b');
  const unsigned char nonce[kNonceBytes] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const RowContent row{"da39a3ee5e6b4b0d3255bfef95601890afd80709",
                       "1302f5c0ec8fbf4daa68d7595f06e48d8897d037", "DXpVQQIdF1wN"};
  // The fixed nonce makes the output repeatable, which the comparison with a constant needs;
  // sealRow takes no nonce from its caller.
  const std::string sealed = sealRowWithNonce(r, owner, flag, row, nonce);
  // Computed independently with Debian's python3-cryptography (AESGCM, the same associated
  // data); a change of the format, the associated data or the cipher breaks every ledger.
  EXPECT_EQ(sealed,
            "fv1:1:AAECAwQFBgcICQoLhmv+SRReoOGOrHYpsxNGrLyo7m15E1PRyIJs9xHpHMFz2Pawk4iU0q4jiq6dmmPV"
            "dDiasPYBVKVKTF0NJCjQrmPAEQ8=");
  // The key id is readable from the sealed text without a keyring.
  EXPECT_EQ(sealedKeyId(sealed), 1u);
  Result<RowContent, OpenError> opened = openRow(r, owner, flag, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().flagChecksum, row.flagChecksum);
  EXPECT_EQ(opened.value().keyChecksum, row.keyChecksum);
  EXPECT_EQ(opened.value().cipherText, "DXpVQQIdF1wN");
  // Opens the same sealed text but hands back just the cipher text, without the two checksums.
  EXPECT_EQ(openCipherText(r, owner, flag, sealed).value(), "DXpVQQIdF1wN");

  std::string flipped = sealed;
  // The prefix "fv1:1:" fills positions 0 to 5, so position 20 lies in the encoded part. Picking B
  // when an A is already there guarantees a real change.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string owner, flag, sealed;
    OpenFailure failure;
  };
  // substr(6) drops "fv1:1:" so that the same body can be put behind another key id. Key 2 is in
  // the ring but did not seal the row, hence kRefused; key 7 is absent, hence kKeyMissing. Text
  // cut to 20 characters still has its prefix and is refused, while text without the prefix counts
  // as not sealed.
  const Case cases[] = {
      {"another owner", std::string(64, 'c'), flag, sealed, OpenFailure::kRefused},
      {"another flag", owner, std::string(64, 'c'), sealed, OpenFailure::kRefused},
      {"a byte changed", owner, flag, flipped, OpenFailure::kRefused},
      {"cut short", owner, flag, sealed.substr(0, 20), OpenFailure::kRefused},
      {"another key named", owner, flag, "fv1:2:" + sealed.substr(6), OpenFailure::kRefused},
      {"a key not in the ring", owner, flag, "fv1:7:" + sealed.substr(6), OpenFailure::kKeyMissing},
      {"not sealed", owner, flag, "DXpVQQIdF1wN", OpenFailure::kNotSealed},
      {"empty", owner, flag, "", OpenFailure::kNotSealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RowContent, OpenError> result = openRow(r, c.owner, c.flag, c.sealed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().failure, c.failure);
    // Both ways of opening must give the same reason, so a caller can switch between them without
    // new error handling.
    Result<std::string, OpenError> alone = openCipherText(r, c.owner, c.flag, c.sealed);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().failure, c.failure);
  }
}

TEST(SealedRowTest, EachSealTakesAFreshNonceAndOlderKeysStillOpen) {
  Keyring r = ring();
  const std::string owner(64, 'a');
  const std::string flag(64, 'b');
  const std::string sum = "0123456789abcdef0123456789abcdef01234567";
  const std::optional<std::string> first = sealRow(r, owner, flag, {sum, sum, "same text"});
  const std::optional<std::string> second = sealRow(r, owner, flag, {sum, sum, "same text"});
  // sealRow returns an optional, so both results are checked before they are dereferenced.
  ASSERT_TRUE(first && second);
  // Owner, flag, content and key are the same in both calls, so the difference comes from the
  // nonce.
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(r.activate(2).ok());
  // Sealed after the switch, so it names key 2. The empty cipher text checks that a row with
  // nothing in that field still seals and opens.
  const std::optional<std::string> third = sealRow(r, owner, flag, {sum, sum, ""});
  ASSERT_TRUE(third);
  EXPECT_EQ(sealedKeyId(*third), 2u);
  // Key 2 is active by now, yet this row opens because key 1 is still in the ring and the row
  // names it. Retiring a key would end that for its rows.
  EXPECT_EQ(openRow(r, owner, flag, *first).value().cipherText, "same text");
  EXPECT_EQ(openRow(r, owner, flag, *first).value().keyChecksum, sum);
  EXPECT_EQ(openRow(r, owner, flag, *third).value().cipherText, "");
}

}  // namespace
}  // namespace flagvault::vault
