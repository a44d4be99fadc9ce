#pragma once
// Reading HTTP Basic credentials (RFC 7617) from an Authorization header value.

#include <optional>
#include <string>
#include <string_view>

namespace flagvault::vault {

// `authorization` is the first Authorization header's value as HTTP delivers it (leading and
// trailing blanks removed). Returns the decoded octets "user-id:password" when the value is
// "Basic " (scheme in any letter case, exactly one space) followed by strict standard Base64
// whose decoded octets contain a colon; nullopt otherwise. The octets are not checked for
// any character set.
std::optional<std::string> readBasicCredentials(std::string_view authorization);

}  // namespace flagvault::vault
