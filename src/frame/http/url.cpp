/*
 * Takes request targets apart and builds URL text for answers. Parsing splits off the query and
 * then decodes the path, so later code works with raw bytes; the escaping functions go the other
 * way, each for a different kind of input: a decoded path, a finished URL or HTML text. The
 * functions share no state.
 */
#include "frame/http/url.hpp"

#include <vector>

namespace flagvault::frame {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Gives -1 for a character that is not a hex digit, which percentDecode turns into a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The slash counts as unreserved so that escapePath keeps the segments apart. "?" and "%" do not,
// so in a decoded path they come out as "%3F" and "%25".
bool isUnreservedInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 fails it. "%41" passes and gives
    // 4 * 16 + 1 = 65, "A". A "+" stays a plus sign.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> parseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (char c : rest.substr(0, scheme)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  std::string_view rawPath = rest;
  std::string_view query;
  // Splitting before decoding keeps an escaped "%3F" in the path instead of letting it start a
  // query.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto path = percentDecode(rawPath);
  if (!path) return std::nullopt;
  if (path->empty()) path->push_back('/');
  return Target{std::move(*path), std::string(query)};
}

// Works on the text alone: "/a/./b//../c" becomes "/a/c". A trailing slash is lost, so a caller
// that wants it must put it back.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the segment before it. With nothing to remove, a rooted path drops it, so
      // "/../a" gives "/a", while a relative path keeps it, so "../../a" stays as it is.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(segments[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Expects decoded text. A path that is already escaped would be escaped twice, "%20" turning into
// "%2520".
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreservedInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Leaves "%" and all other ASCII alone, so it can run over a URL that is already escaped without
// changing its escapes.
std::string hexEscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned makes the 0x80 comparison work where plain char is signed.
  for (unsigned char c : text) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again. Both quote
  // marks are covered, which lets the result stand inside a quoted attribute.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace flagvault::frame
