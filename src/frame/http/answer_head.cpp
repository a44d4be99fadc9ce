/*
 * Sorts its own copy of the fields and appends everything to one string, ready to be sent.
 */
#include "frame/http/answer_head.hpp"

#include <algorithm>

#include "frame/http/message.hpp"

namespace flagvault::frame {

std::string answerHead(int status, Fields fields) {
  // Stability keeps repeated fields, such as two Set-Cookie lines, in the order they were added.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(160);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  // A status without a reason phrase still keeps the space after its number.
  out.append(statusText(status)).append("\r\n");
  for (const auto& [name, value] : fields) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace flagvault::frame
