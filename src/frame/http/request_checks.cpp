/*
 * Runs the target, Host and framing rules over one header block and stops at the first that fails.
 * Path, query and the continue flag are filled in only when every rule passed, so a refused
 * verdict leaves them at their defaults.
 */
#include "frame/http/request_checks.hpp"

#include <optional>

#include "frame/http/http_rules.hpp"
#include "frame/http/url.hpp"

namespace flagvault::frame {
namespace {

bool hostAcceptable(unsigned version, const Headers& headers) {
  const auto hosts = headers.all("Host");
  // HTTP/1.0 may leave Host out, HTTP/1.1 may not; repeated Host fields are refused for both, as
  // they could name different hosts.
  if (version >= 11 ? hosts.size() != 1 : hosts.size() > 1) return false;
  return hosts.empty() || validHost(hosts.front());
}

// One request's body bytes must never be read as the next request: a Transfer-Encoding is
// taken only alone, on HTTP/1.1, and ending in chunked.
bool framingAcceptable(unsigned version, const Headers& headers) {
  if (!headers.has("Transfer-Encoding")) return true;
  return !headers.has("Content-Length") && version >= 11 && transferEncodingIsChunked(headers);
}

// Any other Expect value, or one on HTTP/1.0, is ignored and not refused.
bool expectsContinue(unsigned version, const Headers& headers) {
  const auto expect = headers.get("Expect");
  return version >= 11 && expect && equalsIgnoreCase(*expect, "100-continue");
}

}  // namespace

RequestVerdict checkRequest(std::string_view method, std::string_view target, unsigned version,
                            const Headers& headers) {
  RequestVerdict verdict;
  std::optional<Target> parsed = parseTarget(target);
  // This test must stay first, because the next branch reads through parsed.
  if (!parsed) {
    verdict.refusal = Refusal::kTarget;
  } else if (parsed->path == "*" && method != "OPTIONS") {
    verdict.refusal = Refusal::kAsterisk;
  } else if (!hostAcceptable(version, headers)) {
    verdict.refusal = Refusal::kHost;
  } else if (!framingAcceptable(version, headers)) {
    verdict.refusal = Refusal::kFraming;
  }
  if (!verdict.accepted()) return verdict;
  verdict.path = std::move(parsed->path);
  verdict.rawQuery = std::move(parsed->rawQuery);
  verdict.expectContinue = expectsContinue(version, headers);
  return verdict;
}

}  // namespace flagvault::frame
