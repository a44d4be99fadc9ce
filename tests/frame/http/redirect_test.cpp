/*
 * Pins how a request that misses a route by one trailing slash is redirected, and how a forwarded
 * prefix is worked into the answer. The table follows one request through its stages: the new
 * decoded path, the target in URL form with the raw query, the Location header and the HTML body.
 * The later tests feed hostile prefixes and paths and check properties of the Location rather than
 * full strings. Together they require that the prefix is cleaned and filtered before it is joined,
 * and that the joined result is cleaned again.
 */
#include "frame/http/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace flagvault::frame {
namespace {

// The href goes in as given, so a caller whose link holds an ampersand must pass it already
// HTML-escaped. The two closing line feeds are part of the expected body.
std::string bodyFor(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

TEST(TrailingSlashRedirectTest, AnswersANearMissOfARoute) {
  struct Case {
    const char* name;
    std::string method, path, query;
    std::optional<std::string> prefix;
    // GET gets 301. Other methods get 307, which obliges the client to repeat the same method and
    // body, where after a 301 many clients turn a POST into a GET.
    int status;
    // Three stages of one address. With prefix "/vault", newPath and target keep the doubled slash
    // of "/vault//GetFlags" and location has it merged to "/vault/GetFlags". With the query
    // "q=\xc3\xa9", target keeps the raw bytes and location has "q=%C3%A9".
    std::string newPath, target, location;
    std::optional<std::string> body;  // nullopt: not checked
  };
  // Dot segments in the prefix are resolved before characters are dropped: "/a/../../b" becomes
  // "/b", whereas dropping the dots first would leave "/a/b". After that just letters, digits, "-"
  // and "/" remain, so "/x?y#z:w@h" becomes "/xyzwh". A prefix that cleans to "." counts as none,
  // but one that cleans to "/" is still joined and gives "///GetFlags".
  const Case cases[] = {
      {"GET with a trailing slash", "GET", "/GetFlags/", "", std::nullopt, 301, "/GetFlags",
       "/GetFlags", "/GetFlags", bodyFor("/GetFlags")},
      {"GET without the slash the route has", "GET", "/dir", "", std::nullopt, 301, "/dir/",
       "/dir/", "/dir/", bodyFor("/dir/")},
      {"query kept raw", "GET", "/GetFlags/", "a=1", std::nullopt, 301, "/GetFlags",
       "/GetFlags?a=1", "/GetFlags?a=1", bodyFor("/GetFlags?a=1")},
      {"ampersand escaped in the body only", "GET", "/GetFlags/", "a=1&b=2", std::nullopt, 301,
       "/GetFlags", "/GetFlags?a=1&b=2", "/GetFlags?a=1&b=2", bodyFor("/GetFlags?a=1&amp;b=2")},
      {"query is not cleaned", "GET", "/GetFlags/", "x=/a/../b//c", std::nullopt, 301,
       "/GetFlags", "/GetFlags?x=/a/../b//c", "/GetFlags?x=/a/../b//c", std::nullopt},
      {"non-ASCII in the query escaped in Location", "GET", "/GetFlags/", "q=\xc3\xa9",
       std::nullopt, 301, "/GetFlags", "/GetFlags?q=\xc3\xa9", "/GetFlags?q=%C3%A9",
       std::nullopt},
      {"decoded path put in URL form", "GET", "/a b?c\xc3\xa9/", "", std::nullopt, 301,
       "/a b?c\xc3\xa9", "/a%20b%3Fc%C3%A9", "/a%20b%3Fc%C3%A9", bodyFor("/a%20b%3Fc%C3%A9")},
      {"POST", "POST", "/MakeFlag/", "", std::nullopt, 307, "/MakeFlag", "/MakeFlag",
       "/MakeFlag", ""},
      {"POST with a query", "POST", "/MakeFlag/", "a=1", std::nullopt, 307, "/MakeFlag",
       "/MakeFlag?a=1", "/MakeFlag?a=1", ""},
      {"any other method", "PUT", "/MakeFlag/", "", std::nullopt, 307, "/MakeFlag", "/MakeFlag",
       "/MakeFlag", ""},
      {"forwarded prefix", "GET", "/GetFlags/", "", "/vault", 301, "/vault//GetFlags",
       "/vault//GetFlags", "/vault/GetFlags", std::nullopt},
      {"forwarded prefix and query", "GET", "/GetFlags/", "a=1", "/vault", 301,
       "/vault//GetFlags", "/vault//GetFlags?a=1", "/vault/GetFlags?a=1", std::nullopt},
      {"forwarded prefix on POST", "POST", "/MakeFlag/", "", "/vault", 307,
       "/vault//MakeFlag", "/vault//MakeFlag", "/vault/MakeFlag", ""},
      {"prefix with a trailing slash", "GET", "/GetFlags/", "", "/vault/", 301,
       "/vault//GetFlags", "/vault//GetFlags", "/vault/GetFlags", std::nullopt},
      {"dot dropped from the prefix", "GET", "/GetFlags/", "", "/a.b", 301, "/ab//GetFlags",
       "/ab//GetFlags", "/ab/GetFlags", std::nullopt},
      {"digits, dash and case kept", "GET", "/GetFlags/", "", "/v-1/API", 301,
       "/v-1/API//GetFlags", "/v-1/API//GetFlags", "/v-1/API/GetFlags", std::nullopt},
      {"empty prefix", "GET", "/GetFlags/", "", "", 301, "/GetFlags", "/GetFlags", "/GetFlags",
       bodyFor("/GetFlags")},
      {"prefix cleaning to dot", "GET", "/GetFlags/", "", "a/..", 301, "/GetFlags", "/GetFlags",
       "/GetFlags", bodyFor("/GetFlags")},
      {"root prefix", "GET", "/GetFlags/", "", "/", 301, "///GetFlags", "///GetFlags",
       "/GetFlags", std::nullopt},
      {"prefix cleaning to root", "GET", "/GetFlags/", "", "//x/../", 301, "///GetFlags",
       "///GetFlags", "/GetFlags", std::nullopt},
      {"prefix climbing above root", "GET", "/GetFlags/", "", "/a/../../b", 301,
       "/b//GetFlags", "/b//GetFlags", "/b/GetFlags", std::nullopt},
      {"prefix with URL punctuation", "GET", "/GetFlags/", "", "/x?y#z:w@h", 301,
       "/xyzwh//GetFlags", "/xyzwh//GetFlags", "/xyzwh/GetFlags", std::nullopt},
      {"prefix with a host", "GET", "/GetFlags/", "", "//evil.com", 301, "/evilcom//GetFlags",
       "/evilcom//GetFlags", "/evilcom/GetFlags", std::nullopt},
      {"prefix with non-ASCII", "GET", "/GetFlags/", "", "/\xc3\xa9", 301, "///GetFlags",
       "///GetFlags", "/GetFlags", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent prefix and an empty one are different inputs, so the optional is kept. The view
    // points into the row's own string, which outlives the call.
    std::optional<std::string_view> prefix;
    if (c.prefix) prefix = *c.prefix;
    RedirectAnswer a = trailingSlashRedirect(c.method, c.path, c.query, prefix);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.newPath, c.newPath);
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(a.location, c.location);
    // A row with nullopt leaves the body unchecked, while the empty string in the 307 rows demands
    // an empty body.
    if (c.body) {
      EXPECT_EQ(a.body, *c.body);
    }
  }
}

// Whatever a client puts in X-Forwarded-Prefix, a prefix that begins with "/" leads to a path
// on this host: no scheme, host, query, fragment, protocol-relative "//" or header break.
TEST(TrailingSlashRedirectTest, ForwardedPrefixCannotLeaveTheHost) {
  // Dropping characters can create new doubled slashes: "/ /evil.com" loses its blank and dot and
  // becomes "//evilcom", which a browser would read as a host. Cleaning the joined path afterwards
  // makes it "/evilcom/GetFlags". The last entry passes its length, 10, to keep the bytes after
  // the nul.
  const std::string prefixes[] = {
      "//evil.com",
      "///evil.com/x",
      "/\\evil.com",
      "/\\\\evil.com",
      "/http://evil.com",
      "/https:evil.com",
      "/%2F%2Fevil.com",
      "/../../evil.com",
      "/..//..//evil.com",
      "/.//evil.com",
      "/ /evil.com",
      "/\t/evil.com",
      "/a?b=c#d",
      "/user:pass@evil.com",
      "/\r\nSet-Cookie: x=1",
      std::string("/\xc3\xa9/\0/evil", 10),
  };
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    RedirectAnswer a = trailingSlashRedirect("GET", "/GetFlags/", "", prefix);
    // An ASSERT, because front() on an empty string is undefined.
    ASSERT_FALSE(a.location.empty());
    EXPECT_EQ(a.location.front(), '/');
    EXPECT_NE(a.location.substr(0, 2), "//");
    // The percent sign is in the set too: unwanted prefix bytes must be gone, not escaped.
    EXPECT_EQ(a.location.find_first_of("\\:?#@%. \t\r\n"), std::string::npos);
    EXPECT_EQ(a.location.find("//"), std::string::npos);
    EXPECT_TRUE(a.location.ends_with("/GetFlags"));
    // The body must carry the same link as the header, with nothing in it that needed HTML
    // escaping.
    EXPECT_EQ(a.body, bodyFor(a.location));
  }
}

// Where the prefix does not begin with "/", the target is relative and is resolved against the
// directory of the new path (today: "vault" gives "vault/vault/GetFlags"). Only what keeps the
// client on this host is pinned here.
TEST(TrailingSlashRedirectTest, PrefixWithoutLeadingSlashGivesARelativeLocation) {
  const std::string prefixes[] = {"vault", "http://evil.com", "@evil.com", "evil.com:80"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    RedirectAnswer a = trailingSlashRedirect("GET", "/GetFlags/", "a=1", prefix);
    EXPECT_EQ(a.status, 301);
    ASSERT_FALSE(a.location.empty());
    EXPECT_NE(a.location.front(), '/');
    // This searches the query as well, which works because "a=1" holds none of these characters.
    EXPECT_EQ(a.location.find_first_of(":@."), std::string::npos);
    EXPECT_TRUE(a.location.ends_with("/GetFlags?a=1"));
  }
  // newPath keeps the doubled slash from the join and gains no leading "/", which is what makes
  // the target relative.
  EXPECT_EQ(trailingSlashRedirect("GET", "/GetFlags/", "", "vault").newPath, "vault//GetFlags");
}

}  // namespace
}  // namespace flagvault::frame

namespace flagvault::frame {
namespace {

// A relative prefix resolves the target against the new path's directory; that directory is
// taken in URL form, so a line break decoded from the request path cannot reach the header.
TEST(TrailingSlashRedirectTest, RelativePrefixKeepsDecodedBytesOutOfTheLocation) {
  // The path arrives decoded, so its CR, LF and blank are real bytes. The new path is "api/"
  // followed by the old path without its last slash, and its directory part still contains them.
  RedirectAnswer answer =
      trailingSlashRedirect("GET", "/\r\nSet-Cookie: x=1/a/", "", std::string_view("api"));
  EXPECT_EQ(answer.location.find_first_of("\r\n "), std::string::npos) << answer.location;
  // With position 0, rfind can match just at the start, so this checks that the Location begins
  // with "api/" and is still relative.
  EXPECT_EQ(answer.location.rfind("api/", 0), 0u) << answer.location;
}

}  // namespace
}  // namespace flagvault::frame
