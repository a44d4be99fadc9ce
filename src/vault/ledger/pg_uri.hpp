#pragma once
// What the ledger reads of its URI before connecting: the mistakes libpq would find only as it
// connects, and the hosts it lists, each tried on its own.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flagvault::vault {

// Why libpq could not use `uri` as connection parameters, found without connecting: its own
// reason from reading the URI, or a value it would refuse as it connects (sslmode=bogus, a
// port that is no number); none if it can. The reason never quotes a value of the URI's or
// anything that is not a parameter name: those may hold the password.
std::optional<std::string> pgUriProblem(const std::string& uri);

// Connection parameters, keyword and value.
using PgParams = std::vector<std::pair<std::string, std::string>>;

// The URI's parameters once per listed host, or none when it lists one host (or lists libpq
// would refuse): the URI then goes to libpq as it is.
std::vector<PgParams> pgConnectionTargets(const std::string& uri);

}  // namespace flagvault::vault
