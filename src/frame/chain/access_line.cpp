/*
 * Turns one finished request into the text of its access line, escapes and optional colours
 * included. formatAccessLine assembles the line from the record and leaves the latency to
 * latencyText, the path to escapeLogPath and the choice of colours to small lookup functions.
 * clientAddress stands apart: formatAccessLine does not call it but prints the address already in
 * the record. No state is kept between calls; the helpers append to a string passed in or return a
 * value.
 */
#include "frame/chain/access_line.hpp"

#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/utf8.hpp"

namespace flagvault::frame {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kAccessTag = "[ACCESS] ";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kGreyOnWhite = "\x1b[90;47m";
constexpr std::string_view kWhiteOnGreen = "\x1b[97;42m";
constexpr std::string_view kWhiteOnCyan = "\x1b[97;46m";
constexpr std::string_view kWhiteOnBlue = "\x1b[97;44m";
constexpr std::string_view kGreyOnYellow = "\x1b[90;43m";
constexpr std::string_view kWhiteOnMagenta = "\x1b[97;45m";
constexpr std::string_view kWhiteOnRed = "\x1b[97;41m";

// Characters for column widths: each well-formed sequence and each stray byte is one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t len = utf8::decode(text.substr(i), cp);
    // A length of 0 means no valid sequence starts here; stepping over that one byte keeps the
    // loop moving.
    i += len == 0 ? 1 : len;
  }
  return count;
}

// Padding counts characters, not bytes: "1.23µs" is 7 bytes but 6 characters, so a width of 8 puts
// two spaces before it. Longer text is written whole and pushes the column out.
void appendRightAligned(std::string& out, std::string_view text, std::size_t width) {
  std::size_t count = characterCount(text);
  if (count < width) out.append(width - count, ' ');
  out.append(text);
}

void appendLeftAligned(std::string& out, std::string_view text, std::size_t width) {
  std::size_t count = characterCount(text);
  out.append(text);
  if (count < width) out.append(width - count, ' ');
}

// ---- latency ----

// Digits of `value` / 10^`prec`, the fraction without trailing zeros (nor its point if
// nothing is left of it).
std::string fixedPoint(std::uint64_t value, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  std::string frac = std::to_string(value % scale);
  // The remainder has lost its leading zeros, which carry place value: 1,050,000 with `prec` 6
  // leaves "50000", padded to "050000" and trimmed to "05", giving "1.05". `prec` must be at least
  // 1, since for 0 the remainder "0" is already longer and the subtraction would wrap.
  frac.insert(0, static_cast<std::size_t>(prec) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) text += "." + frac;
  return text;
}

// Cuts towards zero and does not round: 1,239 ms is over 1 s, so the step is 10 ms and 1,230 ms
// remain. The limits are exclusive, and anything up to 1 ms, negative durations included, comes
// back unchanged.
nanoseconds cutLatency(nanoseconds d) {
  using namespace std::chrono_literals;
  nanoseconds step{0};
  if (d > 1min) {
    step = 10s;
  } else if (d > 1s) {
    step = 10ms;
  } else if (d > 1ms) {
    step = 10us;
  } else {
    return d;
  }
  return d - d % step;
}

std::string_view latencyColor(nanoseconds d) {
  using namespace std::chrono_literals;
  if (d < 100ms) return kGreyOnWhite;
  if (d < 200ms) return kWhiteOnGreen;
  if (d < 300ms) return kWhiteOnCyan;
  if (d < 500ms) return kWhiteOnBlue;
  if (d < 1s) return kGreyOnYellow;
  if (d < 2s) return kWhiteOnMagenta;
  return kWhiteOnRed;
}

// ---- colours ----

std::string_view statusColor(int status) {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return kGreyOnWhite;
  if (status >= 200 && status < 300) return kWhiteOnGreen;
  if (status >= 400 && status < 500) return kGreyOnYellow;
  // Everything outside 100 to 499 lands here, a status of 0 as well as the 5xx range.
  return kWhiteOnRed;
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return kWhiteOnBlue;
  if (method == "POST") return kWhiteOnCyan;
  if (method == "PUT") return kGreyOnYellow;
  if (method == "DELETE") return kWhiteOnRed;
  if (method == "PATCH") return kWhiteOnGreen;
  if (method == "HEAD") return kWhiteOnMagenta;
  if (method == "OPTIONS") return kGreyOnWhite;
  return kReset;
}

// ---- path escape ----

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Goes from the highest digit down, so leading zeros are kept: 0x1b with 2 digits gives "1b",
  // 0xa0 with 4 gives "00a0". Higher bits of a value too wide for `digits` are dropped.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 15]);
}

