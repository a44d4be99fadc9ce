#include "vault/codec/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace flagvault::vault {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table entries beyond the 64 sextet values.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kInvalid = 65;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

std::uint8_t sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

enum class Group { kFull, kPadded, kBad };

// Decodes four characters at `out`: three octets, or one or two when the group ends in "==" or
// "=". A malformed group writes nothing. The bits of the last character before the pads that
// belong to no octet are dropped, whatever their value. Writes through a pointer, never a
// string's push_back: the decoders run for every row a GetFlags answers.
inline Group decodeGroup(const char* g, char*& out) {
  const std::uint8_t a = sextet(g[0]), b = sextet(g[1]), c = sextet(g[2]), d = sextet(g[3]);
  if (a >= kPad || b >= kPad || c == kInvalid || d == kInvalid) return Group::kBad;
  if (c == kPad && d != kPad) return Group::kBad;
  *out++ = static_cast<char>(a << 2 | b >> 4);
  if (c == kPad) return Group::kPadded;
  *out++ = static_cast<char>((b & 0x0f) << 4 | c >> 2);
  if (d == kPad) return Group::kPadded;
  *out++ = static_cast<char>((c & 0x03) << 6 | d);
  return Group::kFull;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto octet = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = octet(i) << 16 | octet(i + 1) << 8 | octet(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 0x3f];
    *o++ = kAlphabet[v >> 6 & 0x3f];
    *o++ = kAlphabet[v & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = octet(i) << 16;
  if (rest == 2) v |= octet(i + 1) << 8;
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[v >> 12 & 0x3f];
  *o++ = rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=';
  *o = '=';
  return out;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const Group kind = decodeGroup(text.data() + i, o);
    if (kind == Group::kBad) return std::nullopt;
    if (kind == Group::kPadded && i + 4 != text.size()) return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string base64DecodeLenient(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  const auto done = [&] {
    out.resize(static_cast<std::size_t>(o - out.data()));
    return std::move(out);
  };
  std::size_t i = 0;
  for (;;) {
    char group[4];
    std::size_t n = 0;
    while (n < 4 && i < text.size()) {
      const char c = text[i++];
      if (c != '\r' && c != '\n') group[n++] = c;
    }
    // n == 0 is the clean end; a shorter group lacks its pads and is dropped.
    if (n < 4) return done();
    const Group kind = decodeGroup(group, o);
    // After a padded group only line breaks may follow; anything else is a fault that keeps
    // the padded group, so the result is the same either way.
    if (kind != Group::kFull) return done();
  }
}

}  // namespace flagvault::vault
