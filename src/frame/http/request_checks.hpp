#pragma once
// The checks a parsed header block passes before it becomes a request for the engine: its
// target, its Host, how its body is framed, and whether it waits for "100 Continue". Pure, so
// every rule is tested without a socket.

#include <string>
#include <string_view>

#include "frame/http/message.hpp"

namespace flagvault::frame {

// Why a header block is answered 400 and its connection closed.
enum class Refusal {
  kNone,
  kTarget,          // neither origin-form, absolute-form nor "*", or a bad percent-encoding
  kAsterisk,        // "*" with a method other than OPTIONS
  kHost,            // HTTP/1.1 without exactly one Host, HTTP/1.0 with several, or an invalid one
  kFraming,         // Transfer-Encoding with Content-Length, on HTTP/1.0, or not ending in chunked
};

struct RequestVerdict {
  Refusal refusal = Refusal::kNone;
  std::string path;       // percent-decoded, when accepted
  std::string rawQuery;   // after the first "?", as received
  bool expectContinue = false;  // an HTTP/1.1 client waits for "100 Continue" before its body

  bool accepted() const { return refusal == Refusal::kNone; }
};

// Checks one header block: `version` is 10 or 11, `headers` every field as received. The first
// rule broken decides the refusal, in the order of the enumeration.
[[nodiscard]] RequestVerdict checkRequest(std::string_view method, std::string_view target,
                                          unsigned version, const Headers& headers);

}  // namespace flagvault::frame
