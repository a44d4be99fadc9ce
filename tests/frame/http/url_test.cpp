/*
 * Pins the string functions that take request targets apart and put addresses back together:
 * cleaning a path, decoding and adding percent escapes, splitting a target, and escaping for HTML.
 * They work on bytes, so several rows hold NUL or non-ASCII bytes. The functions differ in what
 * they leave alone, and a caller has to pick the one that fits the stage its text is in. Cleaning
 * is not part of parsing: parseTarget keeps doubled slashes and dot segments.
 */
#include "frame/http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flagvault::frame {
namespace {

using namespace std::string_literals;

TEST(CleanPathTest, CleansLexically) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // A rooted path cannot climb above "/", so "/../a" gives "/a". A relative one keeps the steps it
  // cannot cancel: in "a/../.." the first ".." removes "a" and the second stays. Just whole
  // segments count as dots, so "..b" and "..." are ordinary names. The result is never empty; "."
  // stands for nothing left.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/", "a/b"},
      {"a/./b/.", "a/b"},
      {"/a.b", "/a.b"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"/GetFlags/", "/GetFlags"},
  };
  for (const Case& c : cases) {
    // The s suffix makes the first operand a std::string, so that + joins text instead of adding
    // pointers. The quotes keep the empty path visible in a failure message.
    SCOPED_TRACE("\""s + c.path + "\"");
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
}

TEST(PercentDecodeTest, DecodesValidEscapesAndRejectsBrokenOnes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;
  };
  // Decoding makes one pass and is all or nothing. In "%2541" the "%25" becomes "%" and the "41"
  // after it is plain text, giving "%41". In "%%41" the first "%" is followed by "%4", which is
  // not hex, so the whole text is refused. The NUL row needs the s suffix to keep all three bytes.
  const Case cases[] = {
      {"empty", "", ""},
      {"no escapes", "/GetFlags", "/GetFlags"},
      {"upper-case hex", "/Get%46lags", "/GetFlags"},
      {"lower-case hex", "%2f%3f", "/?"},
      {"escaped slash decodes", "/a%2Fb", "/a/b"},
      {"plus stays plus", "a+b", "a+b"},
      {"escaped percent decodes once", "%2541", "%41"},
      {"multi-byte UTF-8", "%C3%A9", "\xc3\xa9"},
      {"NUL byte", "a%00b", "a\0b"s},
      {"escape at the very end", "ab%41", "abA"},
      {"lone percent", "%", std::nullopt},
      {"percent at the end", "abc%", std::nullopt},
      {"one hex digit", "%4", std::nullopt},
      {"one hex digit at the end", "ab%4", std::nullopt},
      {"no hex digits", "%zz", std::nullopt},
      {"second digit not hex", "%4g", std::nullopt},
      {"first digit not hex", "%g4", std::nullopt},
      {"double percent", "%%41", std::nullopt},
      {"sign is not a digit", "%-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentDecode(c.text), c.decoded);
  }
}

