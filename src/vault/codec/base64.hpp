#pragma once
// Standard Base64 (RFC 4648 section 4 alphabet, "=" padding): one encoder and the two decoders
// the vault needs. All are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace flagvault::vault {

// Encodes `bytes` with "=" padding. The empty input gives the empty text.
std::string base64Encode(std::string_view bytes);

// Strict decoding, for credentials: the text must be complete and well formed (length a
// multiple of 4, only alphabet characters, "=" only as one or two trailing pad characters).
// Unused low-order bits of the last character before the padding are ignored. No trimming,
// no line breaks. Returns nullopt on any fault.
std::optional<std::string> base64DecodeStrict(std::string_view text);

// Lenient decoding, for stored cipher texts: CR and LF are skipped wherever they stand. On a
// fault the result is the octets of the complete groups before the faulty group (plus that
// group when the fault is only text after correctly padded data); the fault is not reported.
std::string base64DecodeLenient(std::string_view text);

}  // namespace flagvault::vault
