// The trailing-slash redirect for any request target the parser lets through, any method and
// any X-Forwarded-Prefix.
//
// Input: byte 0 picks the method; the rest is the prefix, a line feed and the raw request
// target, or only the target (no prefix header) when there is no line feed.
//
// Invariants:
// - the status is 301 for GET and 307 otherwise;
// - the Location is printable ASCII (no CR, LF, other control byte, space or non-ASCII
//   byte), never begins with "//" and has no backslash before its query, so no client reads
//   it as another host; it begins with "/" when there is no prefix or the prefix begins with
//   "/";
// - the GET body's link holds the Location with nothing that ends the attribute or the tag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/http/redirect.hpp"
#include "frame/http/url.hpp"
#include "fuzz_check.hpp"

namespace {

using flagvault::fuzz::check;

constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS",
                                         "PATCH", "CONNECT"};

// What the HTTP parser lets through as a request target: bytes 0x21-0xFF except DEL.
bool parserTakes(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !target.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> prefix;
  if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
    prefix = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
  }
  if (!parserTakes(rest)) return 0;
  std::optional<flagvault::frame::Target> target = flagvault::frame::parseTarget(rest);
  if (!target || target->path == "*") return 0;

  flagvault::frame::RedirectAnswer answer =
      flagvault::frame::trailingSlashRedirect(method, target->path, target->rawQuery, prefix);

  check(answer.status == (method == "GET" ? 301 : 307), "redirect status");
  const std::string& location = answer.location;
  for (unsigned char c : location) {
    check(c > 0x20 && c < 0x7f, "Location has a control, space or non-ASCII byte");
  }
  check(location.rfind("//", 0) != 0, "Location begins with //");
  std::string_view beforeQuery = std::string_view(location).substr(0, location.find('?'));
  check(beforeQuery.find('\\') == std::string_view::npos, "Location path has a backslash");
  if (!prefix || prefix->rfind('/', 0) == 0) {
    check(!location.empty() && location[0] == '/', "Location does not begin with /");
  }

  if (method == "GET") {
    const std::string_view head = "<a href=\"";
    const std::string_view tail = "\">Moved Permanently</a>.\n\n";
    std::string_view body = answer.body;
    check(body.rfind(head, 0) == 0 && body.size() >= head.size() + tail.size() &&
              body.substr(body.size() - tail.size()) == tail,
          "redirect body shape");
    std::string_view href = body.substr(head.size(), body.size() - head.size() - tail.size());
    check(href.find_first_of("\"<>") == std::string_view::npos, "redirect link breaks out");
  } else {
    check(answer.body.empty(), "redirect body for a method other than GET");
  }
  return 0;
}