TEST(ParseTargetTest, SplitsPathAndQuery) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> path;  // nullopt: the target is refused
    std::string rawQuery;
  };
  // The target is cut at the first "?" before the path is decoded: "/a%3Fb?c" gives path "/a?b"
  // and query "c", whereas decoding first would cut at the wrong mark. The query is never decoded,
  // so "%zz" is accepted there but refuses the target when it stands in the path.
  const Case cases[] = {
      {"root", "/", "/", ""},
      {"origin form", "/GetFlags", "/GetFlags", ""},
      {"with query", "/GetFlags?a=1&b=2", "/GetFlags", "a=1&b=2"},
      {"empty query", "/GetFlags?", "/GetFlags", ""},
      {"root and empty query", "/?", "/", ""},
      {"second question mark belongs to the query", "/a?b?c", "/a", "b?c"},
      {"query stays undecoded", "/a?x=%41+%2F", "/a", "x=%41+%2F"},
      {"invalid escape in the query is no error", "/a?%zz", "/a", "%zz"},
      {"escaped letter in the path", "/Get%46lags", "/GetFlags", ""},
      {"escaped question mark is path", "/a%3Fb?c", "/a?b", "c"},
      {"escaped slash is path", "/a%2Fb", "/a/b", ""},
      {"repeated slashes kept", "//GetFlags", "//GetFlags", ""},
      {"dot segments kept", "/a/../GetFlags", "/a/../GetFlags", ""},
      {"asterisk", "*", "*", ""},
      {"absolute form", "http://example.com/GetFlags?a=1", "/GetFlags", "a=1"},
      {"absolute form with port and escape", "http://example.com:8080/Get%46lags",
       "/GetFlags", ""},
      {"empty", "", std::nullopt, ""},
      {"question mark alone", "?", std::nullopt, ""},
      {"relative path", "GetFlags", std::nullopt, ""},
      {"authority form", "example.com:80", std::nullopt, ""},
      {"no scheme before ://", "://example.com/", std::nullopt, ""},
      {"invalid scheme character", "ht tp://example.com/", std::nullopt, ""},
      {"invalid escape in the path", "/a%zz", std::nullopt, ""},
      {"truncated escape in the path", "/a%4", std::nullopt, ""},
      {"lone percent in the path", "/%", std::nullopt, ""},
      {"invalid escape before the query", "/%?a=1", std::nullopt, ""},
      {"invalid escape in an absolute form", "http://example.com/%zz", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Target> t = parseTarget(c.target);
    // Both sides must agree before either is dereferenced; a mismatch ends the test at once, so
    // later rows do not run.
    ASSERT_EQ(t.has_value(), c.path.has_value());
    if (!t) continue;
    EXPECT_EQ(t->path, *c.path);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
  }
}

TEST(EscapePathTest, EscapesWhatAUrlPathNeeds) {
  struct Case {
    const char* name;
    std::string path;
    std::string escaped;
  };
  // The kept punctuation includes ":" and "=", while "!", "*", quotes and parentheses are escaped.
  // The second s literal in the controls row supplies the NUL that becomes "%00".
  const Case cases[] = {
      {"plain", "/GetFlags", "/GetFlags"},
      {"kept punctuation", "/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {"space", "/a b", "/a%20b"},
      {"query and fragment marks", "/a?b#c", "/a%3Fb%23c"},
      {"percent", "/100%", "/100%25"},
      {"other punctuation", "/!*'()\"<>\\", "/%21%2A%27%28%29%22%3C%3E%5C"},
      {"controls", "/\r\n\t\x7f"s + "\0"s, "/%0D%0A%09%7F%00"},
      {"non-ASCII, upper-case hex", "/\xc3\xa9\xff", "/%C3%A9%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "%" is itself escaped, so "/100%" becomes "/100%25"; without that the decoding check below
    // would fail on this row.
    EXPECT_EQ(escapePath(c.path), c.escaped);
    // Escaping is undone by decoding.
    EXPECT_EQ(percentDecode(escapePath(c.path)), c.path);
  }
}

TEST(HexEscapeNonAsciiTest, EscapesOnlyBytesOutsideAscii) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The boundary lies between 0x7f, kept, and 0x80, escaped. Unlike escapePath this leaves "%41",
  // "?" and blanks alone, so it can run over an address that is already in URL form without
  // escaping it twice.
  const Case cases[] = {
      {"", ""},
      {"/a b?c=%41&d#e", "/a b?c=%41&d#e"},
      {"\x7f", "\x7f"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"\x80\xff", "%80%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hexEscapeNonAscii(c.text), c.escaped);
  }
}

TEST(HtmlEscapeTest, EscapesTheFiveSpecialCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // An ampersand is escaped even where it already begins an entity, so text must pass through just
  // once. Quotes become the numeric references 34 and 39, and non-ASCII bytes stay as they are.
  const Case cases[] = {
      {"", ""},
      {"/GetFlags?a=1", "/GetFlags?a=1"},
      {"a=1&b=2", "a=1&amp;b=2"},
      {"<a href=\"x\">'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(htmlEscape(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace flagvault::frame
