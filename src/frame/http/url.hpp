#pragma once
// URL pieces the frame needs: splitting a request target, percent-decoding and -encoding a
// path, lexical path cleaning, and the escapes of a redirect. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace flagvault::frame {

struct Target {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", undecoded
};

// Splits an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*" target. nullopt when
// the target has another form or its path holds an invalid percent-encoding.
std::optional<Target> parseTarget(std::string_view target);

// Decodes %XX escapes ("+" stays "+"). nullopt on a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Lexical cleaning of a slash-separated path: runs of slashes become one, "." segments go,
// ".." removes the segment before it (at the root it is dropped), no trailing slash except
// for "/" itself; the empty result is "." (or "/" for a rooted path).
std::string cleanPath(std::string_view path);

// A path in URL form: every byte other than letters, digits, "-._~$&+,/:;=@" as %XX.
std::string escapePath(std::string_view path);

// Every byte outside ASCII as %XX.
std::string hexEscapeNonAscii(std::string_view text);

// & < > " ' as HTML character references.
std::string htmlEscape(std::string_view text);

}  // namespace flagvault::frame
