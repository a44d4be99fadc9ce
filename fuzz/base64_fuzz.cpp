// Both Base64 decoders on any text, the encoder on any bytes, and the flag cipher round trip
// under a fuzzer-chosen key.
//
// Invariants:
// - strict: a decoded text is a multiple of 4 long, and re-encoding gives a text of the same
//   length that differs at most in the last character before the padding (its ignored low
//   bits) and decodes to the same octets; the lenient decoder agrees on it;
// - lenient: never more than 3/4 of the text's length; CR and LF change nothing; the result is
//   what the strict decoder makes of the whole groups it covers;
// - encoding any bytes decodes back with either decoder, also with line breaks for the lenient;
// - decrypt(key, encrypt(key, flag)) == flag for any non-empty key; the cipher text is strict
//   Base64; any text deciphers to the key XOR its lenient decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vault/codec/base64.hpp"
#include "vault/codec/cipher.hpp"

namespace {

using flagvault::fuzz::check;
using flagvault::vault::base64DecodeLenient;
using flagvault::vault::base64DecodeStrict;
using flagvault::vault::base64Encode;

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

void checkStrict(std::string_view text) {
  std::optional<std::string> decoded = base64DecodeStrict(text);
  if (!decoded) return;
  check(text.size() % 4 == 0, "strict decoder took a text whose length is not a multiple of 4");
  check(decoded->size() * 4 <= text.size() * 3, "strict decoder made too many octets");
  std::string again = base64Encode(*decoded);
  check(again.size() == text.size(), "re-encoding changed the length");
  std::size_t last = text.find_last_not_of('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != last) check(again[i] == text[i], "re-encoding differs beyond the ignored bits");
  }
  check(base64DecodeStrict(again) == decoded, "re-encoded text decodes differently");
  check(base64DecodeLenient(text) == *decoded, "lenient decoder disagrees on a valid text");
}

void checkLenient(std::string_view text) {
  std::string decoded = base64DecodeLenient(text);
  check(decoded.size() * 4 <= text.size() * 3, "lenient decoder made more than 3/4 of the length");
  std::string bare = withoutLineBreaks(text);
  check(base64DecodeLenient(bare) == decoded, "CR or LF changed the lenient result");
  // Groups of 3 octets come from 4 characters; a short last group came from a padded one.
  std::size_t covered = (decoded.size() + 2) / 3 * 4;
  check(covered <= bare.size(), "lenient result longer than the groups of the text");
  check(base64DecodeStrict(std::string_view(bare).substr(0, covered)) == decoded,
        "lenient result is not the strict decoding of the groups it covers");
}

void checkEncoding(std::string_view bytes, std::size_t breakAt) {
  std::string text = base64Encode(bytes);
  check(text.size() == (bytes.size() + 2) / 3 * 4, "encoded length");
  check(base64DecodeStrict(text) == std::string(bytes), "strict decoding of an encoding");
  check(base64DecodeLenient(text) == bytes, "lenient decoding of an encoding");
  std::string broken;  // MIME-style lines plus one break where the fuzzer says
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 76 == 0) broken += "\r\n";
    if (i == breakAt % (text.size() + 1)) broken += "\n";
    broken.push_back(text[i]);
  }
  check(base64DecodeLenient(broken) == bytes, "lenient decoding with line breaks");
}

void checkCipher(std::string_view input) {
  if (input.empty()) return;
  std::size_t keySize = 1 + static_cast<unsigned char>(input[0]) % 64;
  input.remove_prefix(1);
  if (input.size() < keySize) return;
  std::string_view key = input.substr(0, keySize);
  std::string_view flag = input.substr(keySize);
  std::string cipherText = flagvault::vault::encrypt(key, flag);
  std::optional<std::string> raw = base64DecodeStrict(cipherText);
  check(raw && raw->size() == flag.size(), "cipher text is not strict Base64 of the flag's size");
  check(flagvault::vault::decrypt(key, cipherText) == flag, "decrypt(encrypt(flag)) != flag");
  // Any text deciphers to the XOR of what the lenient decoder makes of it.
  std::string any = flagvault::vault::decrypt(key, flag);
  std::string octets = base64DecodeLenient(flag);
  check(any.size() == octets.size(), "deciphered size differs from lenient decoding");
  for (std::size_t i = 0; i < octets.size(); ++i) {
    check(any[i] == static_cast<char>(octets[i] ^ key[i % key.size()]), "deciphered octet");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkStrict(input);
  checkLenient(input);
  checkEncoding(input, size > 0 ? data[0] : 0);
  checkCipher(input);
  return 0;
}
