/*
 * Pins four separate rules of the HTTP layer: when a header block is complete or malformed, when a
 * body counts as chunked, which Host values pass, and the shape of the date. The header scanner
 * keeps state between calls, so its inputs run twice, once whole and once as growing prefixes. The
 * other rules are single calls compared with an expected answer.
 */
#include "frame/http/http_rules.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace flagvault::frame {
namespace {

TEST(HeaderScanTest, DecidesAsSoonAsTheBytesAllow) {
  struct Case {
    const char* name;
    std::string bytes;
    HeaderScan::Outcome outcome;
  };
  // The nul row passes its length, 6, because a string built from the bare literal would end
  // before the nul and leave an unfinished request line, which is kMore.
  const std::vector<Case> cases = {
      {"complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", HeaderScan::kComplete},
      {"bare line feeds end the block too", "GET / HTTP/1.1\nHost: x\n\n", HeaderScan::kComplete},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", HeaderScan::kComplete},
      {"not ended yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeaderScan::kMore},
      {"request line not ended", "GET /some/long/pa", HeaderScan::kMore},
      {"nul in request line", std::string("GET /\0", 6), HeaderScan::kMalformed},
      {"control in value", "GET / HTTP/1.1\r\nX: a\x01", HeaderScan::kMalformed},
      {"DEL", "GET /\x7f", HeaderScan::kMalformed},
      {"bare carriage return", "GET / HTTP/1.1\rX", HeaderScan::kMalformed},
      {"request line without version", "GET /\r\n", HeaderScan::kMalformed},
      {"header without colon", "GET / HTTP/1.1\r\nNo colon\r\n", HeaderScan::kMalformed},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n", HeaderScan::kMalformed},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n", HeaderScan::kMalformed},
      {"non-ASCII bytes pass", "GET /\xc3\xa9 HTTP/1.1\r\nX: \xff\r\n\r\n", HeaderScan::kComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderScan whole;
    EXPECT_EQ(whole.feed(c.bytes), c.outcome);
    // Byte by byte, as a slow client sends it: the same decision, at the same place.
    HeaderScan trickle;
    HeaderScan::Outcome last = HeaderScan::kMore;
    // Each call passes all bytes received so far, not just the new one. The loop stops at the
    // first answer other than kMore, so a well-formed row called malformed on a partial line would
    // fail here.
    for (std::size_t n = 1; n <= c.bytes.size() && last == HeaderScan::kMore; ++n) {
      last = trickle.feed(std::string_view(c.bytes).substr(0, n));
    }
    EXPECT_EQ(last, c.outcome);
  }
}

TEST(TransferEncodingTest, OnlyOneFinalChunkedFramesABody) {
  struct Case {
    std::vector<std::string> values;
    bool chunked;
  };
  // Codings count as one sequence whether commas or separate header lines divide them: "gzip" then
  // "chunked" passes, while "chunked" on two lines fails, since it must come last and just once.
  const Case cases[] = {
      {{"chunked"}, true},          {{"Chunked"}, true},
      {{"gzip, chunked"}, true},    {{"gzip", "chunked"}, true},
      {{" chunked "}, true},        {{"gzip"}, false},
      {{"chunked, gzip"}, false},   {{"chunked, chunked"}, false},
      {{"chunked", "chunked"}, false}, {{""}, false},
  };
  for (const Case& c : cases) {
    Headers headers;
    std::string shown;
    for (const std::string& v : c.values) {
      headers.add("Transfer-Encoding", v);
      shown += "[" + v + "]";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(transferEncodingIsChunked(headers), c.chunked);
  }
}

TEST(HostTest, AcceptsAuthoritiesOnly) {
  // An empty Host is valid, and so are a port and a bracketed IPv6 address.
  for (const char* good : {"example.test", "example.test:8080", "[::1]:80", "127.0.0.1", ""}) {
    EXPECT_TRUE(validHost(good)) << good;
  }
  for (const char* bad : {"a b", "a/b", "a\\b", "a\"b", "a<b", "a{b", "a|b", "a^b", "a`b"}) {
    EXPECT_FALSE(validHost(bad)) << bad;
  }
}

TEST(HttpDateTest, IsAnImfFixdate) {
  // httpDate takes no argument, so the test can fix the shape but not the value; regex_match has
  // to cover the whole string.
  EXPECT_TRUE(std::regex_match(
      httpDate(), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                             "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")));
}

}  // namespace
}  // namespace flagvault::frame
