/*
 * Checks how a finished request becomes a line of the access log. Tables of cases first pin the
 * pieces (latency text, path escaping, choice of client address), then whole lines built from one
 * base record that each case alters, with and without colours. The colour tests look for a field
 * together with its neighbouring separators, so a match can only come from the right column. The
 * last test asks whether colours are wanted while standard output is redirected; it changes the
 * descriptor and TERM of the whole process, so the fixture has to put both back.
 */
#include "frame/chain/access_line.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace flagvault::frame {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::nanoseconds;

// The step of the cut grows with the latency: above 1 ms it is 10 us, above 1 s it is 10 ms, above
// 1 min it is 10 s. Digits are dropped, never rounded up, so 59'999'999'999 ns stays at 59.99s and
// does not become a minute. Up to 1 ms, and below zero, the value is written in full.
TEST(LatencyTextTest, CutsThenWritesInTheLargestFittingUnit) {
  struct Case {
    const char* name;
    nanoseconds latency;
    const char* text;
  };
  // Two traces: 1'234'567 ns loses its last 4'567 ns and leaves 1.23ms; 75.3 s drops to 70 s,
  // written 1m10s. Once a larger unit appears the smaller ones are written even when zero, hence
  // 3h0m0s.
  const Case cases[] = {
      {"zero", 0ns, "0s"},
      {"one nanosecond", 1ns, "1ns"},
      {"just under a microsecond", 999ns, "999ns"},
      {"one microsecond exactly", 1us, "1\u00b5s"},
      {"microsecond with one decimal", 1'500ns, "1.5\u00b5s"},
      {"microseconds, three decimals", 512'345ns, "512.345\u00b5s"},
      {"just under a millisecond", 999'999ns, "999.999\u00b5s"},
      {"one millisecond is not cut", 1ms, "1ms"},
      {"just over a millisecond is cut to 10 us", 1'000'001ns, "1ms"},
      {"cut drops below the next 10 us", 1'009'999ns, "1ms"},
      {"first 10 us step", 1'010'000ns, "1.01ms"},
      {"milliseconds cut to two decimals", 1'234'567ns, "1.23ms"},
      {"hundreds of milliseconds", 150ms, "150ms"},
      {"just under a second", 999'999'999ns, "999.99ms"},
      {"one second exactly", 1s, "1s"},
      {"just over a second is cut to 10 ms", 1'000'000'001ns, "1s"},
      {"seconds with decimals", 2'512'345'678ns, "2.51s"},
      {"just under a minute", 59'999'999'999ns, "59.99s"},
      {"one minute exactly is cut to 10 ms", 60s, "1m0s"},
      {"just over a minute is cut to 10 s", 60s + 9'999ms, "1m0s"},
      {"minutes and seconds", 75'300ms, "1m10s"},
      {"hours show zero minutes and seconds", 3h, "3h0m0s"},
      {"hours with zero minutes", 1h + 15s, "1h0m10s"},
      {"seconds below 10 cut away above a minute", 1h + 5s, "1h0m0s"},
      {"hours and minutes, seconds cut", 1h + 2min + 9'999ms, "1h2m0s"},
      {"largest count", nanoseconds::max(), "2562047h47m10s"},
      {"negative is not cut", -1'500ms, "-1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latencyText(c.latency), c.text);
  }
}

TEST(EscapeLogPathTest, EscapesControlsInvalidBytesAndUnprintables) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, so that the NUL case, written with the `s` suffix, keeps
    // the bytes after its zero; a plain literal would end at "/a".
    std::string path;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain path", "/GetFlags?a=b&c", "/GetFlags?a=b&c"},
      {"empty", "", ""},
      {"space and apostrophe stay", "/a b'c", "/a b'c"},
      {"decoded line feed", "/a\nb", "/a\\nb"},
      {"double quote", "/a\"b", "/a\\\"b"},
      {"backslash", "/a\\b", "/a\\\\b"},
      {"named controls", "\a\b\f\r\t\v", "\\a\\b\\f\\r\\t\\v"},
      {"NUL", "/a\0b"s, "/a\\x00b"},
      {"escape character cannot colour the terminal", "\x1b[31m", "\\x1b[31m"},
      {"unit separator", "\x1f", "\\x1f"},
      {"DEL", "/\x7f", "/\\x7f"},
      {"e acute", "/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"combining mark", "e\xcc\x81", "e\xcc\x81"},
      {"emoji", "/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80"},
      {"replacement character written out", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"C1 control", "\xc2\x85", "\\u0085"},
      {"no-break space", "a\xc2\xa0" "b", "a\\u00a0b"},
      {"soft hyphen (format)", "\xc2\xad", "\\u00ad"},
      {"zero width space", "\xe2\x80\x8b", "\\u200b"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"private use", "\xee\x80\x80", "\\ue000"},
      {"unassigned", "\xcd\xb8", "\\u0378"},
      {"format character above the BMP", "\xf3\xa0\x80\x81", "\\U000e0001"},
      {"private use in plane 16", "\xf4\x8f\xbf\xbd", "\\U0010fffd"},
      {"invalid byte", "/a\xff", "/a\\xff"},
      {"stray continuation byte", "\x80", "\\x80"},
      {"sequence cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"sequence cut short before ASCII", "\xe2\x82/", "\\xe2\\x82/"},
      {"invalid byte, then a valid character", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeLogPath(c.path), c.escaped);
  }
}

// The peer must be an IP address with a port, or the answer is empty whatever the headers say.
// Next comes X-Forwarded-For, where one bad entry discards the whole list, then X-Real-IP by the
// same rule, then the peer itself.
TEST(ClientAddressTest, PrefersForwardingHeadersThenThePeer) {
  struct Field {
    const char* name;
    const char* value;
  };
  struct Case {
    const char* name;
    const char* remote;
    std::vector<Field> fields;
    const char* address;
  };
  const Case cases[] = {
      {"forwarded chain, whatever the peer", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"host name in the chain, no X-Real-IP", "192.0.2.1:1234",
       {{"X-Forwarded-For", "example.com, 10.0.0.1"}}, "192.0.2.1"},
      {"X-Real-IP when the chain is unusable", "192.0.2.1:1234",
       {{"X-Forwarded-For", "example.com, 10.0.0.1"}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"X-Forwarded-For wins over X-Real-IP", "192.0.2.1:1234",
       {{"X-Real-IP", "198.51.100.9"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"last entry not an address", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.7, proxy"}}, "192.0.2.1"},
      {"several header lines joined", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.7"}, {"x-forwarded-for", "10.0.0.1"}}, "203.0.113.7"},
      {"a later header line spoils the chain", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "bad"}}, "192.0.2.1"},
      {"blanks around entries", "192.0.2.1:1234",
       {{"X-Forwarded-For", " \t203.0.113.7 ,10.0.0.1  "}}, "203.0.113.7"},
      {"entry kept as written", "192.0.2.1:1234",
       {{"X-Forwarded-For", "2001:DB8:0::1, 10.0.0.1"}}, "2001:DB8:0::1"},
      {"empty X-Forwarded-For passed over", "192.0.2.1:1234",
       {{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"trailing comma leaves an empty entry", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.7,"}}, "192.0.2.1"},
      {"leading zero is not an address", "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.07"}}, "192.0.2.1"},
      {"zone is not accepted", "192.0.2.1:1234", {{"X-Forwarded-For", "fe80::1%eth0"}}, "192.0.2.1"},
      {"X-Real-IP is split too", "192.0.2.1:1234", {{"X-Real-IP", "198.51.100.9, 10.0.0.1"}}, "198.51.100.9"},
      {"unusable peer hides the headers", "nohost", {{"X-Forwarded-For", "203.0.113.7"}}, ""},
      {"IPv4 peer", "192.0.2.1:1234", {}, "192.0.2.1"},
      {"blanks around the remote address", " 192.0.2.1:1234\t", {}, "192.0.2.1"},
      {"IPv6 loopback peer", "[::1]:5678", {}, "::1"},
      {"IPv6 peer in standard form", "[2001:DB8:0:0:1:0:0:1]:80", {}, "2001:db8::1:0:0:1"},
      {"a single zero group is not compressed", "[2001:db8:0:1:1:1:1:1]:80", {}, "2001:db8:0:1:1:1:1:1"},
      {"the first of two equal runs is compressed", "[1:0:0:2:0:0:3:4]:80", {}, "1::2:0:0:3:4"},
      {"run at the end", "[1:0:0:0:0:0:0:0]:80", {}, "1::"},
      {"low groups stay hexadecimal", "[::1:2]:80", {}, "::1:2"},
      {"IPv4-mapped peer as dotted quad", "[::ffff:192.0.2.1]:80", {}, "192.0.2.1"},
      {"no port", "192.0.2.1", {}, ""},
      {"IPv6 without brackets", "::1:80", {}, ""},
      {"brackets without port", "[::1]", {}, ""},
      {"host name peer", "localhost:80", {}, ""},
      {"empty remote", "", {}, ""},
      {"bracketed host with a zone", "[fe80::1%eth0]:80", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    // Added in table order, so a name listed twice makes two header lines, and both must count in
    // the result.
    for (const Field& f : c.fields) headers.add(f.name, f.value);
    EXPECT_EQ(clientAddress(c.remote, headers), c.address);
  }
}

// The record the line tests start from. tm_year counts from 1900 and tm_mon from 0, so these
// fields read 2024/03/05. Colours and errors keep their defaults, which the plain case relies on:
// no escape codes and nothing under the line.
AccessRecord baseRecord() {
  AccessRecord record;
  record.localTime.tm_year = 2024 - 1900;
  record.localTime.tm_mon = 2;
  record.localTime.tm_mday = 5;
  record.localTime.tm_hour = 7;
  record.localTime.tm_min = 8;
  record.localTime.tm_sec = 9;
  record.status = 200;
  record.latency = 1'234'567ns;
  record.clientAddress = "203.0.113.7";
  record.method = "GET";
  record.path = "/GetFlags";
  return record;
}

// Status is right-aligned to 3 characters, latency to 8 and address to 15, while the method is
// padded on its right to 7. These are minimum widths: a longer value is written whole and pushes
// the rest of the line along.
TEST(FormatAccessLineTest, WithoutColoursHasExactColumnsAndNoEscapeCodes) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(AccessRecord&);
    std::string line;
  };
  const Case cases[] = {
      {"plain request", [](AccessRecord&) {},
       "[ACCESS] 2024/03/05 - 07:08:09 | 200 |   1.23ms |     203.0.113.7 | GET      \"/GetFlags\"\n"},
      {"empty address shows 15 blanks, micro sign counts once",
       [](AccessRecord& r) {
         r.clientAddress.clear();
         r.status = 404;
         r.latency = 1us;
         r.method = "POST";
         // The %0A here is three printable characters, not a line feed, so it passes unescaped.
         r.path = "/nope?x=%0A";
       },
       "[ACCESS] 2024/03/05 - 07:08:09 | 404 |      1\u00b5s |                 | POST     \"/nope?x=%0A\"\n"},
      {"long address and method written whole, latency wider than 8",
       [](AccessRecord& r) {
         r.clientAddress = "2001:db8:85a3::8a2e:370:7334";
         // 512.345 with its unit is 9 characters, one over the column, so no padding is added.
         r.latency = 512'345ns;
         r.method = "PROPFIND";
       },
       "[ACCESS] 2024/03/05 - 07:08:09 | 200 | 512.345\u00b5s | 2001:db8:85a3::8a2e:370:7334 | PROPFIND  "
       "\"/GetFlags\"\n"},
      {"widths count characters of multi-byte text",
       [](AccessRecord& r) {
         // Two characters in four bytes: the column needs 13 blanks, where counting bytes would
         // give 11.
         r.clientAddress = "\xc3\xa9\xc3\xa9";
         r.method = "G\xc3\x89T";
       },
       "[ACCESS] 2024/03/05 - 07:08:09 | 200 |   1.23ms |              \xc3\xa9\xc3\xa9 | G\xc3\x89T      "
       "\"/GetFlags\"\n"},
      {"short and long statuses",
       [](AccessRecord& r) {
         r.status = 5;
         r.method = "OPTIONS";
       },
       "[ACCESS] 2024/03/05 - 07:08:09 |   5 |   1.23ms |     203.0.113.7 | OPTIONS  \"/GetFlags\"\n"},
      {"escaped path stays on one line",
       [](AccessRecord& r) {
         r.status = 1000;
         // A raw line feed would split the entry in two; escaped, it leaves one line break, at the
         // end.
         r.path = "/a\nb\"c\x1b";
       },
       "[ACCESS] 2024/03/05 - 07:08:09 | 1000 |   1.23ms |     203.0.113.7 | GET      \"/a\\nb\\\"c\\x1b\"\n"},
      {"recorded errors under the line",
       [](AccessRecord& r) {
         r.status = 500;
         // Errors come after the line's own break, numbered from 01, each ending its own line.
         r.errors = {"write: broken pipe", "second"};
       },
       "[ACCESS] 2024/03/05 - 07:08:09 | 500 |   1.23ms |     203.0.113.7 | GET      \"/GetFlags\"\n"
       "Error #01: write: broken pipe\n"
       "Error #02: second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record each time, so one case's changes do not reach the next.
    AccessRecord record = baseRecord();
    c.change(record);
    EXPECT_EQ(formatAccessLine(record), c.line);
  }
}

// The number is padded to two digits, so 9 shows as #09 and 10 needs no zero. Searching for both
// lines as one string also proves their order and that nothing stands between them.
TEST(FormatAccessLineTest, TenthErrorIsNumberedWithTwoDigits) {
  AccessRecord record = baseRecord();
  for (int i = 1; i <= 10; ++i) record.errors.push_back("e" + std::to_string(i));
  const std::string line = formatAccessLine(record);
  EXPECT_NE(line.find("\nError #09: e9\nError #10: e10\n"), std::string::npos) << line;
}

// The colour code comes before the blank on the field's left and the reset after the one on its
// right, so the background covers the padding too. The address has no colour of its own.
TEST(FormatAccessLineTest, WithColoursWrapsEachFieldAndResets) {
  AccessRecord record = baseRecord();
  record.latency = 150ms;
  record.colors = true;
  EXPECT_EQ(formatAccessLine(record),
            "[ACCESS] 2024/03/05 - 07:08:09 |\x1b[97;42m 200 \x1b[0m|\x1b[97;42m    150ms \x1b[0m|"
            "     203.0.113.7 |\x1b[97;44m GET     \x1b[0m \"/GetFlags\"\n");
}

// Each table takes values on both sides of its limits or outside its known names, since a wrong
// comparison shows only there.
TEST(FormatAccessLineTest, ColourTables) {
  const std::string greyWhite = "\x1b[90;47m", whiteGreen = "\x1b[97;42m", whiteCyan = "\x1b[97;46m",
                    whiteBlue = "\x1b[97;44m", greyYellow = "\x1b[90;43m", whiteMagenta = "\x1b[97;45m",
                    whiteRed = "\x1b[97;41m", reset = "\x1b[0m";
  struct StatusCase {
    int status;
    std::string color;
  };
  // Anything outside 100 to 499 is red, so 99 and 600 look like a server error.
  const StatusCase statuses[] = {
      {99, whiteRed},     {100, greyWhite},  {199, greyWhite},  {200, whiteGreen}, {299, whiteGreen},
      {300, greyWhite},   {399, greyWhite},  {400, greyYellow}, {499, greyYellow}, {500, whiteRed},
      {599, whiteRed},    {600, whiteRed},
  };
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(c.status);
    AccessRecord record = baseRecord();
    record.colors = true;
    record.status = c.status;
    char field[8];
    // Padded like the real column: 99 becomes " 99", without which the search below would miss it.
    std::snprintf(field, sizeof field, "%3d", c.status);
    EXPECT_NE(formatAccessLine(record).find(" |" + c.color + " " + field + " " + reset + "|"), std::string::npos);
  }

  struct MethodCase {
    const char* method;
    std::string color;
  };
  // Method names match by exact case. An unknown one, such as "get", starts with the reset code in
  // place of a colour, so the field keeps the same shape.
  const MethodCase methods[] = {
      {"GET", whiteBlue},     {"POST", whiteCyan},  {"PUT", greyYellow}, {"DELETE", whiteRed},
      {"PATCH", whiteGreen},  {"HEAD", whiteMagenta}, {"OPTIONS", greyWhite}, {"get", reset},
      {"PROPFIND", reset},
  };
  for (const MethodCase& c : methods) {
    SCOPED_TRACE(c.method);
    AccessRecord record = baseRecord();
    record.colors = true;
    record.method = c.method;
    std::string method = c.method;
    // The max keeps a long name whole: a plain resize to 7 would cut PROPFIND to PROPFIN.
    method.resize(std::max<std::size_t>(method.size(), 7), ' ');
    EXPECT_NE(formatAccessLine(record).find(" |" + c.color + " " + method + " " + reset + " \""),
              std::string::npos);
  }

  struct LatencyCase {
    nanoseconds latency;
    std::string color;
  };
  // Each band includes its lower limit and is chosen from the uncut latency: 99'999'999 ns is
  // still grey, and 100 ms is the first green.
  const LatencyCase latencies[] = {
      {0ns, greyWhite},          {99'999'999ns, greyWhite},      {100ms, whiteGreen},
      {199'999'999ns, whiteGreen}, {200ms, whiteCyan},            {299'999'999ns, whiteCyan},
      {300ms, whiteBlue},        {499'999'999ns, whiteBlue},     {500ms, greyYellow},
      {999'999'999ns, greyYellow}, {1s, whiteMagenta},            {1'999'999'999ns, whiteMagenta},
      {2s, whiteRed},            {1h, whiteRed},
  };
  for (const LatencyCase& c : latencies) {
    SCOPED_TRACE(latencyText(c.latency));
    AccessRecord record = baseRecord();
    record.colors = true;
    record.latency = c.latency;
    std::string text = latencyText(c.latency);
    // The min stops the unsigned subtraction from wrapping when the text is longer than 8. "0s"
    // gets 6 blanks, "299.99ms" none. Counting bytes is enough here, as none of these latencies is
    // written in microseconds.
    text.insert(0, 8 - std::min<std::size_t>(8, text.size()), ' ');
    EXPECT_NE(formatAccessLine(record).find("|" + c.color + " " + text + " " + reset + "|"), std::string::npos);
  }
}

// Points standard output at a pseudo-terminal or a file while one check runs, then puts it
// back, so the colour decision can be seen for both.
class ColorsWantedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStdout_ = dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout_, 0);
    const char* term = std::getenv("TERM");
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (term != nullptr) savedTerm_ = term;
  }
  // Also runs when the test skips or stops at an ASSERT, so later tests find the output and TERM
  // as they were.
  void TearDown() override {
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    if (savedTerm_) {
      setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }

  // accessColorsWanted() with standard output on `fd` and TERM as given (nullptr: unset).
  bool wantedWith(int fd, const char* term) {
    if (term != nullptr) {
      setenv("TERM", term, 1);
    } else {
      unsetenv("TERM");
    }
    // Text still in the stdio buffer would otherwise be written to `fd` after the switch.
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    const bool wanted = accessColorsWanted();
    // Put back before returning, so that a failed expectation is reported on the real output.
    dup2(savedStdout_, STDOUT_FILENO);
    return wanted;
  }

  int savedStdout_ = -1;
  // Empty means TERM was unset, which is not the same as set to an empty string.
  std::optional<std::string> savedTerm_;
};

TEST_F(ColorsWantedTest, TerminalUnlessTermIsDumb) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The terminal side can be opened only after grantpt and unlockpt. A system without
  // pseudo-terminals skips the test and does not fail it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // A writable array, because mkstemp replaces the X characters in place.
  char fileName[] = "/tmp/access_log_test_XXXXXX";
  const int file = mkstemp(fileName);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp however
  // the test ends.
  unlink(fileName);

  EXPECT_TRUE(wantedWith(terminal, "xterm-256color"));
  EXPECT_TRUE(wantedWith(terminal, nullptr));
  // Only the value "dumb" turns colours off on a terminal; an unset or empty TERM does not.
  EXPECT_TRUE(wantedWith(terminal, ""));
  EXPECT_FALSE(wantedWith(terminal, "dumb"));
  // A regular file gets no colours even with a capable TERM, so log files stay free of escape
  // codes.
  EXPECT_FALSE(wantedWith(file, "xterm-256color"));
  EXPECT_FALSE(wantedWith(file, nullptr));

  close(file);
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace flagvault::frame
