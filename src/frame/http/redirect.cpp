#include "frame/http/redirect.hpp"

#include "frame/http/message.hpp"
#include "frame/http/url.hpp"

namespace flagvault::frame {
namespace {

// Keeps ASCII letters, digits, "-" and "/", then collapses runs of slashes, so a forwarded
// prefix cannot inject a scheme, host or query into the Location.
std::string sanitizePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '/';
    if (!keep) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Resolves `target` as the server's redirect does: a relative target against the directory
// of `newPath` (in URL form, so no raw byte of the path reaches the header), then the path
// cleaned (a trailing slash stays), non-ASCII bytes escaped.
std::string locationFor(std::string_view target, std::string_view newPath) {
  std::string url(target);
  if (url.empty() || url.front() != '/') {
    std::size_t slash = newPath.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string() : std::string(newPath.substr(0, slash + 1));
    url = dir + url;
  }
  std::string query;
  if (std::size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  url = cleanPath(url);
  if (trailing && url.back() != '/') url.push_back('/');
  return hexEscapeNonAscii(url + query);
}

}  // namespace

RedirectAnswer trailingSlashRedirect(std::string_view method, std::string_view decodedPath,
                                     std::string_view rawQuery,
                                     std::optional<std::string_view> forwardedPrefix) {
  std::string base(decodedPath);
  std::string prefix = cleanPath(forwardedPrefix.value_or(""));
  if (prefix != ".") base = sanitizePrefix(prefix) + "/" + base;

  RedirectAnswer answer;
  if (base.size() > 1 && base.back() == '/') {
    answer.newPath = base.substr(0, base.size() - 1);
  } else {
    answer.newPath = base + "/";
  }
  answer.target = escapePath(answer.newPath);
  if (!rawQuery.empty()) answer.target += "?" + std::string(rawQuery);
  answer.status = method == "GET" ? 301 : 307;
  answer.location = locationFor(answer.target, escapePath(answer.newPath));
  if (method == "GET") {
    answer.body = "<a href=\"" + htmlEscape(answer.location) + "\">" +
                  std::string(statusText(answer.status)) + "</a>.\n\n";
  }
  return answer;
}

}  // namespace flagvault::frame