// Letters, marks, numbers, punctuation, symbols; the ASCII space is handled by the caller.
bool isPrintable(char32_t cp) {
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // One range test suffices because utf8proc numbers these categories consecutively, from
  // upper-case letters to other symbols; unassigned code points lie below the range, separators
  // and controls above it. A no-break space thus counts as not printable.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// ---- IP addresses ----

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

struct IpAddress {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
};

// Dotted quad or IPv6 text as inet_pton takes it: no zone, no leading zeros in a quad.
std::optional<IpAddress> parseIp(std::string_view text) {
  // An embedded NUL would end the C string early, and the text before it could pass as an address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);  // inet_pton needs the terminating NUL; 64 is past the longest
                                 // address text (45 characters)
  IpAddress ip;
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool isIpAddress(std::string_view text) { return parseIp(text).has_value(); }

std::string dottedQuad(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Lower-case hex groups without leading zeros, the first longest run of two or more zero
// groups written "::". IPv4-mapped addresses come out as the plain dotted quad, as a
// dual-stack listener reports its IPv4 peers that way.
std::string standardForm(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) return dottedQuad(b.data());
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) return dottedQuad(b.data() + 12);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  std::size_t runStart = 8, runLength = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins, and a lone zero group does not
    // qualify. In the groups 1 0 0 2 0 0 3 4 the run at index 1 is kept. With no run, `runStart`
    // stays 8 and matches no index below.
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == runStart) {
      out += "::";
      i += runLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

// The host of "host:port" or "[host]:port"; nothing when the text does not split that way.
std::optional<std::string_view> hostOf(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view afterHost;
  if (address.front() == '[') {
    std::size_t close = address.find(']');
    // The last colon must directly follow the bracket; a bracketed address without a port fails
    // here, as its last colon lies inside the brackets.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    afterHost = address.substr(close + 1);
  } else {
    host = address.substr(0, colon);
    // Without brackets a second colon leaves open where the port begins, so bare IPv6 text is
    // refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    afterHost = address.substr(colon);
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      afterHost.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return host;
}

// The first entry of a forwarding header whose every entry is an IP address, blanks trimmed
// but otherwise as written.
std::optional<std::string> fromForwardingHeader(const Headers& headers, std::string_view name) {
  std::string joined;
  const std::vector<std::string_view> values = headers.all(name);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(values[i]);
  }
  if (joined.empty()) return std::nullopt;
  std::string_view rest = joined;
  std::string_view first;
  for (bool atFirst = true;; atFirst = false) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimBlanks(rest.substr(0, comma));
    // One bad entry rejects the whole header, even when the first is fine; an empty entry, as
    // after a trailing comma, is bad too.
    if (!isIpAddress(entry)) return std::nullopt;
    if (atFirst) first = entry;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Copied because `first` points into `joined`, which ends with this call.
  return std::string(first);
}

}  // namespace

std::string latencyText(nanoseconds latency) {
  const nanoseconds cut = cutLatency(latency);
  if (cut.count() == 0) return "0s";
  const bool negative = cut.count() < 0;
  // Unsigned so that the most negative count still has a magnitude.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(cut.count())
                                   : static_cast<std::uint64_t>(cut.count());
  std::string text = negative ? "-" : "";
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kMicro) return text + std::to_string(u) + "ns";
  if (u < kMilli) return text + fixedPoint(u, 3) + "\u00b5s";
  if (u < kSecond) return text + fixedPoint(u, 6) + "ms";
  const std::uint64_t wholeSeconds = u / kSecond;
  const std::uint64_t hours = wholeSeconds / 3600;
  const std::uint64_t minutes = wholeSeconds / 60 % 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Minutes are shown once there are hours, even when they are 0: exactly two hours give "2h0m0s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  // The seconds within the minute go back into nanoseconds so that fixedPoint can print their
  // fraction: 2,340,000,000 ns becomes "2.34s".
  return text + fixedPoint(wholeSeconds % 60 * kSecond + u % kSecond, 9) + "s";
}

std::string escapeLogPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  char32_t cp = 0;
  for (std::size_t i = 0; i < path.size();) {
    const auto b = static_cast<unsigned char>(path[i]);
    // ASCII goes first, as it may need escapes that isPrintable knows nothing of, such as those
    // for the quote and the backslash.
    if (b < 0x80) {
      appendEscapedAscii(out, b);
      ++i;
      continue;
    }
    const std::size_t len = utf8::decode(path.substr(i), cp);
    // Only the offending byte is escaped; decoding resumes at the next one, so valid characters
    // after it survive.
    if (len == 0) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(path.substr(i, len));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += len;
  }
  return out;
}

// The peer is parsed before any header is read, so a remote address that is no IP gives an empty
// result even when a header holds a good one. A header that is missing or rejected falls through
// to the next.
std::string clientAddress(std::string_view remoteAddress, const Headers& headers) {
  const std::optional<std::string_view> host = hostOf(trimBlanks(remoteAddress));
  if (!host) return {};
  const std::optional<IpAddress> peer = parseIp(*host);
  if (!peer) return {};
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto address = fromForwardingHeader(headers, name)) return std::move(*address);
  }
  return standardForm(*peer);
}

std::string formatAccessLine(const AccessRecord& record) {
  // With colours off each code becomes an empty view, so one sequence of appends serves both
  // forms.
  const auto color = [&](std::string_view code) { return record.colors ? code : std::string_view(); };
  std::string line;
  line.reserve(128 + record.path.size());
  line += kAccessTag;

  char stamp[64];
  const std::tm& t = record.localTime;
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d - %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += stamp;

  line += " |";
  line += color(statusColor(record.status));
  // Colour codes stay outside the padded text, since characterCount would count their characters
  // and spoil the column.
  line += ' ';
  appendRightAligned(line, std::to_string(record.status), 3);
  line += ' ';
  line += color(kReset);
  line += '|';
  line += color(latencyColor(record.latency));
  line += ' ';
  appendRightAligned(line, latencyText(record.latency), 8);
  line += ' ';
  line += color(kReset);
  line += "| ";
  appendRightAligned(line, record.clientAddress, 15);
  line += " |";
  line += color(methodColor(record.method));
  line += ' ';
  appendLeftAligned(line, record.method, 7);
  line += ' ';
  line += color(kReset);
  line += " \"";
  line += escapeLogPath(record.path);
  line += "\"\n";

  for (std::size_t i = 0; i < record.errors.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
    line += number;
    line += record.errors[i];
    line += '\n';
  }
  return line;
}

bool accessColorsWanted() {
  termios attributes{};
  // tcgetattr fails when standard output is a file or a pipe, which makes it the terminal test.
  if (tcgetattr(STDOUT_FILENO, &attributes) != 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace flagvault::frame
