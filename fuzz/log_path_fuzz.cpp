// The access line's path escape on any octets, and the access line around it.
//
// Invariants:
// - the escaped path holds no byte below 0x20, no DEL and no raw line feed, is valid UTF-8 and
//   has no unescaped double quote, so the quoted path ends where the line says it does;
// - unescaping it (\" \\ \a \b \f \n \r \t \v \xNN \uNNNN \UNNNNNNNN) gives the octets back;
// - the whole access line is one line: its only line feed is the last byte;
// - the latency text of any non-negative latency is non-empty, printable and ends in "s".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/chain/access_line.hpp"
#include "fuzz_check.hpp"

namespace {

using flagvault::fuzz::check;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The octets an escaped path stands for; nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (s[i]) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (s.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int d = hexDigit(s[i + k]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(value));
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, value);
    }
  }
  return out;
}

void checkEscape(std::string_view path) {
  std::string escaped = flagvault::frame::escapeLogPath(path);
  for (unsigned char c : escaped) {
    check(c >= 0x20 && c != 0x7f, "escaped path has a control byte or DEL");
  }
  check(flagvault::fuzz::validUtf8(escaped), "escaped path is not UTF-8");
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\') {
      ++i;  // the escaped character
    } else {
      check(escaped[i] != '"', "escaped path has a raw double quote");
    }
  }
  check(unescape(escaped) == std::string(path), "escaped path does not unescape to the path");
}

void checkLine(std::string_view path, std::int64_t nanoseconds) {
  flagvault::frame::AccessRecord record;
  record.status = 200;
  record.latency = std::chrono::nanoseconds(nanoseconds);
  record.clientAddress = "192.0.2.1";
  record.method = "GET";
  record.path = std::string(path);
  std::string line = flagvault::frame::formatAccessLine(record);
  check(!line.empty() && line.find('\n') == line.size() - 1, "access line is not one line");

  std::string latency = flagvault::frame::latencyText(record.latency);
  check(!latency.empty() && latency.back() == 's', "latency text does not end in s");
  check(flagvault::fuzz::validUtf8(latency), "latency text is not UTF-8");
  for (unsigned char c : latency) check(c >= 0x20 && c != 0x7f, "latency text has a control byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  checkEscape(path);
  // A non-negative latency from the first eight octets, up to about 290 years.
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < 8 && i < size; ++i) raw = raw << 8 | data[i];
  checkLine(path, static_cast<std::int64_t>(raw >> 1));
  return 0;
}
