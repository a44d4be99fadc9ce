/*
 * Pins down the Base64 encoder and its two decoders with tables of literal cases and a round trip.
 * The strict decoder answers a malformed text with nullopt, while the lenient one returns the
 * bytes it had decoded up to the fault. Both ignore the unused low bits of the last character
 * before the padding.
 */
#include "vault/codec/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flagvault::vault {
namespace {

using namespace std::string_literals;

TEST(Base64Test, EncodesKnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  // The s suffix keeps the three NUL bytes, since a plain literal would end at the first one. The
  // last case splits into the values 62, 63, 62, 63, which covers both non-alphanumeric
  // characters.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\x00\x00"s, "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
  }
}

// Every octet value at every position within a group, through both decoders.
TEST(Base64Test, BothDecodersInvertEncode) {
  std::string bytes;
  // 7 is odd, so the first 256 bytes take each octet value once; i / 256 then shifts the rest by
  // one, so byte 256 is 1 and not 0 again.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
  // Lengths from 0 to 300 end in a full group, two pads and one pad in turn.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::string input = bytes.substr(0, n);
    std::string text = base64Encode(input);
    // The integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64DecodeStrict(text), input);
    EXPECT_EQ(base64DecodeLenient(text), input);
  }
}

TEST(Base64Test, StrictDecoderAcceptsOnlyCompleteWellFormedText) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the text is refused; empty text is accepted and gives an empty string, which
    // is a different result.
    std::optional<std::string> bytes;
  };
  // In "Zm9vYh==" the h is 33 (100001) where the encoder writes g, 32 (100000). Only its top two
  // bits belong to the byte, so both give "foob".
  const Case cases[] = {
      {"empty", "", ""},
      {"full groups", "Zm9vYmFy", "foobar"},
      {"two pads", "Zm9vYg==", "foob"},
      {"one pad", "Zm9vYmE=", "fooba"},
      {"ignored bits set before ==", "Zm9vYh==", "foob"},
      {"ignored bits set before =", "Zm9vYmH=", "fooba"},
      {"pads missing", "Zm9vYg", std::nullopt},
      {"one of two pads missing", "Zm9vYg=", std::nullopt},
      {"length not a multiple of four", "Zm9vY", std::nullopt},
      {"pad inside the text", "Zg==Zm9v", std::nullopt},
      {"three pads", "Zm9vY===", std::nullopt},
      {"only pads", "====", std::nullopt},
      {"single pad before a character", "Zm9vYm=y", std::nullopt},
      {"url-safe minus", "Zm9-", std::nullopt},
      {"url-safe underscore", "Zm9_", std::nullopt},
      {"leading space", " Zm9vYmE", std::nullopt},
      {"trailing space", "Zm9vYmE ", std::nullopt},
      {"embedded CR LF", "Zm9vYm\r\n", std::nullopt},
      {"embedded LF", "Zm9\nYmFy", std::nullopt},
      {"non-ASCII octet", "Zm9\xc3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64DecodeStrict(c.text), c.bytes);
  }
}

// "ZmxhZw==" is "flag" and "Zm9vYmFy" is "foobar"; every fault drops the group it lies in,
// except text after correct padding, which keeps the padded group.
TEST(Base64Test, LenientDecoderKeepsGroupsBeforeTheFault) {
  struct Case {
    const char* name;
    std::string text;
    // There is no separate failure value: "" stands both for empty input and for a fault in the
    // first group.
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only line breaks", "\r\n\n", ""},
      {"well formed", "ZmxhZw==", "flag"},
      {"CR and LF anywhere", "\r\nZm\r9vY\nmF\r\ny\n", "foobar"},
      {"line break between the pads", "ZmxhZw=\r\n=", "flag"},
      {"line breaks after the pads", "ZmxhZw==\r\n", "flag"},
      {"ignored bits set", "ZmxhZx==", "flag"},
      {"pads stripped", "ZmxhZw", "fla"},
      {"one of two pads", "ZmxhZw=", "fla"},
      {"single pad then a character", "ZmxhZw=A", "fla"},
      {"lone character at the end", "Zm9vY", "foo"},
      {"pad as first character of a group", "Zm9v=mFy", "foo"},
      {"pad as second character of a group", "Zm9vY=Fy", "foo"},
      {"bad character in the second group", "Zm9vY*Fy", "foo"},
      {"url-safe character in the second group", "Zm9vYm-y", "foo"},
      {"space before the second group", "Zm9v YmFy", "foo"},
      {"bad character in the first group", "Zm9*YmFy", ""},
      {"character after two pads", "ZmxhZw==x", "flag"},
      {"third pad", "ZmxhZw===", "flag"},
      {"group after one pad", "Zm8=Zg==", "fo"},
      {"space after the pads", "ZmxhZw== ", "flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64DecodeLenient(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace flagvault::vault
