#pragma once
// The trailing-slash redirect: where a near miss of a route is sent, and how the answer looks.
// Pure, so it is tested without a socket.

#include <optional>
#include <string>
#include <string_view>

namespace flagvault::frame {

struct RedirectAnswer {
  int status = 0;        // 301 for GET, 307 otherwise
  std::string newPath;   // the decoded path the client is sent to
  std::string target;    // newPath in URL form plus "?" and the raw query
  std::string location;  // the Location header value
  std::string body;      // the short HTML body for GET, empty otherwise
};

// `forwardedPrefix` is the X-Forwarded-Prefix header, if any.
RedirectAnswer trailingSlashRedirect(std::string_view method, std::string_view decodedPath,
                                     std::string_view rawQuery,
                                     std::optional<std::string_view> forwardedPrefix);

}  // namespace flagvault::frame
