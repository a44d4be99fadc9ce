#pragma once
// The status line and header block of an answer as they go on the wire. Pure.

#include <string>
#include <utility>
#include <vector>

namespace flagvault::frame {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> <reason>", then `fields` sorted by name (byte order; fields of one name
// keep their order), each as "Name: value" with the name spelled as given, then the empty line.
[[nodiscard]] std::string answerHead(int status, Fields fields);

}  // namespace flagvault::frame
