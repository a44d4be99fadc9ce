/*
 * Stores header fields as a plain list in arrival order, searched from front to back with a
 * case-blind comparison, and maps status codes to reason phrases. Names keep the spelling they
 * were given, since case is folded only while comparing.
 */
#include "frame/http/message.hpp"

#include <algorithm>

namespace flagvault::frame {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Folds A to Z only, so the result does not depend on the locale and other bytes must match
  // exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // The size test must come first: std::equal walks the whole of a and would read past the end of
  // a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The view points into the stored value, so it must not be used after the headers are changed or
// destroyed. The same holds for the views from all.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) values.emplace_back(v);
  return values;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Erasing comes before the move because the comparison still needs name. The new field goes to
  // the end of the list, not to the place of the old one.
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // The empty text also covers codes used only inside the server, such as kClientClosedRequest.
    default: return "";
  }
}

}  // namespace flagvault::frame
