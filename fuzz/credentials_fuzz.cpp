// The Basic credential reader on any header value, and on "Basic " plus the encoding of any
// octets.
//
// Invariants:
// - a result contains a colon;
// - the result is exactly: the strict decoding of what follows "Basic " (scheme in any letter
//   case, one space) when that decodes and holds a colon, else none;
// - the encoding of any octets under a scheme in fuzzer-chosen letter case reads back to those
//   octets when they hold a colon, else to none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vault/codec/base64.hpp"
#include "vault/codec/credentials.hpp"

namespace {

using flagvault::fuzz::check;
using flagvault::vault::readBasicCredentials;

std::optional<std::string> expectedCredentials(std::string_view value) {
  if (value.size() < 6 || !flagvault::fuzz::equalsIgnoreAsciiCase(value.substr(0, 6), "basic ")) {
    return std::nullopt;
  }
  std::optional<std::string> octets = flagvault::vault::base64DecodeStrict(value.substr(6));
  if (!octets || octets->find(':') == std::string::npos) return std::nullopt;
  return octets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> got = readBasicCredentials(input);
  if (got) check(got->find(':') != std::string::npos, "credentials without a colon");
  check(got == expectedCredentials(input), "credentials differ from the strict decoding");

  std::string scheme = "Basic ";
  for (std::size_t i = 0; i < 5; ++i) {
    if (size > 0 && (data[0] >> i & 1)) scheme[i] = static_cast<char>(scheme[i] ^ 0x20);
  }
  std::optional<std::string> encoded =
      readBasicCredentials(scheme + flagvault::vault::base64Encode(input));
  if (input.find(':') != std::string_view::npos) {
    check(encoded && *encoded == input, "encoded credentials do not read back");
  } else {
    check(!encoded, "credentials without a colon accepted");
  }
  return 0;
}
