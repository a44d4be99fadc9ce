#pragma once
// Well-formed UTF-8 (RFC 3629): the one definition the JSON reader and writer and the
// access line's path escape share. Overlong forms, UTF-16 surrogates and code points above
// U+10FFFF are not well-formed.

#include <cstddef>
#include <string_view>

namespace flagvault::utf8 {

// The shape of a sequence by its first byte: how many continuation bytes follow, and the
// range the first of them must fall in (that range is what excludes overlong forms,
// surrogates and code points above U+10FFFF). `continuations` is -1 for a byte no sequence
// starts with.
struct Lead {
  int continuations;
  unsigned char low;
  unsigned char high;
};

inline Lead lead(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  if (b < 0xC2) return {-1, 0, 0};
  if (b < 0xE0) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b < 0xF0) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b < 0xF4) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// Length of the well-formed sequence at the start of `s` (0 when none starts there: a stray
// continuation byte, a forbidden form, or a sequence cut short), and its code point in `cp`.
inline std::size_t decode(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const Lead l = lead(b0);
  if (l.continuations < 0) return 0;
  const auto length = static_cast<std::size_t>(l.continuations) + 1;
  if (s.size() < length) return 0;
  char32_t value = length == 1 ? b0 : b0 & (0x7F >> length);
  unsigned char low = l.low, high = l.high;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < low || b > high) return 0;
    value = (value << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  cp = value;
  return length;
}

}  // namespace flagvault::utf8
