/*
 * Pins which request heads are refused before a body is read, and what an accepted one yields.
 * Each row builds a Headers object, passes it to checkRequest with the method, target and version,
 * and compares every part of the verdict. The rows also fix which fault is reported when a request
 * has several.
 */
#include "frame/http/request_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace flagvault::frame {
namespace {

TEST(CheckRequestTest, RefusesWhatCouldBeMisreadAndAcceptsTheRest) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    // Major and minor version as one number: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    std::vector<std::pair<std::string, std::string>> headers;
    Refusal refusal;
    // The defaults describe a refused request and are compared too. "HTTP/1.1 without Host" has
    // the valid target "/", yet its verdict must have an empty path.
    std::string path = "";
    std::string rawQuery = "";
    bool expectContinue = false;
  };
  // A target fault is reported before a Host fault, and a Host fault before a framing fault: "x"
  // without Host gives kTarget, and a lone "Transfer-Encoding: gzip" on HTTP/1.1 gives kHost.
  // HTTP/1.0 may omit Host, but a malformed or repeated one is refused there as well.
  // Transfer-Encoding beside Content-Length is refused even when it ends in chunked, because two
  // readers could disagree on where the body ends.
  const Case cases[] = {
      {"origin form", "GET", "/", 11, {{"Host", "x"}}, Refusal::kNone, "/"},
      {"path decoded, query kept as sent", "GET", "/a%20b/%2F?q=%41&r", 11, {{"Host", "x"}},
       Refusal::kNone, "/a b//", "q=%41&r"},
      {"absolute form", "GET", "http://h:1/p?q", 11, {{"Host", "h:1"}}, Refusal::kNone, "/p", "q"},
      {"absolute form without a path", "GET", "http://h", 11, {{"Host", "h"}}, Refusal::kNone,
       "/"},
      {"bad percent-encoding", "GET", "/a%zz", 11, {{"Host", "x"}}, Refusal::kTarget},
      {"authority form", "CONNECT", "h:443", 11, {{"Host", "h"}}, Refusal::kTarget},
      {"a bad target before a missing Host", "GET", "x", 11, {}, Refusal::kTarget},
      {"asterisk with OPTIONS", "OPTIONS", "*", 11, {{"Host", "x"}}, Refusal::kNone, "*"},
      {"asterisk with GET", "GET", "*", 11, {{"Host", "x"}}, Refusal::kAsterisk},
      {"methods are case-sensitive", "options", "*", 11, {{"Host", "x"}}, Refusal::kAsterisk},
      {"HTTP/1.1 without Host", "GET", "/", 11, {}, Refusal::kHost},
      {"HTTP/1.1 with two Hosts", "GET", "/", 11, {{"Host", "x"}, {"host", "x"}}, Refusal::kHost},
      {"Host with a blank", "GET", "/", 11, {{"Host", "a b"}}, Refusal::kHost},
      {"Host with a slash", "GET", "/", 10, {{"Host", "a/b"}}, Refusal::kHost},
      {"empty Host", "GET", "/", 11, {{"Host", ""}}, Refusal::kNone, "/"},
      {"HTTP/1.0 without Host", "GET", "/", 10, {}, Refusal::kNone, "/"},
      {"HTTP/1.0 with two Hosts", "GET", "/", 10, {{"Host", "x"}, {"Host", "y"}}, Refusal::kHost},
      {"a Host fault before a framing fault", "POST", "/", 11,
       {{"Transfer-Encoding", "gzip"}}, Refusal::kHost},
      {"chunked", "POST", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked"}},
       Refusal::kNone, "/"},
      {"codings over two lines ending in chunked", "POST", "/", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       Refusal::kNone, "/"},
      {"Transfer-Encoding and Content-Length", "POST", "/", 11,
       {{"Host", "x"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       Refusal::kFraming},
      {"Transfer-Encoding on HTTP/1.0", "POST", "/", 10, {{"Transfer-Encoding", "chunked"}},
       Refusal::kFraming},
      {"last coding not chunked", "POST", "/", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, Refusal::kFraming},
      {"empty Transfer-Encoding", "POST", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", ""}},
       Refusal::kFraming},
      {"Content-Length alone", "POST", "/", 11, {{"Host", "x"}, {"Content-Length", "3"}},
       Refusal::kNone, "/"},
      {"100-continue, any case", "POST", "/", 11, {{"Host", "x"}, {"expect", "100-Continue"}},
       Refusal::kNone, "/", "", true},
      {"100-continue ignored on HTTP/1.0", "POST", "/", 10, {{"Expect", "100-continue"}},
       Refusal::kNone, "/", "", false},
      {"other expectations ignored", "POST", "/", 11, {{"Host", "x"}, {"Expect", "100-continues"}},
       Refusal::kNone, "/", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    // Lines are added one by one so that repeats survive: "Host" and "host" must count as two
    // Hosts, and the lower-case "expect" must still be found.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    const RequestVerdict verdict = checkRequest(c.method, c.target, c.version, headers);
    EXPECT_EQ(verdict.refusal, c.refusal);
    // accepted() has to agree with refusal in every row, so callers may test either.
    EXPECT_EQ(verdict.accepted(), c.refusal == Refusal::kNone);
    EXPECT_EQ(verdict.path, c.path);
    EXPECT_EQ(verdict.rawQuery, c.rawQuery);
    EXPECT_EQ(verdict.expectContinue, c.expectContinue);
  }
}

}  // namespace
}  // namespace flagvault::frame
