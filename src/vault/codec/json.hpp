#pragma once
// The flag endpoints' JSON: a streaming reader for the `Flag` request record and a writer for
// the answers. Pure and thread-safe.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/result.hpp"

namespace flagvault::vault {

// The request record of POST /MakeFlag; JSON member "flag". (C++ forbids naming the member
// after its class, hence `flag`.)
struct Flag {
  std::string flag;
};

// Reads `body` only as far as the end of its first JSON value (leading blanks skipped, what
// follows never read) and binds it to a Flag:
// - null, or an object: accepted; members named "flag" (exactly, else ASCII case-insensitively)
//   with a string value set the text, the last one winning; null values change nothing; other
//   members are skipped but must be well-formed JSON.
// - Errors: "EOF" for an empty or blank body, "unexpected EOF" for a body that ends inside the
//   value, a syntax message naming the offending character (nesting deeper than 10000 is one),
//   or a type-mismatch message (first value not an object or null, or "flag" not a string).
//   A syntax error anywhere in the value wins over a type mismatch. A failure of `body` itself
//   is returned with its own text.
// Strings: escapes decoded, surrogate pairs joined, each invalid UTF-8 byte and each lone
// surrogate becomes U+FFFD, so the text is always valid UTF-8. Memory is bounded by the flag
// text plus a small constant, whatever the size of the body; nesting uses no recursion.
Result<Flag> readFlag(ByteSource& body);

// Appends `text` as a JSON string: quotes; \" \\ \b \f \n \r \t; other bytes below 0x20 as
// \u00xx; "<", ">", "&" as \u003c \u003e \u0026; U+2028, U+2029 as \u2028 \u2029; each byte at
// which no valid UTF-8 sequence begins as \ufffd; everything else unchanged.
void appendJsonString(std::string& out, std::string_view text);

// A compact JSON object of string members, sorted by name byte by byte (std::map's order).
std::string jsonObject(const std::map<std::string, std::string>& members);

// Many texts end to end in one buffer: a list that costs its bytes plus one offset per text,
// where a container of strings would cost several times that for short texts.
class PackedTexts {
 public:
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::size_t bytes() const { return bytes_.size(); }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

// The same as jsonObject of the members `prefix` + i in decimal -> texts[i], for every i, in
// the same order (so "x10" before "x2"), without building the map.
std::string jsonNumberedObject(std::string_view prefix, const PackedTexts& texts);

}  // namespace flagvault::vault
